// JSON document nodes: a small tree of JSON values with a parser (over
// rapidjson, which stays private to the library) and compact and indented
// writers of its own.
#ifndef TR_JSON_H
#define TR_JSON_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Type codes of a node (JSONNode::type()).
inline constexpr unsigned char NODE_NULL = 0;
inline constexpr unsigned char NODE_STRING = 1;
inline constexpr unsigned char NODE_NUMBER = 2;
inline constexpr unsigned char NODE_BOOL = 3;
inline constexpr unsigned char NODE_ARRAY = 4;
inline constexpr unsigned char NODE_OBJECT = 5;

class JSONNodeAccess; // the library's own access to the fields

// One node of a JSON tree: a type, a name (the member name inside an object,
// empty otherwise), a value and ordered children, owned by value. Copying a
// node copies its whole subtree. Names need not be unique; lookups by name
// take the first match.
//
// A string or number node has no children: its value takes their place,
// which keeps a node at 48 bytes (40 on the board) and a parsed tree small.
// Every other type can hold children, though only arrays and objects write
// them.
class JSONNode {
public:
    using iterator = std::vector<JSONNode>::iterator;
    using const_iterator = std::vector<JSONNode>::const_iterator;

    // An empty object node with an empty name.
    JSONNode() noexcept : m_children(), m_type(NODE_OBJECT) {}
    // An empty node of the given type code (any code; unknown codes write as null).
    explicit JSONNode(char type);

    // String nodes; a null pointer gives the empty string.
    JSONNode(const std::string& name, const std::string& value);
    JSONNode(const std::string& name, const char* value);
    // Number nodes: the value is held as a double.
    JSONNode(const std::string& name, int value);
    JSONNode(const std::string& name, unsigned int value);
    JSONNode(const std::string& name, long value);
    JSONNode(const std::string& name, unsigned long value);
    JSONNode(const std::string& name, long long value);
    JSONNode(const std::string& name, unsigned long long value);
    JSONNode(const std::string& name, float value);
    JSONNode(const std::string& name, double value);
    // Boolean node.
    JSONNode(const std::string& name, bool value);

    // For the parser only (no other code can make a JSONNodeAccess): a node
    // with a name and, for a string node, its text.
    JSONNode(const JSONNodeAccess&, unsigned char type, const char* name, std::size_t nameLength,
             const char* text, std::size_t textLength);

    JSONNode(const JSONNode& other);
    // Takes `other`'s name, text and children; `other` keeps its type.
    JSONNode(JSONNode&& other) noexcept;
    // Both assignments may take a node from inside this one's own subtree.
    JSONNode& operator=(const JSONNode& other);
    JSONNode& operator=(JSONNode&& other) noexcept;
    ~JSONNode()
    {
        if (m_type == NODE_STRING)
            m_string.~Text();
        else if (m_type != NODE_NUMBER)
            m_children.~vector();
    }

    // Exchanges all fields with `other`.
    void swap(JSONNode& other) noexcept;
    friend void swap(JSONNode& a, JSONNode& b) noexcept { a.swap(b); }

    // --- Fields ---------------------------------------------------------
    unsigned char type() const noexcept { return m_type; }
    std::string name() const { return std::string(m_name.data(), m_name.size()); }
    void set_name(const std::string& name) { m_name = Text(name.data(), name.size()); }

    // --- Children -------------------------------------------------------
    std::size_t size() const noexcept { return hasChildren() ? m_children.size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    iterator begin() noexcept { return hasChildren() ? m_children.begin() : iterator(); }
    iterator end() noexcept { return hasChildren() ? m_children.end() : iterator(); }
    const_iterator begin() const noexcept { return hasChildren() ? m_children.begin() : const_iterator(); }
    const_iterator end() const noexcept { return hasChildren() ? m_children.end() : const_iterator(); }

    // Appends a copy of `child` (or moves it in). String and number nodes
    // hold no children: throws std::logic_error
    // "JSONNode::push_back: a string or number node has no children".
    void push_back(const JSONNode& child);
    void push_back(JSONNode&& child);

    // The child at `index`; throws std::out_of_range
    // "JSONNode::at: index out of range".
    JSONNode& at(unsigned int index);
    const JSONNode& at(unsigned int index) const;
    // The first child named `name`; throws std::out_of_range
    // "JSONNode::at: no child named <name>".
    JSONNode& at(const std::string& name);
    const JSONNode& at(const std::string& name) const;
    // The first child named `name`, or end().
    iterator find(const std::string& name);
    const_iterator find(const std::string& name) const;

    // Removes and returns the child at `index` (later children move up);
    // throws std::out_of_range "JSONNode::pop_back: index out of range".
    JSONNode pop_back(unsigned int index);
    // Removes and returns the first child named `name`; throws
    // std::out_of_range "JSONNode::pop_back: no child named <name>".
    JSONNode pop_back(const std::string& name);

    // --- Conversions (never fail; unsuitable types give 0, false or "") ---
    // Numbers as the writers print them, except that the writers print a
    // NaN or infinite number as null (as_string gives "nan", "inf", "-inf").
    std::string as_string() const;
    // Strings: C atoi. Numbers: truncated toward zero, saturated to the int
    // range, NaN gives 0. Booleans: 1 or 0.
    int as_int() const;
    // Strings: C atof. Booleans: 1.0 or 0.0.
    double as_double() const;
    float as_float() const;
    // Strings: false when empty or exactly "false". Numbers: != 0.
    bool as_bool() const;
    // String nodes: the value Base64-decoded (characters outside the
    // alphabet are skipped); other nodes: empty.
    std::string as_binary() const;
    // Makes this a string node holding the Base64 text of the bytes (a null
    // pointer gives ""); the name is kept, children are dropped.
    void set_binary(const unsigned char* data, unsigned int length);

    // --- Output (the node's own name is never written) --------------------
    std::string write() const;
    std::string write_formatted() const;

private:
    friend class JSONNodeAccess;

    // A byte string in 16 bytes: up to 15 bytes in place, longer ones (up
    // to 4 GiB) in an exactly sized heap block. Not NUL-terminated.
    class Text {
    public:
        Text() noexcept { m_bytes[kTag] = 0; }
        Text(const char* data, std::size_t size)
        {
            if (size <= kTag) {
                copyShort(data, size);
                m_bytes[kTag] = static_cast<unsigned char>(size);
            } else {
                initHeap(data, size);
            }
        }
        Text(const Text& other) : Text(other.data(), other.size()) {}
        // Leaves `other` empty.
        Text(Text&& other) noexcept
        {
            std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
            other.m_bytes[kTag] = 0;
        }
        Text& operator=(Text other) noexcept
        {
            swap(other);
            return *this;
        }
        ~Text()
        {
            if (onHeap())
                ::operator delete(heapData());
        }
        void swap(Text& other) noexcept
        {
            unsigned char held[sizeof m_bytes];
            std::memcpy(held, m_bytes, sizeof m_bytes);
            std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
            std::memcpy(other.m_bytes, held, sizeof m_bytes);
        }

        const char* data() const noexcept
        {
            return onHeap() ? heapData() : reinterpret_cast<const char*>(m_bytes);
        }
        std::size_t size() const noexcept
        {
            if (!onHeap())
                return m_bytes[kTag];
            std::uint32_t n;
            std::memcpy(&n, m_bytes + 8, sizeof n);
            return n;
        }
        bool equals(const std::string& s) const noexcept
        {
            return size() == s.size() && (s.empty() || std::memcmp(data(), s.data(), s.size()) == 0);
        }

    private:
        // m_bytes[kTag]: the size of a text in place, or kHeap. On the heap,
        // m_bytes begin with the block's address; its size is at m_bytes + 8.
        static constexpr std::size_t kTag = 15;
        static constexpr unsigned char kHeap = 0xFF;

        bool onHeap() const noexcept { return m_bytes[kTag] == kHeap; }
        char* heapData() const noexcept
        {
            char* p;
            std::memcpy(&p, m_bytes, sizeof p);
            return p;
        }
        // Up to 15 bytes in two overlapping fixed-size copies, which compile
        // to plain moves: names and short strings are most of a parse.
        void copyShort(const char* data, std::size_t size) noexcept
        {
            if (size >= 8) {
                std::memcpy(m_bytes, data, 8);
                std::memcpy(m_bytes + size - 8, data + size - 8, 8);
            } else if (size >= 4) {
                std::memcpy(m_bytes, data, 4);
                std::memcpy(m_bytes + size - 4, data + size - 4, 4);
            } else if (size > 0) {
                m_bytes[0] = static_cast<unsigned char>(data[0]);
                m_bytes[size / 2] = static_cast<unsigned char>(data[size / 2]);
                m_bytes[size - 1] = static_cast<unsigned char>(data[size - 1]);
            }
        }
        void initHeap(const char* data, std::size_t size);

        unsigned char m_bytes[16];
    };
    static_assert(sizeof(char*) <= 8, "a heap address must fit before the size");

    bool hasChildren() const noexcept { return m_type != NODE_STRING && m_type != NODE_NUMBER; }
    // Constructs the value of a node of m_type from `other`'s (same type).
    void copyValue(const JSONNode& other);
    // Moves `from`'s type and value into this node, whose value must be
    // dead, and leaves `from` a number node.
    void takeValue(JSONNode& from) noexcept;

    Text m_name;
    // Which member is alive depends on the type: the text for a string, the
    // number for a number, the children for every other type.
    union {
        Text m_string;
        double m_number;
        std::vector<JSONNode> m_children;
    };
    unsigned char m_type;
    bool m_bool = false;
};

namespace libjson {

// Deepest nesting of arrays and objects that parse() accepts. Deeper text is
// refused with a parse error, so that neither the parser nor the recursive
// walks of a tree (writers, copies, destruction) can exhaust the stack.
inline constexpr unsigned int MAX_DEPTH = 1000;

// Parses JSON text (strict; an initial UTF-8 byte-order mark is skipped) into
// a tree whose root has an empty name. Throws std::invalid_argument
// "libjson::parse: <rapidjson's English message>" on error. Numbers are read
// correctly rounded; beyond the largest double they are an error. Safe to call
// from several threads at once; each thread keeps the parser's scratch stacks
// (at most 1 MiB) from one call to the next.
JSONNode parse(const std::string& text);

} // namespace libjson

#endif // TR_JSON_H
