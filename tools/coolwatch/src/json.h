// One-line JSON output of the printers.
#ifndef COOLWATCH_JSON_H
#define COOLWATCH_JSON_H

#include <string>

namespace coolwatch {

// A JSON string literal. Device texts may hold quotes, control characters or
// a multi-byte character cut in half; the result is always valid JSON (bytes
// that are not UTF-8 become U+FFFD).
std::string jsonString(const char* text);

// The number printed with the format, or null when it has no JSON form.
std::string jsonNumber(const char* format, double value);

// Members in the order added.
class JsonObject {
public:
    JsonObject& text(const char* key, const char* value);
    JsonObject& number(const char* key, const char* format, double value);
    JsonObject& integer(const char* key, long long value);
    JsonObject& unsignedInteger(const char* key, unsigned long long value);
    JsonObject& boolean(const char* key, bool value);
    // A value that is JSON already.
    JsonObject& member(const char* key, const std::string& json);
    std::string str() const { return m_text + "}"; }

private:
    std::string m_text = "{";
};

} // namespace coolwatch

#endif
