/* Test preload, network calls as the kernel may answer them:
 * - accept4() fails with the errno values listed in TR_ACCEPT_ERRORS
 *   (comma-separated), one per call and in order, before it accepts for
 *   real (connections that die in the backlog, a process out of
 *   descriptors);
 * - with TR_SHORT_SEND set, send() sends at most 1000 bytes a call (a
 *   signal or a send time-out cuts a blocking send short). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags)
{
    static int (*real)(int, struct sockaddr*, socklen_t*, int);
    static const char* next;
    if (!real) {
        real = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
        next = getenv("TR_ACCEPT_ERRORS");
    }
    if (next && *next) {
        char* end;
        long e = strtol(next, &end, 10);
        next = *end == ',' ? end + 1 : end;
        /* The connection is still queued: drop it, as the kernel does
         * with one that died there. */
        int taken = real(fd, addr, len, flags);
        if (taken >= 0)
            close(taken);
        errno = (int)e;
        return -1;
    }
    return real(fd, addr, len, flags);
}

ssize_t send(int fd, const void* buf, size_t n, int flags)
{
    static ssize_t (*real)(int, const void*, size_t, int);
    static int short_send = -1;
    if (!real) {
        real = (ssize_t(*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
        short_send = getenv("TR_SHORT_SEND") != NULL;
    }
    return real(fd, buf, short_send && n > 1000 ? 1000 : n, flags);
}
