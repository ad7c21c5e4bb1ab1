/*
 * Pins down the observable behaviour of JSONNode and libjson::parse: exact output text, value
 * conversions, child handling, Base64, error messages and nesting limits. Many tests are tables of
 * input and expected result, run through one loop that names the failing row. Small helpers turn a
 * thrown exception into its text and build unnamed number nodes, so that a check fits on one line.
 * Round-trip tests feed what the writers produce back to the parser and compare text, or the bits
 * of a double where the sign of zero matters. The expected strings are compared byte for byte, so
 * a change of wording or spacing in the library has to be matched here.
 */
#include "tr_json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The message of the exception that `f` throws as E, or "" when none.
template <class E, class F>
std::string thrownText(F&& f)
{
    // Only E and types derived from it are caught. Another exception type leaves this function and
    // fails the test that called it.
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    // An exception with an empty message would look the same as no exception, so callers compare
    // with a non-empty text.
    return "";
}

// Returns "" when the text parses, which lets a caller use it as a plain check for failure.
std::string parseError(const std::string& text)
{
    return thrownText<std::invalid_argument>([&] { libjson::parse(text); });
}

JSONNode num(double v)
{
    return JSONNode("", v);
}

// --- A small document -----------------------------------------------------------

const char kExample[] = R"({"a":1,"b":[true,null,"x"]})";

// Writing the parsed text must give back the same bytes, which works because the example is
// already in the compact form, without spaces.
TEST(JsonDocumentExample, CompactRoundTrip)
{
    const JSONNode root = libjson::parse(kExample);
    EXPECT_EQ(root.type(), NODE_OBJECT);
    EXPECT_EQ(root.name(), "");
    ASSERT_EQ(root.size(), 2u);
    EXPECT_EQ(root.at(0).name(), "a");
    EXPECT_EQ(root.at(1).at(1).type(), NODE_NULL);
    EXPECT_EQ(root.write(), kExample);
}

// The layout has one tab for each level, a space on both sides of the colon and no newline after
// the last bracket.
TEST(JsonDocumentExample, Formatted)
{
    EXPECT_EQ(libjson::parse(kExample).write_formatted(), "{\n"
                                                          "\t\"a\" : 1,\n"
                                                          "\t\"b\" : [\n"
                                                          "\t\ttrue,\n"
                                                          "\t\tnull,\n"
                                                          "\t\t\"x\"\n"
                                                          "\t]\n"
                                                          "}");
}

// --- Number text -------------------------------------------------------------

TEST(JsonNumberText, Table)
{
    // Fractions are rounded to six decimals and lose their trailing zeros: 3.14159265 becomes
    // 3.141593 and 1e-7 becomes 0. A negative value that rounds to nothing keeps its sign as "-0",
    // while a true -0.0 prints as "0". The large rows sit on both sides of the limits of 64-bit
    // integers, where the rule for the text changes.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {5, "5"},
        {-3, "-3"},
        {1.25, "1.25"},
        {3.14159265, "3.141593"},
        {1e-7, "0"},
        {-1e-7, "-0"}, // "%f" gives -0.000000
        {0.1, "0.1"},
        {2.5, "2.5"},
        {-2.5, "-2.5"},
        {1e-6, "0.000001"},
        {0.0, "0"},
        {-0.0, "0"},
        {1e15 + 0.5, "1000000000000000.5"},
        {4294967296.0, "4294967296"},
        {9223372036854775808.0, "9223372036854775808"},     // 2^63: unsigned rule
        {-9223372036854775808.0, "-9223372036854775808"},   // -2^63: signed rule
        {18446744073709549568.0, "18446744073709549568"},   // largest double < 2^64
        {18446744073709551616.0, "18446744073709551616"},   // 2^64: "%f" rule
        {-18446744073709551616.0, "-18446744073709551616"}, // -2^64: "%f" rule
        {1e20, "100000000000000000000"},
        {-1e20, "-100000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // For finite numbers the conversion and both writers must agree on one text.
        EXPECT_EQ(num(c.value).as_string(), c.text);
        EXPECT_EQ(num(c.value).write(), c.text);
        EXPECT_EQ(num(c.value).write_formatted(), c.text);
    }
}

TEST(JsonNumberText, LargestDoubleIsPrintedInFull)
{
    // DBL_MAX is about 1.797e308, so its integer part has 309 digits. The text must not be cut or
    // switch to an exponent.
    const std::string text = num(DBL_MAX).as_string();
    EXPECT_EQ(text.size(), 309u);
    EXPECT_EQ(text.substr(0, 6), "179769");
    EXPECT_EQ(num(-DBL_MAX).as_string(), "-" + text);
}

TEST(JsonNumberText, NonFiniteTextsAndWriters)
{
    EXPECT_EQ(num(kNaN).as_string(), "nan");
    // The sign bit of a NaN must not show up in the text, whereas infinity keeps its sign.
    EXPECT_EQ(num(-kNaN).as_string(), "nan");
    EXPECT_EQ(num(kInf).as_string(), "inf");
    EXPECT_EQ(num(-kInf).as_string(), "-inf");
    // The writers keep their output JSON: NaN and infinities are written as null.
    JSONNode o;
    o.push_back(JSONNode("n", kNaN));
    o.push_back(JSONNode("i", -kInf));
    EXPECT_EQ(o.write(), R"({"n":null,"i":null})");
    EXPECT_EQ(o.write_formatted(), "{\n\t\"n\" : null,\n\t\"i\" : null\n}");
    EXPECT_EQ(num(kInf).write(), "null");
    // The plain text "nan" would not be valid JSON, so the written form is parsed once more as
    // proof.
    EXPECT_NO_THROW(libjson::parse(o.write()));
}

// --- Conversions -------------------------------------------------------------

TEST(JsonConversion, AsIntTable)
{
    // Numbers are cut toward zero before the range counts, so 2147483647.9 is still INT_MAX by
    // truncation and -2147483648.9 is INT_MIN. Strings give the number they start with, after
    // leading blanks: "42abc" is 42 and "x1" is 0. Null and containers give 0.
    const struct {
        JSONNode node;
        int expected;
    } cases[] = {
        {num(2.9), 2},
        {num(-2.9), -2},
        {num(2147483647.9), INT_MAX},
        {num(-2147483648.9), INT_MIN},
        // Out of range and NaN: saturated and 0 (a plain cast would be undefined).
        {num(2147483648.0), INT_MAX},
        {num(-2147483649.0), INT_MIN},
        {num(1e300), INT_MAX},
        {num(-1e300), INT_MIN},
        {num(kInf), INT_MAX},
        {num(-kInf), INT_MIN},
        {num(kNaN), 0},
        {JSONNode("", "42abc"), 42},
        {JSONNode("", " -7"), -7},
        {JSONNode("", "3.9"), 3},
        {JSONNode("", "x1"), 0},
        {JSONNode("", ""), 0},
        {JSONNode("", true), 1},
        {JSONNode("", false), 0},
        {JSONNode(NODE_NULL), 0},
        {JSONNode(NODE_ARRAY), 0},
        {JSONNode(), 0},
    };
    // The rows have no short text of their own, so the index identifies a failing one.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].node.as_int(), cases[i].expected) << "case " << i;
}

TEST(JsonConversion, AsDoubleAndFloatTable)
{
    // A string is read as far as it forms a number: "2.5e1x" stops at the x and gives 25.
    const struct {
        JSONNode node;
        double expected;
    } cases[] = {
        {num(1.5), 1.5},
        {JSONNode("", "2.5e1x"), 25.0},
        {JSONNode("", "abc"), 0.0},
        {JSONNode("", true), 1.0},
        {JSONNode("", false), 0.0},
        {JSONNode(NODE_NULL), 0.0},
        {JSONNode(NODE_OBJECT), 0.0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].node.as_double(), cases[i].expected) << "case " << i;
        // The float result must equal the double result narrowed once, so the table needs no
        // second column.
        EXPECT_EQ(cases[i].node.as_float(), static_cast<float>(cases[i].expected)) << "case " << i;
    }
    EXPECT_EQ(num(0.1).as_float(), 0.1f);
    // 1e300 lies far above the largest float, and the conversion is expected to give infinity and
    // not a saturated value.
    EXPECT_EQ(num(1e300).as_float(), std::numeric_limits<float>::infinity());
    // NaN is checked apart from the table because it never compares equal, not even to itself.
    EXPECT_TRUE(std::isnan(num(kNaN).as_float()));
}

TEST(JsonConversion, AsBoolTable)
{
    // A string is false only when it is empty or exactly "false"; case and blanks count, so
    // "False", " false" and even "0" are true. Numbers are false just for zero of either sign,
    // which leaves NaN true. Null and containers are false.
    const struct {
        JSONNode node;
        bool expected;
    } cases[] = {
        {JSONNode("", "false"), false},
        {JSONNode("", ""), false},
        {JSONNode("", "False"), true},
        {JSONNode("", "0"), true},
        {JSONNode("", " false"), true},
        {JSONNode("", "true"), true},
        {num(0), false},
        {num(-0.0), false},
        {num(0.5), true},
        {num(kNaN), true},
        {JSONNode("", true), true},
        {JSONNode("", false), false},
        {JSONNode(NODE_NULL), false},
        {JSONNode(NODE_ARRAY), false},
        {JSONNode(), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].node.as_bool(), cases[i].expected) << "case " << i;
}

TEST(JsonConversion, AsStringOfOtherTypes)
{
    EXPECT_EQ(JSONNode("n", "v").as_string(), "v");
    EXPECT_EQ(JSONNode("", true).as_string(), "true");
    EXPECT_EQ(JSONNode("", false).as_string(), "false");
    EXPECT_EQ(JSONNode(NODE_NULL).as_string(), "");
    // Containers convert to an empty string, not to their JSON text; write() is the way to get
    // that.
    EXPECT_EQ(libjson::parse("[1]").as_string(), "");
    EXPECT_EQ(libjson::parse("{\"a\":1}").as_string(), "");
    // Base64 decoding applies to string nodes; a number is not first turned into its text "1" and
    // decoded.
    EXPECT_EQ(num(1).as_binary(), "");
    EXPECT_EQ(JSONNode(NODE_ARRAY).as_binary(), "");
}

// --- Construction and fields -------------------------------------------------

TEST(JsonNode, Constructors)
{
    // A node built without arguments is an empty object, not null. Other tests here rely on that
    // when they fill a plain JSONNode with members.
    EXPECT_EQ(JSONNode().type(), NODE_OBJECT);
    EXPECT_EQ(JSONNode().name(), "");
    EXPECT_EQ(JSONNode(NODE_ARRAY).type(), NODE_ARRAY);
    EXPECT_EQ(JSONNode(NODE_NULL).write(), "null");
    EXPECT_EQ(JSONNode(9).write(), "null"); // unknown type code
    // A null text must give an empty string node that still has its name.
    const JSONNode s("k", static_cast<const char*>(nullptr));
    EXPECT_EQ(s.type(), NODE_STRING);
    EXPECT_EQ(s.name(), "k");
    EXPECT_EQ(s.write(), "\"\"");
    EXPECT_EQ(JSONNode("", std::string("v")).write(), "\"v\"");
    EXPECT_EQ(JSONNode("", -7).write(), "-7");
    EXPECT_EQ(JSONNode("", 7u).write(), "7");
    EXPECT_EQ(JSONNode("", -7L).write(), "-7");
    EXPECT_EQ(JSONNode("", 7UL).write(), "7");
    // LLONG_MIN is -2^63, a power of two, so it survives the storage as a double exactly.
    EXPECT_EQ(JSONNode("", LLONG_MIN).write(), "-9223372036854775808");
    // 2^64 - 1 needs 64 significant bits but a double has 53, so the stored value is the neighbour
    // 2^64.
    EXPECT_EQ(JSONNode("", ULLONG_MAX).write(), "18446744073709551616"); // rounded to double
    // The float is widened as it is: the node holds the double value of 0.1f, which differs from
    // 0.1.
    EXPECT_EQ(JSONNode("", 0.1f).as_double(), static_cast<double>(0.1f));
    EXPECT_EQ(JSONNode("", 0.5).type(), NODE_NUMBER);
    EXPECT_EQ(JSONNode("", true).type(), NODE_BOOL);
    EXPECT_EQ(JSONNode("", true).write(), "true");
}

TEST(JsonNode, RenameIterateAndTopLevelNameNotWritten)
{
    JSONNode o;
    o.set_name("root");
    o.push_back(JSONNode("a", 1));
    o.push_back(JSONNode("b", 2));
    EXPECT_EQ(o.name(), "root");
    EXPECT_EQ(o.write(), R"({"a":1,"b":2})");
    // Iterating a non-const node must yield references to the real children, or the doubled names
    // would be lost.
    for (JSONNode& c : o)
        c.set_name(c.name() + c.name());
    std::string names;
    // The cast to const makes the loop use the const iterators, which must see the same children
    // in the same order.
    for (const JSONNode& c : static_cast<const JSONNode&>(o))
        names += c.name();
    EXPECT_EQ(names, "aabb");
    EXPECT_EQ(JSONNode("top", 3).write(), "3");
}

TEST(JsonNode, CopyIsDeepAndSwapExchangesEverything)
{
    JSONNode a = libjson::parse(R"({"x":[1,{"y":"z"}]})");
    a.set_name("a");
    JSONNode copy(a);
    // Renames a member three levels down in the copy. If any level were shared, the original would
    // show "w" as well.
    copy.at("x").at(1).at("y").set_name("w");
    EXPECT_EQ(a.write(), R"({"x":[1,{"y":"z"}]})");
    EXPECT_EQ(copy.write(), R"({"x":[1,{"w":"z"}]})");

    JSONNode b("b", 2.5);
    // The two nodes differ in name, type and content, so a part left out of the swap shows up in
    // the checks below.
    a.swap(b);
    EXPECT_EQ(a.name(), "b");
    EXPECT_EQ(a.type(), NODE_NUMBER);
    EXPECT_EQ(a.as_double(), 2.5);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.name(), "a");
    EXPECT_EQ(b.write(), R"({"x":[1,{"y":"z"}]})");
    JSONNode s1("s", "v"), s2("t", false);
    swap(s1, s2);
    // Top-level names are not written, so this compares the exchanged values alone: the bool now
    // comes first, then the string.
    EXPECT_EQ(s1.write() + s2.write(), "false\"v\"");

    JSONNode moved(std::move(b));
    EXPECT_EQ(moved.write(), R"({"x":[1,{"y":"z"}]})");
}

TEST(JsonNode, SwapAndAssignAcrossValueKinds)
{
    // Strings, numbers and containers keep their values in shared storage:
    // every pairing must move the right one.
    const auto make = [] {
        // One node for each kind of storage: a long text, a short text, a number, a bool, a null
        // and a container.
        std::vector<JSONNode> nodes;
        nodes.emplace_back("s", std::string(40, 'x')); // a text on the heap
        nodes.emplace_back("t", "short");
        nodes.emplace_back("n", 2.5);
        nodes.emplace_back("b", true);
        nodes.emplace_back(static_cast<char>(NODE_NULL));
        nodes.push_back(libjson::parse(R"({"k":[1,"v"]})"));
        return nodes;
    };
    // Stays untouched as the reference. The pairs below work on fresh sets, because swaps and
    // assignments alter their nodes.
    const std::vector<JSONNode> original = make();
    // The six nodes give 36 ordered pairs. Where i equals j, they test swapping a node with itself
    // and assigning it to itself.
    for (std::size_t i = 0; i < original.size(); ++i) {
        for (std::size_t j = 0; j < original.size(); ++j) {
            SCOPED_TRACE(std::to_string(i) + " " + std::to_string(j));
            std::vector<JSONNode> n = make();
            n[i].swap(n[j]);
            EXPECT_EQ(n[i].write(), original[j].write());
            EXPECT_EQ(n[i].name(), original[j].name());
            EXPECT_EQ(n[j].write(), original[i].write());
            EXPECT_EQ(n[j].type(), original[i].type());
            n = make();
            n[i] = n[j];
            EXPECT_EQ(n[i].write(), original[j].write());
            EXPECT_EQ(n[i].type(), original[j].type());
            if (i != j) {
                // The target is first reset to null, so the right value can come only from the
                // move. At this point n[i] holds a copy of the original node j, and moving it back
                // must restore n[j] completely, name included.
                n[j] = JSONNode(static_cast<char>(NODE_NULL));
                n[j] = std::move(n[i]);
                EXPECT_EQ(n[j].write(), original[j].write());
                EXPECT_EQ(n[j].name(), original[j].name());
            }
        }
    }
}

TEST(JsonNode, AssignFromOwnSubtree)
{
    JSONNode a = libjson::parse(R"({"x":{"y":[1,2]},"z":"long text, longer than fifteen"})");
    // The source is a child of the node being overwritten. It must be secured before the old
    // children are released, or the assignment would read freed memory. The name travels with the
    // value, so the root is now called "x".
    a = a.at("x");
    EXPECT_EQ(a.write(), R"({"y":[1,2]})");
    EXPECT_EQ(a.name(), "x");
    // The same trap with a move: at(0) is the array "y", which lives in storage owned by the
    // target.
    a = std::move(a.at(0));
    EXPECT_EQ(a.write(), "[1,2]");
    JSONNode b = libjson::parse(R"(["long text, longer than fifteen"])");
    // Here the moved value is a string beyond the in-node size, so ownership of its heap text has
    // to pass to the parent.
    b = std::move(b.at(0));
    EXPECT_EQ(b.as_string(), "long text, longer than fifteen");
    const JSONNode& same = b;
    // Assigning a node to itself must not free the text before it is copied.
    b = same;
    EXPECT_EQ(b.as_string(), "long text, longer than fifteen");
}

TEST(JsonNode, NamesAndStringsOfEveryLength)
{
    // Up to 15 bytes stay in the node, longer ones go to the heap.
    for (const std::size_t length : {0, 1, 2, 3, 4, 5, 7, 8, 9, 14, 15, 16, 17, 100, 5000}) {
        SCOPED_TRACE(length);
        std::string text(length, '\0');
        // The letters repeat after 26, so a lost, shifted or cut byte changes the comparison.
        for (std::size_t i = 0; i < length; ++i)
            text[i] = static_cast<char>('a' + i % 26);
        JSONNode o;
        // The same text serves as name and as value, which puts both stores through each length.
        o.push_back(JSONNode(text, text));
        o.push_back(JSONNode(text, 1));
        // The copy is taken before the move, and both are checked afterwards: the move must not
        // disturb the copy's text.
        const JSONNode copy = o;
        JSONNode moved(std::move(o));
        for (const JSONNode* n : {&copy, static_cast<const JSONNode*>(&moved)}) {
            EXPECT_EQ(n->at(0).name(), text);
            EXPECT_EQ(n->at(0).as_string(), text);
            // Both children have this name, and the lookup must return the first, the string. It
            // also has to work for length 0, the empty name.
            EXPECT_EQ(n->at(text).as_string(), text);
            EXPECT_EQ(n->at(1).name(), text);
        }
        const JSONNode parsed = libjson::parse(moved.write());
        EXPECT_EQ(parsed.at(0).name(), text);
        EXPECT_EQ(parsed.at(0).as_string(), text);
        JSONNode renamed = parsed.at(1);
        // Adds one byte to the old name, so with length 15 the name moves from the node to the
        // heap.
        renamed.set_name(text + "!");
        EXPECT_EQ(renamed.name(), text + "!");
    }
    // Bytes of every value, NUL included.
    std::string all(256, '\0');
    // The string carries its length, so the NUL at index 0 must not end the text.
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<char>(i);
    EXPECT_EQ(JSONNode(all, all).as_string(), all);
    EXPECT_EQ(JSONNode(all, all).name(), all);
}

TEST(JsonNode, StringAndNumberNodesHoldNoChildren)
{
    const std::string text = "JSONNode::push_back: a string or number node has no children";
    // Covers nodes built with a value and nodes built from a bare type code, since both must
    // refuse children.
    for (JSONNode n : {JSONNode("s", "v"), JSONNode("n", 1), JSONNode(static_cast<char>(NODE_STRING)),
                       JSONNode(static_cast<char>(NODE_NUMBER))}) {
        const JSONNode child("c", 1);
        // Once with a named node and once with a temporary, as copying and moving a child in may
        // take different paths.
        EXPECT_EQ(thrownText<std::logic_error>([&] { n.push_back(child); }), text);
        EXPECT_EQ(thrownText<std::logic_error>([&] { n.push_back(JSONNode("c", 1)); }), text);
        // A refused push_back must leave the node unchanged, and the lookups must treat it as an
        // empty container.
        EXPECT_EQ(n.size(), 0u);
        EXPECT_TRUE(n.empty());
        EXPECT_EQ(n.begin(), n.end());
        EXPECT_EQ(n.find("c"), n.end());
        EXPECT_EQ(thrownText<std::out_of_range>([&] { n.at(0); }), "JSONNode::at: index out of range");
        EXPECT_EQ(thrownText<std::out_of_range>([&] { n.pop_back(0u); }),
                  "JSONNode::pop_back: index out of range");
    }
    // The other types take children as before (only arrays and objects write them).
    for (const unsigned char type : {NODE_NULL, NODE_BOOL, NODE_ARRAY, NODE_OBJECT}) {
        JSONNode n(static_cast<char>(type));
        // Null and bool nodes accept a child too and can look it up, though it never appears in
        // their output.
        n.push_back(JSONNode("c", 1));
        EXPECT_EQ(n.size(), 1u);
        EXPECT_EQ(n.at("c").as_int(), 1);
    }
    // set_binary turns a container into a string node and drops its children.
    JSONNode o = libjson::parse(R"({"a":[1]})");
    const unsigned char byte = 0xFF;
    o.set_binary(&byte, 1);
    EXPECT_EQ(o.size(), 0u);
    // 0xFF splits into the six-bit groups 111111 and 110000, that is 63 and 48, which Base64
    // writes as "/" and "w"; two "=" fill up the group of four.
    EXPECT_EQ(o.as_string(), "/w==");
    EXPECT_EQ(o.name(), "");
}

// --- Children ----------------------------------------------------------------

TEST(JsonChildren, LookupsTakeTheFirstMatch)
{
    // Duplicate names are legal: the parser keeps both members in their order and does not let the
    // later one replace the first.
    JSONNode o = libjson::parse(R"({"k":1,"k":2,"m":3})");
    EXPECT_EQ(o.at("k").as_int(), 1);
    EXPECT_EQ(o.find("m")->as_int(), 3);
    // A failed find returns end() and does not throw, in contrast to at().
    EXPECT_EQ(o.find("none"), o.end());
    const JSONNode& c = o;
    EXPECT_EQ(c.at("k").as_int(), 1);
    EXPECT_EQ(c.at(2).as_int(), 3);
    EXPECT_EQ(c.find("none"), c.end());
    // By name, pop_back removes the first match, not the last child as the method name may
    // suggest.
    EXPECT_EQ(o.pop_back("k").as_int(), 1);
    EXPECT_EQ(o.write(), R"({"k":2,"m":3})");
}

TEST(JsonChildren, PopBackByIndexMovesLaterChildrenUp)
{
    JSONNode a = libjson::parse("[0,1,2,3]");
    // The argument is an index. The child is handed back by value, and the ones behind it move up:
    // index 1 holds 2 afterwards.
    const JSONNode removed = a.pop_back(1);
    EXPECT_EQ(removed.as_int(), 1);
    EXPECT_EQ(a.write(), "[0,2,3]");
    EXPECT_EQ(a.at(1).as_int(), 2);
}

TEST(JsonChildren, OutOfRangeTexts)
{
    JSONNode a = libjson::parse("[1,2]");
    const JSONNode& c = a;
    EXPECT_EQ(thrownText<std::out_of_range>([&] { a.at(5); }), "JSONNode::at: index out of range");
    // Index 2 is the first one past the end of two children, the place where an off-by-one in the
    // check would show.
    EXPECT_EQ(thrownText<std::out_of_range>([&] { a.at(2); }), "JSONNode::at: index out of range");
    EXPECT_EQ(thrownText<std::out_of_range>([&] { c.at(2); }), "JSONNode::at: index out of range");
    // Searching an array by name is not an error of type; its elements are unnamed, so the search
    // finds nothing.
    EXPECT_EQ(thrownText<std::out_of_range>([&] { a.at("q"); }), "JSONNode::at: no child named q");
    EXPECT_EQ(thrownText<std::out_of_range>([&] { c.at("q"); }), "JSONNode::at: no child named q");
    EXPECT_EQ(thrownText<std::out_of_range>([&] { a.pop_back(2); }),
              "JSONNode::pop_back: index out of range");
    EXPECT_EQ(thrownText<std::out_of_range>([&] { a.pop_back("q r"); }),
              "JSONNode::pop_back: no child named q r");
    // The failed removals must not have taken anything out.
    EXPECT_EQ(a.size(), 2u);
}

// --- Escaping ----------------------------------------------------------------

TEST(JsonEscape, Table)
{
    const struct {
        std::string raw;
        const char* written;
    } cases[] = {
        {"\x08", R"(\b)"},
        {"\t", R"(\t)"},
        {"\n", R"(\n)"},
        {"\x0C", R"(\f)"},
        {"\r", R"(\r)"},
        {"\"", R"(\")"},
        {"/", R"(\/)"},
        {"\\", R"(\\)"},
        {std::string(1, '\0'), R"(\u0000)"},
        {"\x01", R"(\u0001)"},
        {"\x0B", R"(\u000B)"},
        {"\x1F", R"(\u001F)"},
        {"\x7F", R"(\u007F)"},
        {"\x80", R"(\u0080)"},
        {"\xC3", R"(\u00C3)"},
        {"\xFF", R"(\u00FF)"},
        {" ", " "},
        {"~", "~"},
        {"'", "'"},
        {"a/b", R"(a\/b)"},
        {"\xC3\xA9", R"(\u00C3\u00A9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // Both writers must use the same escaping, so each row is checked against both.
        EXPECT_EQ(JSONNode("", c.raw).write(), '"' + std::string(c.written) + '"');
        EXPECT_EQ(JSONNode("", c.raw).write_formatted(), '"' + std::string(c.written) + '"');
    }
    // The rest of printable ASCII must pass unchanged. The three characters skipped below have an
    // escape of their own and are in the table above.
    for (int b = 0x20; b <= 0x7E; ++b) {
        if (b == '"' || b == '/' || b == '\\')
            continue;
        const std::string s(1, static_cast<char>(b));
        EXPECT_EQ(JSONNode("", s).write(), '"' + s + '"') << b;
    }
}

TEST(JsonEscape, NamesAreEscapedInBothWriters)
{
    JSONNode o;
    // The name needs three kinds of escape at once: the slash, the quote and a control byte.
    o.push_back(JSONNode("a/\"b\x01", 1));
    EXPECT_EQ(o.write(), R"({"a\/\"b\u0001":1})");
    EXPECT_EQ(o.write_formatted(), "{\n\t\"a\\/\\\"b\\u0001\" : 1\n}");
}

TEST(JsonEscape, EveryAsciiByteRoundTrips)
{
    // Below 0x80 a code point and its UTF-8 byte are the same, so an escape reads back as the
    // original byte, NUL included.
    std::string all;
    for (int b = 0; b < 0x80; ++b)
        all.push_back(static_cast<char>(b));
    JSONNode a(NODE_ARRAY);
    a.push_back(JSONNode("", all));
    EXPECT_EQ(libjson::parse(a.write()).at(0).as_string(), all);
}

TEST(JsonEscape, BytesAboveAsciiAreEscapedOneByOne)
{
    // Each byte of a UTF-8 sequence becomes its own \u00XX escape, which a
    // JSON reader takes as a code point (U+00C3 U+00A9): not a lossless trip.
    JSONNode a(NODE_ARRAY);
    a.push_back(JSONNode("", "\xC3\xA9"));
    // The byte 0xC3 comes back as U+00C3, in UTF-8 the bytes C3 83, and 0xA9 as C2 A9: two bytes
    // have become four.
    EXPECT_EQ(libjson::parse(a.write()).at(0).as_string(), "\xC3\x83\xC2\xA9");
}

// --- Base64 ------------------------------------------------------------------

TEST(JsonBase64, EncodeTable)
{
    // Three bytes make four characters, and a remainder of one or two bytes is padded with "=" to
    // a full group. The last row reaches the end of the alphabet: FB FF splits into 62, 63 and 60,
    // written as "+", "/" and "8".
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},
    };
    for (const auto& c : cases) {
        // Starts as a number so that the checks show the type changing to string while the name
        // stays.
        JSONNode n("keep", 5);
        // The length is taken up to the first NUL, which is enough because no row contains one.
        n.set_binary(reinterpret_cast<const unsigned char*>(c.bytes),
                     static_cast<unsigned int>(std::string(c.bytes).size()));
        EXPECT_EQ(n.type(), NODE_STRING);
        EXPECT_EQ(n.name(), "keep");
        EXPECT_EQ(n.as_string(), c.text);
        EXPECT_EQ(n.as_binary(), c.bytes);
    }
    JSONNode n = libjson::parse("[1,2]");
    // A null pointer counts as no data even with a length of 4. The node still becomes a string
    // and loses its children.
    n.set_binary(nullptr, 4);
    EXPECT_EQ(n.write(), "\"\"");
    EXPECT_EQ(n.size(), 0u);
}

TEST(JsonBase64, DecodeSkipsForeignCharactersAndHandlesLeftovers)
{
    // Characters outside the alphabet are skipped, and "=" is treated likewise instead of ending
    // the text. "Zg==Zg==" is therefore read as "ZgZg", the values 25, 32, 25, 32, which pack into
    // the bytes 66 06 60.
    const struct {
        const char* text;
        const char* bytes;
    } cases[] = {
        {"Zm 9v\nYg==", "foob"}, {"Z-m*9v", "foo"}, {"Zm9vYmE", "fooba"}, // 3 left: 2 bytes
        {"Zm9vYg", "foob"},                                               // 2 left: 1 byte
        {"Zm9vY", "foo"},                                                 // 1 left: nothing
        {"Zg==Zg==", "f\x06`"},  {"====", ""},      {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JSONNode("", c.text).as_binary(), c.bytes) << c.text;
}

TEST(JsonBase64, AllBytesAndLengthsRoundTrip)
{
    std::vector<unsigned char> data(256);
    // The bytes run downward from 255 to 0, so high values are present even at the shortest
    // lengths.
    for (int i = 0; i < 256; ++i)
        data[i] = static_cast<unsigned char>(255 - i);
    for (unsigned int len : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
        JSONNode n;
        n.set_binary(data.data(), len);
        // Each group of three bytes, begun or full, gives four characters: for 4 bytes, 6 / 3 * 4
        // = 8; for 256 bytes, 258 / 3 * 4 = 344.
        EXPECT_EQ(n.as_string().size(), (len + 2) / 3 * 4);
        EXPECT_EQ(n.as_binary(), std::string(data.begin(), data.begin() + len)) << len;
    }
}

// --- Parsing -----------------------------------------------------------------

TEST(JsonParse, ValuesAndNumbersAsDouble)
{
    const JSONNode r =
        libjson::parse(R"( {"s":"a\u00e9\uD83D\uDE00\u0000z","i":-12,"u":18446744073709551615,)"
                       R"("l":-9223372036854775808,"d":1.5e3,"t":true,"f":false,"n":null,"o":{},"a":[]} )");
    // The explicit length of 9 keeps the NUL: one byte for "a", two for U+00E9, four for the
    // surrogate pair, which joins into one code point, then NUL and "z".
    EXPECT_EQ(r.at("s").as_string(), std::string("a\xC3\xA9\xF0\x9F\x98\x80\0z", 9));
    EXPECT_EQ(r.at("i").as_double(), -12.0);
    // 2^64 - 1 is not a double; the parsed number and the literal both round to 2^64.
    EXPECT_EQ(r.at("u").as_double(), 18446744073709551615.0);
    EXPECT_EQ(r.at("l").as_double(), -9223372036854775808.0);
    EXPECT_EQ(r.at("d").as_double(), 1500.0);
    for (const char* n : {"i", "u", "l", "d"})
        EXPECT_EQ(r.at(n).type(), NODE_NUMBER) << n;
    EXPECT_EQ(r.at("t").type(), NODE_BOOL);
    EXPECT_FALSE(r.at("f").as_bool());
    EXPECT_EQ(r.at("n").type(), NODE_NULL);
    EXPECT_EQ(r.at("o").type(), NODE_OBJECT);
    EXPECT_EQ(r.at("a").type(), NODE_ARRAY);
    EXPECT_EQ(libjson::parse("[[1],{\"k\":2}]").at(1).at("k").as_int(), 2);
    EXPECT_EQ(libjson::parse("[{\"k\":2}]").at(0).name(), ""); // array elements are unnamed
    // The root may be a bare string or number, not just an object or array.
    EXPECT_EQ(libjson::parse("\"top\"").as_string(), "top");
    EXPECT_EQ(libjson::parse("-0.5").as_double(), -0.5);
}

TEST(JsonParse, ByteOrderMark)
{
    // One leading byte order mark is skipped and leaves no trace in the result.
    const JSONNode r = libjson::parse("\xEF\xBB\xBF{}");
    EXPECT_EQ(r.type(), NODE_OBJECT);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(libjson::parse("\xEF\xBB\xBF [1]").write(), "[1]");
    // Just the first mark is skipped; the second is ordinary content and cannot start a value.
    EXPECT_EQ(parseError("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "libjson::parse: Invalid value.");
}

// The bits of a double, so that -0.0 and 0.0 differ.
std::uint64_t bits(double d)
{
    std::uint64_t b;
    // Copying the bytes is the defined way to see the representation; == on doubles would call
    // -0.0 and 0.0 equal.
    std::memcpy(&b, &d, sizeof b);
    return b;
}

TEST(JsonParse, NumbersAreReadCorrectlyRounded)
{
    // Each value's shortest exact text ("%.17g") must give back the very
    // same double.
    const double values[] = {
        474561234567.50116,
        1e100,
        1e300,
        DBL_MAX,
        -DBL_MAX,
        DBL_MIN,
        2.2250738585072009e-308, // largest denormal
        4.9406564584124654e-324, // smallest denormal
        -1e-310,
        0.1,
        1.0 / 3.0,
        0.30000000000000004,
        9007199254740994.0, // 2^53 + 2
        1e22,
        1e23,
        123456789012345678.0,
        -2.5e-5,
        3.14159265358979,
    };
    for (const double v : values) {
        // 17 digits with sign, point and a three-digit exponent stay well below 40 characters.
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", v);
        SCOPED_TRACE(text);
        EXPECT_EQ(bits(libjson::parse(text).as_double()), bits(v));
        // Reads the number inside an array too, where it is followed by a bracket and not by the
        // end of the text.
        EXPECT_EQ(bits(libjson::parse(std::string("[") + text + "]").at(0).as_double()), bits(v));
    }
}

TEST(JsonParse, NumberTextEdgeCases)
{
    // This is 1e-401, far below the smallest denormal, written without an exponent.
    const std::string tinyFraction = "0." + std::string(400, '0') + "1";
    const std::string longInteger = "1" + std::string(40, '0');
    const std::string zeros400(400, '0');
    // Halfway cases go to the even neighbour: 9007199254740993 is 2^53 + 1 and becomes 2^53. The
    // smallest denormal is about 4.94e-324, so 2.4e-324 is under half of it and gives zero, while
    // 2.5e-324 is over half and rounds up. Digits and exponent must be weighed together: 25 with
    // 400 zeros and e-391 is 25e9, though the digits alone exceed a double.
    const struct {
        std::string text;
        double value;
    } cases[] = {
        // A zero significand is zero whatever the exponent (a full-precision
        // reader once read 0e308 as 1.95e289).
        {"0e308", 0.0},
        {"-0e308", -0.0},
        {"0.000E+308", 0.0},
        {"0e-400", 0.0},
        // ... also past the reader's own exponent limit (once "Number too big").
        {"0e309", 0.0},
        {"-0E+999999999", -0.0},
        {"0.00e99999999999999999999", 0.0},
        {"[0e400]", 0.0},
        {"-0", -0.0},
        {"-0.0", -0.0},
        // Below the smallest denormal: zero of the number's sign.
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"2.4e-324", 0.0},
        {"2.5e-324", 4.9406564584124654e-324},
        {"0.001e-322", 0.0},
        {tinyFraction, 0.0},
        // Ties and long texts round to nearest even, not by accumulation.
        {"9007199254740993", 9007199254740992.0},
        {"1.7976931348623158e308", DBL_MAX},
        {"18446744073709551615", 18446744073709551616.0},
        {longInteger, 1e40},
        {"1E+2", 100.0},
        {"123.456e-2", 1.23456},
        // More than 308 integer digits, brought back by the exponent.
        {"1" + zeros400 + "e-400", 1.0},
        {"-25" + zeros400 + ".5e-391", -2.5e10},
        {"1" + zeros400 + "e-800", 0.0},
        {"0." + zeros400 + "1e+700", 1e299},
    };
    for (const auto& c : cases) {
        // Some rows have over 400 characters, so the trace shows only their start.
        SCOPED_TRACE(c.text.substr(0, 40));
        const JSONNode n = libjson::parse(c.text);
        // One row wraps its number in an array, so its element is compared. The bits are needed
        // because half of the zero rows differ from the others only in sign.
        EXPECT_EQ(bits(n.type() == NODE_ARRAY ? n.at(0).as_double() : n.as_double()), bits(c.value));
    }
}

TEST(JsonParse, NumbersTheReaderRefusesLeaveStringsAndOtherNumbersAlone)
{
    // The text 0e999 stands here as a name, after an escaped quote within a string, and as a
    // number. Special treatment of such numbers must touch the last alone; a search that misjudged
    // the escaped quote would alter the string.
    const JSONNode r = libjson::parse("{\"0e999\":[0e999,\"a\\\"0e999\",1.5e-3,-0e+400,12E2,\"1e999\"]}");
    EXPECT_EQ(r.write(), "{\"0e999\":[0,\"a\\\"0e999\",0.0015,0,1200,\"1e999\"]}");
    // The writer shows -0.0 as 0, so the sign can be checked only on the value itself.
    EXPECT_EQ(bits(r.at(0).at(3).as_double()), bits(-0.0));
}

TEST(JsonParse, ErrorTable)
{
    // The strings with an explicit length contain a NUL, which counts as content after the root
    // and not as the end of the text. A zero with a huge exponent is accepted, but must not hide a
    // later fault: "[0e999,x]" still fails on the x. In the row with 400 zeros and e-91 the value
    // is 1e309, just past the range of a double.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "The document is empty."},
        {" \n\t", "The document is empty."},
        {"\xEF\xBB\xBF", "The document is empty."},
        {"[1] x", "The document root must not be followed by other values."},
        {"[1][2]", "The document root must not be followed by other values."},
        {std::string("[1]\0x", 5), "The document root must not be followed by other values."},
        {std::string("[1]\0", 4), "The document root must not be followed by other values."},
        {"[1,]", "Invalid value."},
        {"{\"a\":1,}", "Missing a name for object member."},
        {"{\"a\" 1}", "Missing a colon after a name of object member."},
        {"{\"a\":1 \"b\":2}", "Missing a comma or '}' after an object member."},
        {"[1 2]", "Missing a comma or ']' after an array element."},
        {"[1", "Missing a comma or ']' after an array element."},
        {"\"abc", "Missing a closing quotation mark in string."},
        {"\"\\x\"", "Invalid escape character in string."},
        {"\"\\u12G4\"", "Incorrect hex digit after \\u escape in string."},
        {"\"\\uD800\"", "The surrogate pair in string is invalid."},
        {"1e400", "Number too big to be stored in double."},
        // Within the reader's exponent limit, beyond the largest double: an
        // error too, not an infinity that the writers could only write as null.
        {"1.8e308", "Number too big to be stored in double."},
        {"[-1.7976931348623159e308]", "Number too big to be stored in double."},
        {"{\"a\":1000e306}", "Number too big to be stored in double."},
        {"[0e999,1e400]", "Number too big to be stored in double."},
        {"[1" + std::string(400, '0') + "e-91]", "Number too big to be stored in double."},
        {"[0e999,x]", "Invalid value."},
        {"[0e999.5]", "Missing a comma or ']' after an array element."},
        {"1.", "Miss fraction part in number."},
        {"1e", "Miss exponent in number."},
        {"NaN", "Invalid value."},
        {"Infinity", "Invalid value."},
        {"/*c*/1", "Invalid value."},
        {"'a'", "Invalid value."},
        {"tru", "Invalid value."},
    };
    // The full message is compared, including the prefix that parse puts before the reason.
    for (const auto& c : cases)
        EXPECT_EQ(parseError(c.text), std::string("libjson::parse: ") + c.message) << c.text;
}

TEST(JsonParse, InvalidUtf8BytesAreKeptAndWrittenBytewise)
{
    // Three kinds of broken UTF-8: a byte that never occurs in it, a lead byte without its
    // continuation, and a continuation byte alone. The parser must neither reject nor replace
    // them.
    const JSONNode r = libjson::parse("[\"\xFF\xC3(\x80\"]");
    EXPECT_EQ(r.at(0).as_string(), "\xFF\xC3(\x80");
    EXPECT_EQ(r.write(), R"(["\u00FF\u00C3(\u0080"])");
}

TEST(JsonParse, ManyThreadsAndParsesAfterErrors)
{
    // Each thread keeps its own parser scratch between calls; a parse that
    // fails half way must leave nothing behind for the next one.
    const std::string good = R"({"a":[1,2.5,"x",{"b":null}],"c":{"d":true}})";
    // Ends in the middle of "true" with two objects open, so the parse stops after many values
    // have already been collected.
    const std::string broken = R"({"a":[1,2.5,"x",{"b":null}],"c":{"d":tru)";
    // Each thread writes to its own element and the vector is never resized, so no lock is needed.
    std::vector<std::string> failures(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            // The array has 100 copies in the first thread and 400 in the last, so the threads
            // need different amounts of scratch at the same time.
            std::string wide = "[";
            for (std::size_t i = 0; i < 100 * (t + 1); ++i)
                wide += (i ? "," : "") + good;
            wide += "]";
            for (int i = 0; i < 50; ++i) {
                // The order matters: the failing parse comes first, so leftovers from it would
                // spoil the good one right after. The wide text then makes the scratch grow before
                // the next round.
                if (!parseError(broken).empty() && libjson::parse(good).write() == good &&
                    libjson::parse(wide).size() == 100 * (t + 1))
                    continue;
                // The thread records the first failing round and stops; the main thread does the
                // test assertions.
                failures[t] = "iteration " + std::to_string(i);
                return;
            }
        });
    }
    // The results may be read only after all threads have ended.
    for (std::thread& th : threads)
        th.join();
    for (const std::string& f : failures)
        EXPECT_EQ(f, "");
}

// --- Hostile nesting -----------------------------------------------------------

std::string nested(unsigned int depth, bool closed)
{
    // With closed false the brackets stay open, so such a text is also malformed, not just deep.
    std::string s(depth, '[');
    if (closed)
        s.append(depth, ']');
    return s;
}

// Built from MAX_DEPTH, so the expected text follows when the limit changes.
const std::string kTooDeep = "libjson::parse: Arrays and objects nested deeper than " +
                             std::to_string(libjson::MAX_DEPTH) + " levels.";

TEST(JsonHostile, DeepNestingIsRefusedWithoutCrashing)
{
    // The unclosed text must report the depth and not a missing bracket, which shows that the
    // limit takes effect on the way down, before the end is reached.
    EXPECT_EQ(parseError(nested(100000, false)), kTooDeep);
    EXPECT_EQ(parseError(nested(100000, true)), kTooDeep);
    // Objects nest through their members, so the limit has to count them as it counts arrays.
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    EXPECT_EQ(parseError(objects), kTooDeep);
    // One level above the limit is the smallest depth that must fail; the next test takes the
    // limit itself.
    EXPECT_EQ(parseError(nested(libjson::MAX_DEPTH + 1, true)), kTooDeep);
}

TEST(JsonHostile, DeepestAcceptedTreeWritesCopiesAndRoundTrips)
{
    // At this depth parsing, writing and copying all have to work, so no step may support fewer
    // levels than the parser accepts.
    const std::string text = nested(libjson::MAX_DEPTH, true);
    const JSONNode r = libjson::parse(text);
    EXPECT_EQ(r.write(), text);
    const JSONNode copy = r;
    const std::string formatted = copy.write_formatted();
    // The added tabs and newlines must not count as content: parsed again, the tree writes the
    // compact text.
    EXPECT_EQ(libjson::parse(formatted).write(), text);
    // The innermost empty array closes the deepest line at MAX_DEPTH - 1 tabs.
    EXPECT_NE(formatted.find(std::string(libjson::MAX_DEPTH - 1, '\t') + "[]"), std::string::npos);
}

// --- Writers and round trips ----------------------------------------------------

TEST(JsonWriter, FormattedShapes)
{
    // Empty containers stay on one line, at the root as well as inside another container.
    EXPECT_EQ(JSONNode().write_formatted(), "{}");
    EXPECT_EQ(JSONNode(NODE_ARRAY).write_formatted(), "[]");
    EXPECT_EQ(libjson::parse(R"({"e":[],"o":{}})").write_formatted(), "{\n\t\"e\" : [],\n\t\"o\" : {}\n}");
    EXPECT_EQ(libjson::parse("[[1,2]]").write_formatted(), "[\n\t[\n\t\t1,\n\t\t2\n\t]\n]");
}

TEST(JsonWriter, ObjectMembersAlwaysNamedArrayElementsNever)
{
    JSONNode o;
    o.push_back(JSONNode("a", 1));
    o.push_back(JSONNode("", 2)); // an empty name is a name all the same
    JSONNode arr(NODE_ARRAY);
    // The name is given after construction and must be used once the array becomes a member of an
    // object.
    arr.set_name("arr");
    arr.push_back(JSONNode("ignored", "x")); // names of array elements are not written
    o.push_back(arr);
    EXPECT_EQ(o.write(), R"({"a":1,"":2,"arr":["x"]})");
    EXPECT_EQ(o.write_formatted(), "{\n\t\"a\" : 1,\n\t\"\" : 2,\n\t\"arr\" : [\n\t\t\"x\"\n\t]\n}");
}

TEST(JsonWriter, EmptyNamesRoundTrip)
{
    // Empty names on three levels, with an array in between whose element has no name at all.
    // Leaving out empty names would turn the objects into invalid JSON.
    const std::string text = R"({"":1,"":{"":[{"":null}]}})";
    const JSONNode r = libjson::parse(text);
    EXPECT_EQ(r.write(), text);
    EXPECT_EQ(libjson::parse(r.write_formatted()).write(), text);
}

TEST(JsonWriter, NumbersWhoseTextIsExactComeBackBitForBit)
{
    // The number text has six decimals at most: values that it shows
    // exactly must come back as the same double.
    const double values[] = {474561234567.50116,     1e100, 1e300, DBL_MAX, -DBL_MAX, 9007199254740994.0,
                             18446744073709551616.0, 1e23,  0.1,   -2.5,    123.456,  0.000001};
    for (const double v : values) {
        JSONNode a(NODE_ARRAY);
        a.push_back(num(v));
        const std::string text = a.write();
        SCOPED_TRACE(text.substr(0, 40));
        // Compared by bits, so even an error in the last binary digit fails.
        EXPECT_EQ(bits(libjson::parse(text).at(0).as_double()), bits(v));
        EXPECT_EQ(bits(libjson::parse(a.write_formatted()).at(0).as_double()), bits(v));
    }
}

TEST(JsonWriter, RoundTripsThroughBothWriters)
{
    JSONNode root;
    root.push_back(JSONNode("name", "tab\there \"q\" \\ /"));
    root.push_back(JSONNode("int", -42));
    root.push_back(JSONNode("frac", 0.125));
    root.push_back(JSONNode("big", 1e20));
    root.push_back(JSONNode("on", true));
    // A node built from a type code has no name yet; the next line names it through its index, 5,
    // as the sixth child.
    root.push_back(JSONNode(NODE_NULL));
    root.at(5).set_name("nil");
    JSONNode list(NODE_ARRAY);
    list.set_name("list");
    for (int i = 0; i < 3; ++i) {
        // Each item is an object with a number and an empty array, so the list mixes nesting with
        // empty containers.
        JSONNode item;
        item.push_back(JSONNode("i", i));
        JSONNode sub(NODE_ARRAY);
        sub.set_name("sub");
        item.push_back(sub);
        list.push_back(item);
    }
    // Moves the list in, as it is not used again.
    root.push_back(std::move(list));

    // This text is the reference for the three trips below: compact to compact, formatted to
    // compact, and compact to formatted. The input has values that both writers show exactly, such
    // as 0.125, since a number with more than six decimals would come back changed.
    const std::string compact = root.write();
    EXPECT_EQ(compact,
              R"({"name":"tab\there \"q\" \\ \/","int":-42,"frac":0.125,"big":100000000000000000000,)"
              R"("on":true,"nil":null,"list":[{"i":0,"sub":[]},{"i":1,"sub":[]},{"i":2,"sub":[]}]})");
    EXPECT_EQ(libjson::parse(compact).write(), compact);
    EXPECT_EQ(libjson::parse(root.write_formatted()).write(), compact);
    EXPECT_EQ(libjson::parse(compact).write_formatted(), root.write_formatted());
}

} // namespace
