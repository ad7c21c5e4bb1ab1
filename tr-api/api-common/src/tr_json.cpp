// JSON document nodes: conversions, Base64, the compact and indented
// writers and the parser over rapidjson's SAX reader.
#include "tr_json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559,
              "IEEE 754 floating point expected (double to float conversion of large values)");

// Private access to JSONNode's fields for the writers and the parser.
namespace {
class Sink;
}

class JSONNodeAccess {
public:
    static void writeCompact(const JSONNode& node, bool withName, Sink& out);
    static void writeFormatted(const JSONNode& node, bool withName, unsigned depth, Sink& out);
    static void writeScalar(const JSONNode& node, Sink& out);

    static std::string& name(JSONNode& n) { return n.name_; }
    static std::string& str(JSONNode& n) { return n.string_; }
    static double& number(JSONNode& n) { return n.number_; }
    static bool& boolean(JSONNode& n) { return n.bool_; }
    static std::vector<JSONNode>& children(JSONNode& n) { return n.children_; }
};

namespace {

// ---------------------------------------------------------------------------
// Number text

// Room for any number text: "%f" of -DBL_MAX has 309 digits, a sign, the
// point and 6 decimals.
constexpr std::size_t kNumberRoom = 320;

// Writes the number text of x at buf, which has kNumberRoom bytes, and
// returns its end: an integer when x converts exactly to a 64-bit integer,
// else "%f" with trailing zeros (and a bare point) removed. Ranges are checked
// before every conversion to an integer type: an out-of-range conversion is
// undefined behaviour, and saturating hardware (ARM) would print 2^64 as
// 18446744073709551615.
char* formatNumber(double x, char* buf)
{
    char* const end = buf + kNumberRoom;
    constexpr double two63 = 9223372036854775808.0;  // 2^63
    constexpr double two64 = 18446744073709551616.0; // 2^64

    if (x >= 0.0 && x < two64) {
        const auto u = static_cast<unsigned long long>(x);
        if (static_cast<double>(u) == x)
            return std::to_chars(buf, end, u).ptr;
    }
    if (x >= -two63 && x < two63) {
        const auto i = static_cast<long long>(x);
        if (static_cast<double>(i) == x)
            return std::to_chars(buf, end, i).ptr;
    }
    if (std::isnan(x)) { // any NaN, whatever its sign bit
        std::memcpy(buf, "nan", 3);
        return buf + 3;
    }
    if (std::isinf(x)) {
        if (x > 0) {
            std::memcpy(buf, "inf", 3);
            return buf + 3;
        }
        std::memcpy(buf, "-inf", 4);
        return buf + 4;
    }
    // Same digits as "%f" (exactly rounded), but independent of the locale.
    char* p = std::to_chars(buf, end, x, std::chars_format::fixed, 6).ptr;
    while (p[-1] == '0')
        --p;
    if (p[-1] == '.')
        --p;
    return p;
}

// ---------------------------------------------------------------------------
// Output sink

// Collects the writers' output in a fixed buffer and appends it to the result
// string in large blocks, so that the many small pieces cost a memcpy each.
class Sink {
public:
    explicit Sink(std::string& out) : out_(out) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void put(char c)
    {
        if (n_ == kSize)
            flush();
        buf_[n_++] = c;
    }
    void put(const char* s, std::size_t len)
    {
        if (len > kSize - n_) {
            flush();
            if (len > kSize) {
                out_.append(s, len);
                return;
            }
        }
        std::memcpy(buf_ + n_, s, len);
        n_ += len;
    }
    void fill(std::size_t count, char c)
    {
        while (count) {
            if (n_ == kSize)
                flush();
            const std::size_t k = count < kSize - n_ ? count : kSize - n_;
            std::memset(buf_ + n_, c, k);
            n_ += k;
            count -= k;
        }
    }
    void number(double x)
    {
        if (kSize - n_ < kNumberRoom)
            flush();
        n_ = static_cast<std::size_t>(formatNumber(x, buf_ + n_) - buf_);
    }
    // Must be called once at the end.
    void flush()
    {
        out_.append(buf_, n_);
        n_ = 0;
    }

private:
    static constexpr std::size_t kSize = 4096;
    std::string& out_;
    std::size_t n_ = 0;
    char buf_[kSize];
};

// ---------------------------------------------------------------------------
// String escaping

// For each byte: 0 = written as is, 'u' = "\u00XX", otherwise the letter
// after the backslash.
struct EscapeTable {
    char code[256];
    constexpr EscapeTable() : code()
    {
        for (int c = 0; c < 256; ++c)
            code[c] = (c >= 0x20 && c <= 0x7E) ? 0 : 'u';
        code[0x08] = 'b';
        code[0x09] = 't';
        code[0x0A] = 'n';
        code[0x0C] = 'f';
        code[0x0D] = 'r';
        code[0x22] = '"';
        code[0x2F] = '/';
        code[0x5C] = '\\';
    }
};
constexpr EscapeTable kEscape;

// Writes s between double quotes, escaped byte by byte.
void putQuoted(const std::string& s, Sink& out)
{
    static const char hex[] = "0123456789ABCDEF";
    out.put('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p; // start of the bytes not yet written
    for (; p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const char e = kEscape.code[c];
        if (e == 0)
            continue;
        out.put(run, static_cast<std::size_t>(p - run));
        if (e == 'u') {
            const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.put(esc, 6);
        } else {
            const char esc[2] = {'\\', e};
            out.put(esc, 2);
        }
        run = p + 1;
    }
    out.put(run, static_cast<std::size_t>(end - run));
    out.put('"');
}

// ---------------------------------------------------------------------------
// Base64

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct B64DecodeTable {
    signed char value[256];
    constexpr B64DecodeTable() : value()
    {
        for (int c = 0; c < 256; ++c)
            value[c] = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
    }
};
constexpr B64DecodeTable kB64Decode;

// ---------------------------------------------------------------------------
// Parsing

const char kParsePrefix[] = "libjson::parse: ";

// SAX handler building the tree directly (no intermediate rapidjson DOM).
// Values are collected on one scratch vector: an open container sits there
// followed by its finished children, which move into the container in one
// exactly sized allocation when it closes (as rapidjson's own DOM does).
class TreeBuilder {
public:
    bool tooDeep() const { return tooDeep_; }
    // The root after a successful parse.
    JSONNode& root() { return scratch_.front(); }

    bool Null()
    {
        add(NODE_NULL);
        return true;
    }
    bool Bool(bool b)
    {
        JSONNodeAccess::boolean(add(NODE_BOOL)) = b;
        return true;
    }
    bool Int(int i) { return number(static_cast<double>(i)); }
    bool Uint(unsigned u) { return number(static_cast<double>(u)); }
    bool Int64(int64_t i) { return number(static_cast<double>(i)); }
    bool Uint64(uint64_t u) { return number(static_cast<double>(u)); }
    bool Double(double d) { return number(d); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; } // not enabled
    bool String(const char* s, rapidjson::SizeType length, bool)
    {
        JSONNodeAccess::str(add(NODE_STRING)).assign(s, length);
        return true;
    }
    bool Key(const char* s, rapidjson::SizeType length, bool)
    {
        key_.assign(s, length);
        return true;
    }
    bool StartObject() { return open(NODE_OBJECT); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(NODE_ARRAY); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    // Appends the next value, named with the pending key inside an object.
    // The reference is valid until the next value is added.
    JSONNode& add(unsigned char type)
    {
        JSONNode& n = scratch_.emplace_back(static_cast<char>(type));
        if (!open_.empty() && scratch_[open_.back()].type() == NODE_OBJECT)
            JSONNodeAccess::name(n).swap(key_);
        return n;
    }
    bool number(double d)
    {
        JSONNodeAccess::number(add(NODE_NUMBER)) = d;
        return true;
    }
    bool open(unsigned char type)
    {
        if (open_.size() >= libjson::MAX_DEPTH) {
            tooDeep_ = true;
            return false; // ends the parse before the reader recurses further
        }
        add(type);
        open_.push_back(scratch_.size() - 1);
        return true;
    }
    bool close()
    {
        const std::size_t at = open_.back();
        open_.pop_back();
        const auto first = scratch_.begin() + static_cast<std::ptrdiff_t>(at + 1);
        auto& kids = JSONNodeAccess::children(scratch_[at]);
        kids.assign(std::make_move_iterator(first), std::make_move_iterator(scratch_.end()));
        scratch_.erase(first, scratch_.end());
        return true;
    }

    std::vector<JSONNode> scratch_;
    std::vector<std::size_t> open_; // scratch_ positions of the open containers
    std::string key_;
    bool tooDeep_ = false;
};

} // namespace

// ---------------------------------------------------------------------------
// Writers

void JSONNodeAccess::writeScalar(const JSONNode& node, Sink& out)
{
    switch (node.type_) {
    case NODE_STRING:
        putQuoted(node.string_, out);
        break;
    case NODE_NUMBER:
        // NaN and infinities have no JSON form: null keeps the output JSON.
        if (std::isfinite(node.number_))
            out.number(node.number_);
        else
            out.put("null", 4);
        break;
    case NODE_BOOL:
        if (node.bool_)
            out.put("true", 4);
        else
            out.put("false", 5);
        break;
    default:
        out.put("null", 4);
        break;
    }
}

void JSONNodeAccess::writeCompact(const JSONNode& node, bool withName, Sink& out)
{
    if (withName && !node.name_.empty()) {
        putQuoted(node.name_, out);
        out.put(':');
    }
    if (node.type_ != NODE_ARRAY && node.type_ != NODE_OBJECT) {
        writeScalar(node, out);
        return;
    }
    const bool object = node.type_ == NODE_OBJECT;
    out.put(object ? '{' : '[');
    bool first = true;
    for (const JSONNode& child : node.children_) {
        if (!first)
            out.put(',');
        first = false;
        writeCompact(child, object, out);
    }
    out.put(object ? '}' : ']');
}

void JSONNodeAccess::writeFormatted(const JSONNode& node, bool withName, unsigned depth,
                                    Sink& out)
{
    if (withName && !node.name_.empty()) {
        putQuoted(node.name_, out);
        out.put(" : ", 3);
    }
    if (node.type_ != NODE_ARRAY && node.type_ != NODE_OBJECT) {
        writeScalar(node, out);
        return;
    }
    const bool object = node.type_ == NODE_OBJECT;
    if (node.children_.empty()) {
        out.put(object ? "{}" : "[]", 2);
        return;
    }
    out.put(object ? '{' : '[');
    out.put('\n');
    const std::size_t count = node.children_.size();
    for (std::size_t i = 0; i < count; ++i) {
        out.fill(depth + 1, '\t');
        writeFormatted(node.children_[i], object, depth + 1, out);
        if (i + 1 < count)
            out.put(',');
        out.put('\n');
    }
    out.fill(depth, '\t');
    out.put(object ? '}' : ']');
}

// ---------------------------------------------------------------------------
// JSONNode

JSONNode::JSONNode(char type) : type_(static_cast<unsigned char>(type)) {}

JSONNode::JSONNode(const std::string& name, const std::string& value)
    : type_(NODE_STRING), name_(name), string_(value)
{
}

JSONNode::JSONNode(const std::string& name, const char* value)
    : type_(NODE_STRING), name_(name), string_(value ? value : "")
{
}

#define TR_JSON_NUMBER_CTOR(T)                                                        \
    JSONNode::JSONNode(const std::string& name, T value)                             \
        : type_(NODE_NUMBER), name_(name), number_(static_cast<double>(value))       \
    {                                                                                 \
    }
TR_JSON_NUMBER_CTOR(int)
TR_JSON_NUMBER_CTOR(unsigned int)
TR_JSON_NUMBER_CTOR(long)
TR_JSON_NUMBER_CTOR(unsigned long)
TR_JSON_NUMBER_CTOR(long long)
TR_JSON_NUMBER_CTOR(unsigned long long)
TR_JSON_NUMBER_CTOR(float)
TR_JSON_NUMBER_CTOR(double)
#undef TR_JSON_NUMBER_CTOR

JSONNode::JSONNode(const std::string& name, bool value)
    : type_(NODE_BOOL), name_(name), bool_(value)
{
}

void JSONNode::swap(JSONNode& other) noexcept
{
    using std::swap;
    swap(type_, other.type_);
    swap(name_, other.name_);
    swap(string_, other.string_);
    swap(number_, other.number_);
    swap(bool_, other.bool_);
    swap(children_, other.children_);
}

JSONNode& JSONNode::at(unsigned int index)
{
    if (index >= children_.size())
        throw std::out_of_range("JSONNode::at: index out of range");
    return children_[index];
}

const JSONNode& JSONNode::at(unsigned int index) const
{
    return const_cast<JSONNode*>(this)->at(index);
}

JSONNode& JSONNode::at(const std::string& name)
{
    const iterator it = find(name);
    if (it == children_.end())
        throw std::out_of_range("JSONNode::at: no child named " + name);
    return *it;
}

const JSONNode& JSONNode::at(const std::string& name) const
{
    return const_cast<JSONNode*>(this)->at(name);
}

JSONNode::iterator JSONNode::find(const std::string& name)
{
    iterator it = children_.begin();
    while (it != children_.end() && it->name_ != name)
        ++it;
    return it;
}

JSONNode::const_iterator JSONNode::find(const std::string& name) const
{
    return const_cast<JSONNode*>(this)->find(name);
}

JSONNode JSONNode::pop_back(unsigned int index)
{
    if (index >= children_.size())
        throw std::out_of_range("JSONNode::pop_back: index out of range");
    JSONNode removed(std::move(children_[index]));
    children_.erase(children_.begin() + index);
    return removed;
}

JSONNode JSONNode::pop_back(const std::string& name)
{
    const iterator it = find(name);
    if (it == children_.end())
        throw std::out_of_range("JSONNode::pop_back: no child named " + name);
    JSONNode removed(std::move(*it));
    children_.erase(it);
    return removed;
}

std::string JSONNode::as_string() const
{
    switch (type_) {
    case NODE_STRING:
        return string_;
    case NODE_NUMBER: {
        char buf[kNumberRoom];
        return std::string(buf, formatNumber(number_, buf));
    }
    case NODE_BOOL:
        return bool_ ? "true" : "false";
    default:
        return std::string();
    }
}

int JSONNode::as_int() const
{
    switch (type_) {
    case NODE_STRING:
        return std::atoi(string_.c_str());
    case NODE_NUMBER:
        // Truncation toward zero is defined only inside (INT_MIN - 1, INT_MAX + 1).
        if (std::isnan(number_))
            return 0;
        if (number_ >= 2147483648.0)
            return std::numeric_limits<int>::max();
        if (number_ <= -2147483649.0)
            return std::numeric_limits<int>::min();
        return static_cast<int>(number_);
    case NODE_BOOL:
        return bool_ ? 1 : 0;
    default:
        return 0;
    }
}

double JSONNode::as_double() const
{
    switch (type_) {
    case NODE_STRING:
        return std::atof(string_.c_str());
    case NODE_NUMBER:
        return number_;
    case NODE_BOOL:
        return bool_ ? 1.0 : 0.0;
    default:
        return 0.0;
    }
}

float JSONNode::as_float() const
{
    return static_cast<float>(as_double()); // IEEE 754: out of range gives +-inf
}

bool JSONNode::as_bool() const
{
    switch (type_) {
    case NODE_STRING:
        return !(string_.empty() || string_ == "false");
    case NODE_NUMBER:
        return number_ != 0.0;
    case NODE_BOOL:
        return bool_;
    default:
        return false;
    }
}

std::string JSONNode::as_binary() const
{
    std::string out;
    if (type_ != NODE_STRING)
        return out;
    out.reserve(string_.size() / 4 * 3 + 2);
    unsigned int acc = 0; // up to four 6-bit groups
    int count = 0;
    for (const char ch : string_) {
        const int v = kB64Decode.value[static_cast<unsigned char>(ch)];
        if (v < 0)
            continue;
        acc = (acc << 6) | static_cast<unsigned int>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>(acc >> 16));
            out.push_back(static_cast<char>(acc >> 8));
            out.push_back(static_cast<char>(acc));
            acc = 0;
            count = 0;
        }
    }
    if (count == 3) { // 18 bits: two bytes and 2 spare bits
        out.push_back(static_cast<char>(acc >> 10));
        out.push_back(static_cast<char>(acc >> 2));
    } else if (count == 2) { // 12 bits: one byte and 4 spare bits
        out.push_back(static_cast<char>(acc >> 4));
    }
    return out;
}

void JSONNode::set_binary(const unsigned char* data, unsigned int length)
{
    std::string text;
    if (data) {
        text.reserve((static_cast<std::size_t>(length) + 2) / 3 * 4);
        unsigned int i = 0;
        for (; length - i >= 3; i += 3) {
            const unsigned int v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
            const char quad[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63],
                                  kB64[v & 63]};
            text.append(quad, 4);
        }
        if (length - i == 1) {
            const unsigned int v = data[i] << 16;
            const char quad[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
            text.append(quad, 4);
        } else if (length - i == 2) {
            const unsigned int v = (data[i] << 16) | (data[i + 1] << 8);
            const char quad[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
            text.append(quad, 4);
        }
    }
    type_ = NODE_STRING;
    string_.swap(text);
    number_ = 0.0;
    bool_ = false;
    children_.clear();
}

std::string JSONNode::write() const
{
    std::string text;
    Sink out(text);
    JSONNodeAccess::writeCompact(*this, false, out);
    out.flush();
    return text;
}

std::string JSONNode::write_formatted() const
{
    std::string text;
    Sink out(text);
    JSONNodeAccess::writeFormatted(*this, false, 0, out);
    out.flush();
    return text;
}

// ---------------------------------------------------------------------------
// Parser

JSONNode libjson::parse(const std::string& text)
{
    const char* begin = text.c_str();
    std::size_t length = text.size();
    if (length >= 3 && static_cast<unsigned char>(begin[0]) == 0xEF &&
        static_cast<unsigned char>(begin[1]) == 0xBB &&
        static_cast<unsigned char>(begin[2]) == 0xBF) {
        begin += 3;
        length -= 3;
    }

    TreeBuilder builder;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(begin); // the text is NUL-terminated
    const rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseDefaultFlags>(stream, builder);
    if (builder.tooDeep())
        throw std::invalid_argument(std::string(kParsePrefix) +
                                    "Arrays and objects nested deeper than " +
                                    std::to_string(MAX_DEPTH) + " levels.");
    if (result.IsError())
        throw std::invalid_argument(std::string(kParsePrefix) + GetParseError_En(result.Code()));
    // The reader stops at a NUL byte as at the end of the text; a NUL byte
    // after the value is trailing content all the same.
    if (stream.Tell() != length)
        throw std::invalid_argument(
            std::string(kParsePrefix) +
            GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular));
    return std::move(builder.root());
}
