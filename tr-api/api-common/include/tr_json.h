// JSON document nodes: a small tree of JSON values with a parser (over
// rapidjson, which stays private to the library) and compact and indented
// writers of its own.
#pragma once

#include <cstddef>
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

// One node of a JSON tree: a type, a name (the member name inside an object,
// empty otherwise), a value and ordered children, owned by value. Copying a
// node copies its whole subtree. Names need not be unique; lookups by name
// take the first match.
class JSONNode {
public:
    using iterator = std::vector<JSONNode>::iterator;
    using const_iterator = std::vector<JSONNode>::const_iterator;

    // An empty object node with an empty name.
    JSONNode() = default;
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

    JSONNode(const JSONNode&) = default;
    JSONNode(JSONNode&&) noexcept = default;
    JSONNode& operator=(const JSONNode&) = default;
    JSONNode& operator=(JSONNode&&) noexcept = default;
    ~JSONNode() = default;

    // Exchanges all fields with `other`.
    void swap(JSONNode& other) noexcept;
    friend void swap(JSONNode& a, JSONNode& b) noexcept { a.swap(b); }

    // --- Fields ---------------------------------------------------------
    unsigned char type() const noexcept { return type_; }
    const std::string& name() const noexcept { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }

    // --- Children -------------------------------------------------------
    std::size_t size() const noexcept { return children_.size(); }
    bool empty() const noexcept { return children_.empty(); }
    iterator begin() noexcept { return children_.begin(); }
    iterator end() noexcept { return children_.end(); }
    const_iterator begin() const noexcept { return children_.begin(); }
    const_iterator end() const noexcept { return children_.end(); }

    // Appends a copy of `child` (or moves it in).
    void push_back(const JSONNode& child) { children_.push_back(child); }
    void push_back(JSONNode&& child) { children_.push_back(std::move(child)); }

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

    unsigned char type_ = NODE_OBJECT;
    std::string name_;
    std::string string_;
    double number_ = 0.0;
    bool bool_ = false;
    std::vector<JSONNode> children_;
};

namespace libjson {

// Deepest nesting of arrays and objects that parse() accepts. Deeper text is
// refused with a parse error, so that neither the parser nor the recursive
// walks of a tree (writers, copies, destruction) can exhaust the stack.
inline constexpr unsigned int MAX_DEPTH = 1000;

// Parses JSON text (strict; an initial UTF-8 byte-order mark is skipped) into
// a tree whose root has an empty name. Throws std::invalid_argument
// "libjson::parse: <rapidjson's English message>" on error.
JSONNode parse(const std::string& text);

} // namespace libjson
