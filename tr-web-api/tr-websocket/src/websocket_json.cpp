/*
 * Converts between typed parameters and JSON messages of the form
 * {"name":{"value":...,"type":"..."}}. On the way out valueObject builds the inner object, which
 * is either written at once by writeParameter or collected in a ParameterCache and written as one
 * message; both use MessageWriter for exact numbers. On the way in dispatchMessage checks the
 * limits, parses the whole text into a document and then lets dispatchParameter emit one signal
 * for a member whose type and value agree. A message that fails to parse emits nothing and leaves
 * at most a limited log line.
 */
#include "websocket_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include "log_lines.h"
#include "tr_diag.h"
#include "tr_json_number.h"

namespace tr_websocket::detail {

namespace {

using Allocator = rapidjson::CrtAllocator;
using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;

constexpr std::string_view kTypeBool = "bool";
constexpr std::string_view kTypeInt = "int";
constexpr std::string_view kTypeUint = "uint";
constexpr std::string_view kTypeFloat = "float";
constexpr std::string_view kTypeDouble = "double";
constexpr std::string_view kTypeString = "string";

// Parse errors quote the received text, one line of at most this many bytes.
constexpr std::size_t kLoggedTextLimit = 1023;

rapidjson::SizeType jsonSize(std::string_view text)
{
    return static_cast<rapidjson::SizeType>(text.size());
}

// Compact JSON whose numbers read back exactly: a double is written in its
// shortest round-trip form, integral values keeping ".0"; NaN and the
// infinities have no JSON form and are written as null.
class MessageWriter : public rapidjson::Writer<MessageBuffer> {
public:
    explicit MessageWriter(MessageBuffer& out) : rapidjson::Writer<MessageBuffer>(out) {}

    // Hides the base class's Double; Accept is a template on the writer's type, so it calls this
    // one without a virtual function.
    bool Double(double d)
    {
        if (!std::isfinite(d)) {
            return Null();
        }
        char text[40];
        // Two bytes are kept back for the ".0". The longest shortest form of a double has 24
        // characters, such as -1.7976931348623157e+308, so the rest suffices.
        const auto result = std::to_chars(text, text + sizeof text - 2, d);
        char* end = result.ptr;
        // 5.0 comes out as "5" and becomes "5.0", so a reader does not take it for an integer;
        // 1e100 comes out as "1e+100" and stays.
        if (std::find_if(text, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
            *end++ = '.';
            *end++ = '0';
        }
        return RawValue(text, static_cast<std::size_t>(end - text), rapidjson::kNumberType);
    }
};

Value jsonValue(std::string_view value, Allocator& allocator)
{
    // Given an allocator, the value copies the text, so a cached parameter does not depend on the
    // caller's string.
    return Value(value.data(), jsonSize(value), allocator);
}
Value jsonValue(float value, Allocator&)
{
    // Widening is exact but shows the float's real value: 0.1f is written as 0.10000000149011612.
    return Value(static_cast<double>(value));
}
Value jsonValue(unsigned value, Allocator&)
{
    return Value(value);
}
Value jsonValue(int value, Allocator&)
{
    return Value(value);
}
Value jsonValue(bool value, Allocator&)
{
    return Value(value);
}

// The overloads pick the word from the C++ type, so it always matches the jsonValue overload
// chosen for the same argument.
std::string_view typeWord(std::string_view)
{
    return kTypeString;
}
std::string_view typeWord(float)
{
    return kTypeFloat;
}
std::string_view typeWord(unsigned)
{
    return kTypeUint;
}
std::string_view typeWord(int)
{
    return kTypeInt;
}
std::string_view typeWord(bool)
{
    return kTypeBool;
}

// {"value":...,"type":"..."}, "value" first.
template <class V>
Value valueObject(V value, Allocator& allocator)
{
    const std::string_view word = typeWord(value);
    Value object(rapidjson::kObjectType);
    object.AddMember("value", jsonValue(value, allocator), allocator);
    // Refers to the word without copying, which holds because the words are string literals.
    object.AddMember("type", Value(rapidjson::StringRef(word.data(), word.size())), allocator);
    return object;
}

template <class V>
void writeTyped(MessageBuffer& out, std::string_view name, V value)
{
    // Declared before the object, so it outlives the value whose memory it has to free.
    Allocator allocator;
    const Value object = valueObject(value, allocator);
    MessageWriter writer(out);
    writer.StartObject();
    writer.Key(name.data(), jsonSize(name), true);
    // For the name "speed" and the int 3 the message is {"speed":{"value":3,"type":"int"}}.
    object.Accept(writer);
    writer.EndObject();
}

// Refuses what the parser must never see: raw NUL bytes (they would end the
// text early, hiding what follows the root) and nesting beyond the limit.
bool withinLimits(std::string_view text)
{
    // Depth is counted ahead of the parse because the reader calls itself for nested arrays and
    // objects, and deep input would use up the stack.
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\0') {
            return false;
        }
        // Brackets inside a string do not count. In "a\"[" the backslash makes the next quote part
        // of the string, so the bracket after it is skipped too.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string_view view(const rapidjson::Value& string)
{
    return std::string_view(string.GetString(), string.GetStringLength());
}

// Emits at most one signal and passes over members of another shape in silence. The value has to
// fit the named type: "int" with 3000000000 or with 5.0 matches no branch, nor does the null
// written for a NaN.
void dispatchParameter(const rapidjson::Value::Member& member, const ValueSignals& signals)
{
    const rapidjson::Value& object = member.value;
    if (!object.IsObject()) {
        return;
    }
    const auto valueMember = object.FindMember("value");
    if (valueMember == object.MemberEnd()) {
        return;
    }
    const std::string name(view(member.name));
    const auto typeMember = object.FindMember("type");
    // A missing type, or one that is not a string, becomes an empty view that equals none of the
    // type words.
    const std::string_view type = typeMember != object.MemberEnd() && typeMember->value.IsString()
                                      ? view(typeMember->value)
                                      : std::string_view();
    const rapidjson::Value& value = valueMember->value;

    if (type == kTypeInt && value.IsInt()) {
        signals.intSignal(name, value.GetInt());
    } else if (type == kTypeUint && value.IsUint()) {
        signals.uintSignal(name, value.GetUint());
    } else if (type == kTypeBool && value.IsBool()) {
        signals.boolSignal(name, value.GetBool());
    } else if ((type == kTypeDouble || type == kTypeFloat) && value.IsNumber()) {
        signals.doubleSignal(name, value.GetDouble());
    } else if (type == kTypeString && value.IsString()) {
        const std::string text(view(value));
        signals.stringSignal(name, text);
    } else if (value.IsBool()) {
        signals.boolSignal(name, value.GetBool());
    }
}

} // namespace

void writeParameter(MessageBuffer& out, std::string_view name, std::string_view value)
{
    writeTyped(out, name, value);
}
void writeParameter(MessageBuffer& out, std::string_view name, float value)
{
    writeTyped(out, name, value);
}
void writeParameter(MessageBuffer& out, std::string_view name, unsigned value)
{
    writeTyped(out, name, value);
}
void writeParameter(MessageBuffer& out, std::string_view name, int value)
{
    writeTyped(out, name, value);
}
void writeParameter(MessageBuffer& out, std::string_view name, bool value)
{
    writeTyped(out, name, value);
}

template <class V>
void ParameterCache::putTyped(std::string_view name, V value)
{
    putValueObject(name, valueObject(value, m_allocator));
}

void ParameterCache::put(std::string_view name, std::string_view value)
{
    putTyped(name, value);
}
void ParameterCache::put(std::string_view name, float value)
{
    putTyped(name, value);
}
void ParameterCache::put(std::string_view name, unsigned value)
{
    putTyped(name, value);
}
void ParameterCache::put(std::string_view name, int value)
{
    putTyped(name, value);
}
void ParameterCache::put(std::string_view name, bool value)
{
    putTyped(name, value);
}

// Keeps one entry per name. Putting a, b and then a again replaces the first value in place, so
// the message still lists a before b.
void ParameterCache::putValueObject(std::string_view name, Value&& object)
{
    // The lookup key just refers to the name; a new member gets its own copy, as the cache
    // outlives the call.
    const Value key(rapidjson::StringRef(name.data(), name.size()));
    const auto member = m_root.FindMember(key);
    if (member != m_root.MemberEnd()) {
        // Move assignment destroys the old value object, freeing it.
        member->value = std::move(object);
    } else {
        m_root.AddMember(Value(name.data(), jsonSize(name), m_allocator), std::move(object), m_allocator);
    }
}

void ParameterCache::clear()
{
    // Leaves an empty object rather than null, since FindMember and AddMember need an object;
    // written now, it gives {}.
    m_root.SetObject();
}

void ParameterCache::write(MessageBuffer& out) const
{
    MessageWriter writer(out);
    m_root.Accept(writer);
}

namespace {

// Numbers reach the document through our own exact conversion
// (tr_json_number.h).
class ExactNumbers {
public:
    explicit ExactNumbers(rapidjson::Document& document) : m_document(document) {}

    // Everything but raw numbers is passed straight to the document, which builds its tree from
    // these events.
    bool Null() { return m_document.Null(); }
    bool Bool(bool b) { return m_document.Bool(b); }
    bool Int(int i) { return m_document.Int(i); }
    bool Uint(unsigned u) { return m_document.Uint(u); }
    bool Int64(int64_t i) { return m_document.Int64(i); }
    bool Uint64(uint64_t u) { return m_document.Uint64(u); }
    bool Double(double d) { return m_document.Double(d); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return m_document.String(s, n, copy); }
    bool StartObject() { return m_document.StartObject(); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return m_document.Key(s, n, copy); }
    bool EndObject(rapidjson::SizeType n) { return m_document.EndObject(n); }
    bool StartArray() { return m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { return m_document.EndArray(n); }

    // The reader has checked the syntax: an optional "-", digits, an
    // optional fraction and exponent.
    bool RawNumber(const char* text, rapidjson::SizeType length, bool)
    {
        const char* end = text + length;
        const bool integral =
            std::find_if(text, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end;
        // Integers stay integers, so large ones keep all digits. 18446744073709551615 still fits
        // uint64_t; one more does not and falls through to the double below. The minus sign picks
        // the signed type because from_chars takes no sign for an unsigned one.
        if (integral) {
            if (*text == '-') {
                int64_t value = 0;
                const auto read = std::from_chars(text, end, value);
                if (read.ec == std::errc() && read.ptr == end)
                    return m_document.Int64(value);
            } else {
                // The document notes which narrower types a value fits, so 7 stored as Uint64
                // still answers IsInt and IsUint.
                uint64_t value = 0;
                const auto read = std::from_chars(text, end, value);
                if (read.ec == std::errc() && read.ptr == end)
                    return m_document.Uint64(value);
            }
        }
        // Too big has no double (as rapidjson's "Number too big" refusal).
        double value = 0;
        // False makes the reader stop, which refuses the whole message.
        if (!tr::json::readNumber(text, length, value))
            return false;
        return m_document.Double(value);
    }

private:
    rapidjson::Document& m_document;
};

} // namespace

void dispatchMessage(std::string_view text, const ValueSignals& signals, LogLimiter& log)
{
    // One complete byte-order mark may lead the text, nothing else: the
    // parser is given a plain memory stream, since its encoded stream would
    // also skip a stray or partial mark byte by byte.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::string_view body = text;
    // substr cuts at the end of a shorter text, so even an empty message can be compared.
    if (body.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        body.remove_prefix(kByteOrderMark.size());
    }
    // The default pool allocator frees the whole tree at once, without
    // walking it.
    rapidjson::Document document;
    bool ok = withinLimits(body);
    if (ok) {
        rapidjson::Reader reader;
        auto parse = [&](std::string_view json) {
            rapidjson::MemoryStream stream(json.data(), json.size());
            auto generate = [&](rapidjson::Document& handler) {
                ExactNumbers exact(handler);
                // With numbers as strings the reader hands their text to RawNumber. Encoding
                // validation refuses malformed UTF-8, and text after the root value is an error as
                // well.
                return !reader
                            .Parse<rapidjson::kParseValidateEncodingFlag |
                                   rapidjson::kParseNumbersAsStringsFlag>(stream, exact)
                            .IsError();
            };
            document.Populate(generate);
            // A root such as [1] parses but has no named members, so it counts as a failure and is
            // logged like one.
            return !reader.HasParseError() && document.IsObject();
        };
        ok = parse(body);
        // Other errors get no second parse, as rewriting numbers would not cure them.
        if (!ok && reader.GetParseErrorCode() == rapidjson::kParseErrorNumberTooBig) {
            // Perhaps one the reader refuses though it has a double (0e309):
            // once more with such numbers in a form it takes.
            ok = parse(tr::json::withNumbersTheReaderTakes(body));
        }
    }
    if (!ok) {
        // The macro evaluates its arguments after the limiter has admitted the line, so a
        // suppressed one costs no escaping.
        TR_WS_LIMITED(log, TR_ERROR("Error parse json: %s", printable(text, kLoggedTextLimit).c_str()));
        return;
    }
    // Starts after the complete parse, so an error near the end cannot leave half a message
    // applied. Members are taken in text order, and a repeated name emits once per occurrence.
    for (const auto& member : document.GetObject()) {
        dispatchParameter(member, signals);
    }
}

void dispatchMessage(std::string_view text, const ValueSignals& signals)
{
    LogLimiter fresh; // admits the one line a call can print
    dispatchMessage(text, signals, fresh);
}

} // namespace tr_websocket::detail
