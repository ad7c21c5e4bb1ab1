// Text helpers of the C interface: bounded copies and status-text cleaning.
#ifndef PTCC_TEXT_H
#define PTCC_TEXT_H

#include <cstddef>
#include <string>

namespace ptcc {

// Copies text into a buffer of size bytes (size > 0), cut to at most size - 1
// bytes and NUL-terminated. The cut never splits a UTF-8 character.
void copyText(char* buffer, size_t size, const std::string& text);

// Removes the ten quotation characters from a UTF-8 text, each whole.
std::string removeQuotes(const std::string& text);

// Lines of a "\n"-separated list: 0 for an empty text.
size_t countLines(const std::string& text);

} // namespace ptcc

#endif
