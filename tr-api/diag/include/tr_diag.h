/* Library diagnostics on standard error, one line per call:
 *   [E] {file.cpp:full function signature}(line) message
 * Usable from C and C++. */
#ifndef TR_DIAG_H
#define TR_DIAG_H

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define TR_DIAG_MESSAGE_SIZE 1024

static inline const char* tr_diag_basename(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

__attribute__((format(printf, 5, 6))) static inline void
tr_diag_print(char level, const char* file, const char* function, int line, const char* format, ...)
{
    char message[TR_DIAG_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    /* One fprintf keeps the line whole when threads log at once. */
    fprintf(stderr, "[%c] {%s:%s}(%d) %s\n", level, tr_diag_basename(file), function, line, message);
}

#define TR_ERROR(...) tr_diag_print('E', __FILE__, __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)
#define TR_WARNING(...) tr_diag_print('W', __FILE__, __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)

#endif
