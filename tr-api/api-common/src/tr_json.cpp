// JSON document nodes: conversions, Base64, the compact and indented
// writers and the parser over rapidjson's SAX reader.
#include "tr_json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <tr_json_number.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>

static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559,
              "IEEE 754 floating point expected (double to float conversion of large values)");
// A parsed tree's memory is mostly its nodes: keep them small.
static_assert(sizeof(JSONNode) <= 48, "JSONNode grew");

// Private access to JSONNode's fields for the writers and the parser.
namespace {
class Sink;
}

class JSONNodeAccess {
public:
    static void writeCompact(const JSONNode& node, bool withName, Sink& out);
    static void writeFormatted(const JSONNode& node, bool withName, unsigned depth, Sink& out);
    static void writeScalar(const JSONNode& node, Sink& out);

    // Each only for a node of the type that holds the field.
    static double& number(JSONNode& n) { return n.m_number; }
    static std::vector<JSONNode>& children(JSONNode& n) { return n.m_children; }
    static bool& boolean(JSONNode& n) { return n.m_bool; }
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
    explicit Sink(std::string& out) : m_out(out) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void put(char c)
    {
        if (m_n == kSize)
            flush();
        m_buf[m_n++] = c;
    }
    void put(const char* s, std::size_t len)
    {
        if (len > kSize - m_n) {
            flush();
            if (len > kSize) {
                m_out.append(s, len);
                return;
            }
        }
        std::memcpy(m_buf + m_n, s, len);
        m_n += len;
    }
    void fill(std::size_t count, char c)
    {
        while (count) {
            if (m_n == kSize)
                flush();
            const std::size_t k = count < kSize - m_n ? count : kSize - m_n;
            std::memset(m_buf + m_n, c, k);
            m_n += k;
            count -= k;
        }
    }
    void number(double x)
    {
        if (kSize - m_n < kNumberRoom)
            flush();
        m_n = static_cast<std::size_t>(formatNumber(x, m_buf + m_n) - m_buf);
    }
    // Must be called once at the end.
    void flush()
    {
        m_out.append(m_buf, m_n);
        m_n = 0;
    }

private:
    static constexpr std::size_t kSize = 4096;
    std::string& m_out;
    std::size_t m_n = 0;
    char m_buf[kSize];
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

// Writes the bytes between double quotes, escaped byte by byte.
void putQuoted(const char* p, std::size_t size, Sink& out)
{
    static const char hex[] = "0123456789ABCDEF";
    out.put('"');
    const char* const end = p + size;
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

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

// A finished value waiting for its container to close; texts point into
// the reader's buffer.
struct Waiting {
    struct Text {
        const char* data;
        rapidjson::SizeType size;
    };
    unsigned char type;
    bool boolean;
    Text name;
    union {
        double number;
        Text string;
        std::size_t closed; // a container's children: Scratch::closed[closed]
    };
};

// An open container: its name and where its children begin.
struct Open {
    unsigned char type;
    Waiting::Text name;
    std::size_t firstChild;  // in Scratch::waiting
    std::size_t firstClosed; // in Scratch::closed
};

// The builder's stacks. Each thread keeps them from one parse to the next,
// with their capacity: a wide document would otherwise regrow them and fault
// their pages in on every parse, and a small one allocate them anew.
struct Scratch {
    std::vector<Waiting> waiting;
    std::vector<Open> open;
    std::vector<std::vector<JSONNode>> closed; // children of closed containers still waiting

    // Most that stays with a thread between parses.
    static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

    static Scratch& forThisThread()
    {
        thread_local Scratch scratch;
        return scratch;
    }
    // Drops what a parse left (all of it after an error) and, beyond
    // kKeptBytes, the capacity too.
    void release() noexcept
    {
        waiting.clear();
        open.clear();
        closed.clear();
        const std::size_t bytes = waiting.capacity() * sizeof(Waiting) + open.capacity() * sizeof(Open) +
                                  closed.capacity() * sizeof(std::vector<JSONNode>);
        if (bytes > kKeptBytes) {
            std::vector<Waiting>().swap(waiting);
            std::vector<Open>().swap(open);
            std::vector<std::vector<JSONNode>>().swap(closed);
        }
    }
};

// SAX handler building the tree directly (no intermediate rapidjson DOM).
// Strings, names and number texts stay in the reader's buffer, which is
// decoded in place; a finished value waits as a small record until its
// container closes. Then the container's children are made in one exactly
// sized vector, each node constructed once where it stays.
class TreeBuilder {
public:
    TreeBuilder() : m_s(Scratch::forThisThread()) { m_s.release(); }
    ~TreeBuilder() { m_s.release(); }
    TreeBuilder(const TreeBuilder&) = delete;
    TreeBuilder& operator=(const TreeBuilder&) = delete;

    // Why the builder ended the parse early, if it did.
    bool tooDeep() const { return m_tooDeep; }
    rapidjson::ParseErrorCode numberError() const { return m_numberError; }

    // The root after a successful parse.
    JSONNode root()
    {
        std::vector<JSONNode> top;
        build(top, 0);
        return std::move(top.front());
    }

    bool Null()
    {
        add(NODE_NULL);
        return true;
    }
    bool Bool(bool b)
    {
        add(NODE_BOOL).boolean = b;
        return true;
    }
    // Numbers arrive as text (kParseNumbersAsStringsFlag), see RawNumber.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool)
    {
        double d;
        if (!tr::json::readNumber(text, length, d)) {
            m_numberError = rapidjson::kParseErrorNumberTooBig;
            return false;
        }
        add(NODE_NUMBER).number = d;
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        add(NODE_STRING).string = {text, length};
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType length, bool)
    {
        m_key = {text, length};
        return true;
    }
    bool StartObject() { return open(NODE_OBJECT); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(NODE_ARRAY); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    // The name of the next value: the last key inside an object, else none.
    Waiting::Text nextName() const
    {
        if (!m_s.open.empty() && m_s.open.back().type == NODE_OBJECT)
            return m_key;
        return {nullptr, 0};
    }
    Waiting& add(unsigned char type)
    {
        Waiting& w = m_s.waiting.emplace_back();
        w.type = type;
        w.name = nextName();
        return w;
    }
    bool open(unsigned char type)
    {
        if (m_s.open.size() >= libjson::MAX_DEPTH) {
            m_tooDeep = true;
            return false; // ends the parse before the reader recurses further
        }
        m_s.open.push_back({type, nextName(), m_s.waiting.size(), m_s.closed.size()});
        return true;
    }
    // Makes the innermost open container's children, which then wait as
    // one record for the container.
    bool close()
    {
        const Open o = m_s.open.back();
        m_s.open.pop_back();
        std::vector<JSONNode> children;
        build(children, o.firstChild);
        m_s.waiting.resize(o.firstChild);
        m_s.closed.resize(o.firstClosed);
        Waiting& w = m_s.waiting.emplace_back();
        w.type = o.type;
        w.name = o.name;
        w.closed = m_s.closed.size();
        m_s.closed.push_back(std::move(children));
        return true;
    }
    // Constructs the nodes of the records from `first` on into `nodes`.
    void build(std::vector<JSONNode>& nodes, std::size_t first)
    {
        nodes.reserve(m_s.waiting.size() - first);
        for (std::size_t i = first; i < m_s.waiting.size(); ++i) {
            const Waiting& w = m_s.waiting[i];
            const bool string = w.type == NODE_STRING;
            JSONNode& n = nodes.emplace_back(JSONNodeAccess(), w.type, w.name.data, w.name.size,
                                             string ? w.string.data : nullptr, string ? w.string.size : 0);
            switch (w.type) {
            case NODE_NUMBER: JSONNodeAccess::number(n) = w.number; break;
            case NODE_BOOL: JSONNodeAccess::boolean(n) = w.boolean; break;
            case NODE_ARRAY:
            case NODE_OBJECT: JSONNodeAccess::children(n).swap(m_s.closed[w.closed]); break;
            default: break;
            }
        }
    }

    Scratch& m_s;
    Waiting::Text m_key{nullptr, 0};
    bool m_tooDeep = false;
    rapidjson::ParseErrorCode m_numberError = rapidjson::kParseErrorNone;
};

} // namespace

// ---------------------------------------------------------------------------
// Writers

void JSONNodeAccess::writeScalar(const JSONNode& node, Sink& out)
{
    switch (node.m_type) {
    case NODE_STRING: putQuoted(node.m_string.data(), node.m_string.size(), out); break;
    case NODE_NUMBER:
        // NaN and infinities have no JSON form: null keeps the output JSON.
        if (std::isfinite(node.m_number))
            out.number(node.m_number);
        else
            out.put("null", 4);
        break;
    case NODE_BOOL:
        if (node.m_bool)
            out.put("true", 4);
        else
            out.put("false", 5);
        break;
    default: out.put("null", 4); break;
    }
}

// withName: the node is an object member. Its name is written even when
// empty ("":), as anything else would not be JSON.
void JSONNodeAccess::writeCompact(const JSONNode& node, bool withName, Sink& out)
{
    if (withName) {
        putQuoted(node.m_name.data(), node.m_name.size(), out);
        out.put(':');
    }
    if (node.m_type != NODE_ARRAY && node.m_type != NODE_OBJECT) {
        writeScalar(node, out);
        return;
    }
    const bool object = node.m_type == NODE_OBJECT;
    out.put(object ? '{' : '[');
    bool first = true;
    for (const JSONNode& child : node.m_children) {
        if (!first)
            out.put(',');
        first = false;
        writeCompact(child, object, out);
    }
    out.put(object ? '}' : ']');
}

void JSONNodeAccess::writeFormatted(const JSONNode& node, bool withName, unsigned depth, Sink& out)
{
    if (withName) {
        putQuoted(node.m_name.data(), node.m_name.size(), out);
        out.put(" : ", 3);
    }
    if (node.m_type != NODE_ARRAY && node.m_type != NODE_OBJECT) {
        writeScalar(node, out);
        return;
    }
    const bool object = node.m_type == NODE_OBJECT;
    const std::vector<JSONNode>& children = node.m_children;
    if (children.empty()) {
        out.put(object ? "{}" : "[]", 2);
        return;
    }
    out.put(object ? '{' : '[');
    out.put('\n');
    const std::size_t count = children.size();
    for (std::size_t i = 0; i < count; ++i) {
        out.fill(depth + 1, '\t');
        writeFormatted(children[i], object, depth + 1, out);
        if (i + 1 < count)
            out.put(',');
        out.put('\n');
    }
    out.fill(depth, '\t');
    out.put(object ? '}' : ']');
}

// ---------------------------------------------------------------------------
// JSONNode

void JSONNode::Text::initHeap(const char* data, std::size_t size)
{
    if (size > UINT32_MAX)
        throw std::length_error("JSONNode: text longer than 4 GiB");
    char* block = static_cast<char*>(::operator new(size));
    std::memcpy(block, data, size);
    std::memcpy(m_bytes, &block, sizeof block);
    const auto n = static_cast<std::uint32_t>(size);
    std::memcpy(m_bytes + 8, &n, sizeof n);
    m_bytes[kTag] = kHeap;
}

JSONNode::JSONNode(char type) : m_type(static_cast<unsigned char>(type))
{
    if (m_type == NODE_STRING)
        new (&m_string) Text();
    else if (m_type == NODE_NUMBER)
        m_number = 0.0;
    else
        new (&m_children) std::vector<JSONNode>();
}

JSONNode::JSONNode(const JSONNodeAccess&, unsigned char type, const char* name, std::size_t nameLength,
                   const char* text, std::size_t textLength)
    : m_name(name, nameLength), m_type(type)
{
    if (m_type == NODE_STRING)
        new (&m_string) Text(text, textLength);
    else if (m_type == NODE_NUMBER)
        m_number = 0.0;
    else
        new (&m_children) std::vector<JSONNode>();
}

JSONNode::JSONNode(const std::string& name, const std::string& value)
    : m_name(name.data(), name.size()), m_string(value.data(), value.size()), m_type(NODE_STRING)
{}

JSONNode::JSONNode(const std::string& name, const char* value)
    : m_name(name.data(), name.size()), m_string(value ? value : "", value ? std::strlen(value) : 0),
      m_type(NODE_STRING)
{}

#define TR_JSON_NUMBER_CTOR(T)                                                                               \
    JSONNode::JSONNode(const std::string& name, T value)                                                     \
        : m_name(name.data(), name.size()), m_number(static_cast<double>(value)), m_type(NODE_NUMBER)        \
    {}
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
    : m_name(name.data(), name.size()), m_children(), m_type(NODE_BOOL), m_bool(value)
{}

void JSONNode::copyValue(const JSONNode& other)
{
    if (m_type == NODE_STRING)
        new (&m_string) Text(other.m_string);
    else if (m_type == NODE_NUMBER)
        m_number = other.m_number;
    else
        new (&m_children) std::vector<JSONNode>(other.m_children);
}

JSONNode::JSONNode(const JSONNode& other) : m_name(other.m_name), m_type(other.m_type), m_bool(other.m_bool)
{
    copyValue(other);
}

JSONNode::JSONNode(JSONNode&& other) noexcept
    : m_name(std::move(other.m_name)), m_type(other.m_type), m_bool(other.m_bool)
{
    if (m_type == NODE_STRING)
        new (&m_string) Text(std::move(other.m_string));
    else if (m_type == NODE_NUMBER)
        m_number = other.m_number;
    else
        new (&m_children) std::vector<JSONNode>(std::move(other.m_children));
}

// Through a temporary, so that `other` may live in this node's subtree.
JSONNode& JSONNode::operator=(const JSONNode& other)
{
    JSONNode copy(other);
    swap(copy);
    return *this;
}

JSONNode& JSONNode::operator=(JSONNode&& other) noexcept
{
    JSONNode taken(std::move(other));
    swap(taken);
    return *this;
}

void JSONNode::takeValue(JSONNode& from) noexcept
{
    m_type = from.m_type;
    m_bool = from.m_bool;
    if (m_type == NODE_STRING) {
        new (&m_string) Text(std::move(from.m_string));
        from.m_string.~Text();
    } else if (m_type == NODE_NUMBER) {
        m_number = from.m_number;
    } else {
        new (&m_children) std::vector<JSONNode>(std::move(from.m_children));
        from.m_children.~vector();
    }
    from.m_type = NODE_NUMBER; // the one value that needs no destruction
    from.m_number = 0.0;
}

void JSONNode::swap(JSONNode& other) noexcept
{
    if (this == &other)
        return;
    m_name.swap(other.m_name);
    JSONNode held(static_cast<char>(NODE_NUMBER));
    held.takeValue(*this);
    takeValue(other);
    other.takeValue(held);
}

void JSONNode::push_back(const JSONNode& child)
{
    if (!hasChildren())
        throw std::logic_error("JSONNode::push_back: a string or number node has no children");
    m_children.push_back(child);
}

void JSONNode::push_back(JSONNode&& child)
{
    if (!hasChildren())
        throw std::logic_error("JSONNode::push_back: a string or number node has no children");
    m_children.push_back(std::move(child));
}

JSONNode& JSONNode::at(unsigned int index)
{
    if (index >= size())
        throw std::out_of_range("JSONNode::at: index out of range");
    return m_children[index];
}

const JSONNode& JSONNode::at(unsigned int index) const
{
    return const_cast<JSONNode*>(this)->at(index);
}

JSONNode& JSONNode::at(const std::string& name)
{
    const iterator it = find(name);
    if (it == end())
        throw std::out_of_range("JSONNode::at: no child named " + name);
    return *it;
}

const JSONNode& JSONNode::at(const std::string& name) const
{
    return const_cast<JSONNode*>(this)->at(name);
}

JSONNode::iterator JSONNode::find(const std::string& name)
{
    iterator it = begin();
    while (it != end() && !it->m_name.equals(name))
        ++it;
    return it;
}

JSONNode::const_iterator JSONNode::find(const std::string& name) const
{
    return const_cast<JSONNode*>(this)->find(name);
}

JSONNode JSONNode::pop_back(unsigned int index)
{
    if (index >= size())
        throw std::out_of_range("JSONNode::pop_back: index out of range");
    JSONNode removed(std::move(m_children[index]));
    m_children.erase(m_children.begin() + index);
    return removed;
}

JSONNode JSONNode::pop_back(const std::string& name)
{
    const iterator it = find(name);
    if (it == end())
        throw std::out_of_range("JSONNode::pop_back: no child named " + name);
    JSONNode removed(std::move(*it));
    m_children.erase(it);
    return removed;
}

std::string JSONNode::as_string() const
{
    switch (m_type) {
    case NODE_STRING: return std::string(m_string.data(), m_string.size());
    case NODE_NUMBER: {
        char buf[kNumberRoom];
        return std::string(buf, formatNumber(m_number, buf));
    }
    case NODE_BOOL: return m_bool ? "true" : "false";
    default: return std::string();
    }
}

int JSONNode::as_int() const
{
    switch (m_type) {
    case NODE_STRING: return std::atoi(as_string().c_str()); // the text is not NUL-terminated
    case NODE_NUMBER:
        // Truncation toward zero is defined only inside (INT_MIN - 1, INT_MAX + 1).
        if (std::isnan(m_number))
            return 0;
        if (m_number >= 2147483648.0)
            return std::numeric_limits<int>::max();
        if (m_number <= -2147483649.0)
            return std::numeric_limits<int>::min();
        return static_cast<int>(m_number);
    case NODE_BOOL: return m_bool ? 1 : 0;
    default: return 0;
    }
}

double JSONNode::as_double() const
{
    switch (m_type) {
    case NODE_STRING: return std::atof(as_string().c_str());
    case NODE_NUMBER: return m_number;
    case NODE_BOOL: return m_bool ? 1.0 : 0.0;
    default: return 0.0;
    }
}

float JSONNode::as_float() const
{
    return static_cast<float>(as_double()); // IEEE 754: out of range gives +-inf
}

bool JSONNode::as_bool() const
{
    switch (m_type) {
    case NODE_STRING:
        return !(m_string.size() == 0 ||
                 (m_string.size() == 5 && std::memcmp(m_string.data(), "false", 5) == 0));
    case NODE_NUMBER: return m_number != 0.0;
    case NODE_BOOL: return m_bool;
    default: return false;
    }
}

std::string JSONNode::as_binary() const
{
    std::string out;
    if (m_type != NODE_STRING)
        return out;
    out.reserve(m_string.size() / 4 * 3 + 2);
    unsigned int acc = 0; // up to four 6-bit groups
    int count = 0;
    const char* const text = m_string.data();
    for (std::size_t i = 0; i < m_string.size(); ++i) {
        const char ch = text[i];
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
            const char quad[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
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
    Text encoded(text.data(), text.size());
    if (m_type == NODE_STRING) {
        m_string.swap(encoded);
    } else {
        if (m_type != NODE_NUMBER)
            m_children.~vector();
        m_type = NODE_STRING;
        new (&m_string) Text(std::move(encoded));
    }
    m_bool = false;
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

namespace {

// Parses `buffer`, decoding it in place, into `root`; returns the reader's
// error, or kParseErrorNone.
rapidjson::ParseErrorCode parseInPlace(std::string& buffer, JSONNode& root)
{
    // The reader decodes strings in place, so that names, strings and number
    // texts stay where they are until the tree is built. Numbers come as
    // text: rapidjson's own conversion is either inexact or (with full
    // precision) fails on some numbers.
    TreeBuilder builder;
    rapidjson::Reader reader;
    rapidjson::InsituStringStream stream(&buffer[0]); // NUL-terminated
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
    if (builder.tooDeep())
        throw std::invalid_argument(std::string(kParsePrefix) + "Arrays and objects nested deeper than " +
                                    std::to_string(libjson::MAX_DEPTH) + " levels.");
    if (builder.numberError() != rapidjson::kParseErrorNone)
        return builder.numberError();
    if (result.IsError())
        return result.Code();
    // The reader stops at a NUL byte as at the end of the text; a NUL byte
    // after the value is trailing content all the same.
    if (stream.Tell() != buffer.size())
        return rapidjson::kParseErrorDocumentRootNotSingular;
    root = builder.root();
    return rapidjson::kParseErrorNone;
}

} // namespace

JSONNode libjson::parse(const std::string& text)
{
    const char* begin = text.c_str();
    std::size_t length = text.size();
    if (length >= 3 && static_cast<unsigned char>(begin[0]) == 0xEF &&
        static_cast<unsigned char>(begin[1]) == 0xBB && static_cast<unsigned char>(begin[2]) == 0xBF) {
        begin += 3;
        length -= 3;
    }

    std::string buffer(begin, length);
    JSONNode root;
    rapidjson::ParseErrorCode code = parseInPlace(buffer, root);
    if (code == rapidjson::kParseErrorNumberTooBig) {
        // Perhaps one the reader refuses though it has a double (0e309):
        // once more with such numbers in a form it takes.
        buffer = tr::json::withNumbersTheReaderTakes(std::string_view(begin, length));
        code = parseInPlace(buffer, root);
    }
    if (code != rapidjson::kParseErrorNone)
        throw std::invalid_argument(std::string(kParsePrefix) + GetParseError_En(code));
    return root;
}
