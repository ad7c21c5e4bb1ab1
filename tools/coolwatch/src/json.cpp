/*
 * Builds JSON text by appending to strings, with no tree in between. Each JsonObject adder first
 * turns its value into JSON and hands it to member(), which places the comma, the escaped key and
 * the colon. Text goes through jsonString(), doubles through jsonNumber(). The closing brace is
 * added by str() to a copy, so an object can still grow after it was read.
 */
#include "json.h"

#include <cmath>
#include <cstdio>

namespace coolwatch {

namespace {

// Length of the well-formed UTF-8 sequence at text (RFC 3629), 0 if none.
size_t utf8Length(const unsigned char* s)
{
    const unsigned char c = s[0];
    auto cont = [s](int i) { return (s[i] & 0xC0) == 0x80; };
    if (c < 0x80) {
        return 1;
    }
    // C0 and C1 could only start overlong forms of ASCII, so two-byte sequences begin at C2.
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(1) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        // The second byte has a narrower range after E0 (overlong forms) and ED (surrogates): ED
        // 9F BF gives 3, ED A0 80 gives 0.
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F0 must not start an overlong form, and F4 must not pass U+10FFFF, the last code point.
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

} // namespace

std::string jsonString(const char* text)
{
    std::string out = "\"";
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s != 0) {
        const unsigned char c = *s;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++s;
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            ++s;
        } else if (const size_t n = utf8Length(s)) {
            // A NUL inside a sequence fails the continuation test, so
            // n never runs past the terminator.
            out.append(reinterpret_cast<const char*>(s), n);
            s += n;
        } else {
            // Consumes one byte, so nothing valid after it is lost: E2 82 before the terminator
            // gives two replacements.
            out += "\\ufffd";
            ++s;
        }
    }
    out += '"';
    return out;
}

std::string jsonNumber(const char* format, double value)
{
    if (!std::isfinite(value)) {
        return "null";
    }
    char buffer[64];
    // The format must take exactly one double, and its result must fit in 63 characters.
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

JsonObject& JsonObject::member(const char* key, const std::string& json)
{
    // The text starts as "{", so a length above 1 means a member is already there.
    if (m_text.size() > 1) {
        m_text += ',';
    }
    m_text += jsonString(key);
    m_text += ':';
    m_text += json;
    return *this;
}

JsonObject& JsonObject::text(const char* key, const char* value)
{
    return member(key, jsonString(value));
}

JsonObject& JsonObject::number(const char* key, const char* format, double value)
{
    return member(key, jsonNumber(format, value));
}

JsonObject& JsonObject::integer(const char* key, long long value)
{
    return member(key, std::to_string(value));
}

JsonObject& JsonObject::unsignedInteger(const char* key, unsigned long long value)
{
    return member(key, std::to_string(value));
}

JsonObject& JsonObject::boolean(const char* key, bool value)
{
    return member(key, value ? "true" : "false");
}

} // namespace coolwatch
