/*
 * Helpers for UTF-8 text: bounded copying into C buffers, quote stripping and line counting, with
 * no well-formed character split.
 */
#include "ptcc_text.h"

#include <cstring>

namespace ptcc {
namespace {

bool continuation(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Length of the UTF-8 character starting with this byte; stray bytes count 1.
size_t characterLength(unsigned char lead)
{
    if (lead >= 0xF0 && lead < 0xF8)
        return 4;
    // Bytes from 0xF8 up also land here and count as 1.
    if (lead >= 0xE0)
        return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

} // namespace

void copyText(char* buffer, size_t size, const std::string& text)
{
    size_t length = text.size() < size - 1 ? text.size() : size - 1;
    if (length < text.size()) {
        // text[length] is the first byte dropped; while it is a continuation byte, the cut lies
        // inside a character. With size 3, "a\xC2\xB4" backs up from 2 to 1 and only "a" is
        // copied.
        while (length > 0 && continuation(text[length]))
            --length;
    }
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

std::string removeQuotes(const std::string& text)
{
    static const char* const quotes[] = {
        "\"",           "'",        "`",        "\xC2\xB4", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9C",
        "\xE2\x80\x9D", "\xC2\xAB", "\xC2\xBB",
    };
    std::string cleaned;
    cleaned.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        size_t length = characterLength(static_cast<unsigned char>(text[at]));
        // A sequence cut short by the end of the text is taken byte by byte, so at never passes
        // the end.
        if (length > text.size() - at)
            length = 1;
        bool quote = false;
        for (const char* q : quotes) {
            if (std::strlen(q) == length && text.compare(at, length, q) == 0) {
                quote = true;
                break;
            }
        }
        if (!quote)
            cleaned.append(text, at, length);
        at += length;
    }
    return cleaned;
}

size_t countLines(const std::string& text)
{
    if (text.empty())
        return 0;
    // A trailing newline opens another line: "a\n" counts 2.
    size_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

} // namespace ptcc
