// The JSON parameter form: receive rules, writing, the parameter cache.
#include "websocket_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tr_testing/stderr_capture.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "value_recorder.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator bypasses glibc's statistics; it keeps its own.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace tr_websocket::detail {
namespace {

using namespace std::string_literals;
using test::ValueRecorder;

// --- Receive rules -------------------------------------------------------------

struct ReceiveCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char* label;
    // A std::string and not a C string, since some cases carry NUL bytes that must reach the
    // parser.
    std::string text;
    // The recorder's texts in order of emission; empty when nothing may be emitted.
    std::vector<std::string> emitted;
    // True when the message as a whole is refused. A well-formed message whose parameters do not
    // fit is no such case: those are skipped without a log line, so emitted is empty and this is
    // false.
    bool logged;
};

// Builds a message whose deepest point lies at depth + 2 levels: the root object, the parameter's
// object and then the arrays. nested(kMaxJsonDepth - 2) therefore reaches the limit exactly and
// passes, while nested(kMaxJsonDepth) is two levels over. The value is an array, so even the
// accepted text emits nothing.
std::string nested(std::size_t depth)
{
    return R"({"k":{"value":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"type":"int"}})";
}

// Wraps a value object as the sole parameter of a message, which is why so many expected texts
// carry the name "reboot".
std::string one(const std::string& valueObject)
{
    return R"({"reboot":)" + valueObject + "}";
}

// The accepted cases show how value and type interact. A boolean is emitted whatever the type
// says, even if it is absent, but numbers and strings need the exact type word. An int or uint
// must be written as an integer in range, so 1.0 and 1e2 are skipped. Numbers are judged by their
// value, not their length: a 1 with 400 zeros and e-398 is 100. In the refused cases an error
// anywhere drops the whole message: {"a":{"value":true}} x emits nothing, although "a" was
// complete before the error.
const ReceiveCase kReceiveCases[] = {
    {"int", one(R"({"type":"int","value":5})"), {"int:reboot=5"}, false},
    {"uint", one(R"({"type":"uint","value":5})"), {"uint:reboot=5"}, false},
    {"float_int_value", one(R"({"type":"float","value":5})"), {"double:reboot=5"}, false},
    {"double_int_value", one(R"({"type":"double","value":5})"), {"double:reboot=5"}, false},
    {"double_exact",
     one(R"({"value":0.10000000149011612,"type":"double"})"),
     {"double:reboot=0.10000000149011612"},
     false},
    {"double_huge_integer",
     one(R"({"value":18446744073709551616,"type":"double"})"),
     {"double:reboot=1.8446744073709552e+19"},
     false},
    // Numbers are read exactly, and a zero significand is zero whatever its
    // exponent.
    {"double_zero_significand", one(R"({"value":0E55,"type":"double"})"), {"double:reboot=0"}, false},
    {"double_negative_zero_e308", one(R"({"value":-0e308,"type":"double"})"), {"double:reboot=-0"}, false},
    {"double_full_precision",
     one(R"({"value":474561234567.50116,"type":"double"})"),
     {"double:reboot=474561234567.50116"},
     false},
    {"double_max",
     one(R"({"value":1.7976931348623157e308,"type":"double"})"),
     {"double:reboot=1.7976931348623157e+308"},
     false},
    {"double_underflow", one(R"({"value":1e-400,"type":"double"})"), {"double:reboot=0"}, false},
    // Past the reader's own limits (once refused as too big), strings alone.
    {"double_zero_huge_exponent",
     R"({"a":{"value":"0e999","type":"string"},"b":{"value":0e999999999,"type":"float"},"c":{"value":-0E+400,"type":"double"}})",
     {"string:a=0e999", "double:b=0", "double:c=-0"},
     false},
    {"double_long_integer_negative_exponent",
     one(R"({"value":1)" + std::string(400, '0') + R"(e-398,"type":"double"})"),
     {"double:reboot=100"},
     false},
    {"int_min", one(R"({"value":-2147483648,"type":"int"})"), {"int:reboot=-2147483648"}, false},
    {"int_too_big", one(R"({"value":2147483648,"type":"int"})"), {}, false},
    {"int_from_float_text", one(R"({"value":1.0,"type":"int"})"), {}, false},
    {"int_from_exponent", one(R"({"value":1e2,"type":"int"})"), {}, false},
    {"uint_max", one(R"({"value":4294967295,"type":"uint"})"), {"uint:reboot=4294967295"}, false},
    {"uint_too_big", one(R"({"value":4294967296,"type":"uint"})"), {}, false},
    {"uint_negative", one(R"({"value":-1,"type":"uint"})"), {}, false},
    {"bool", one(R"({"value":true,"type":"bool"})"), {"bool:reboot=true"}, false},
    {"bool_from_number", one(R"({"value":1,"type":"bool"})"), {}, false},
    {"bool_under_int", one(R"({"value":true,"type":"int"})"), {"bool:reboot=true"}, false},
    {"bool_without_type", one(R"({"value":false})"), {"bool:reboot=false"}, false},
    {"bool_type_not_string", one(R"({"value":true,"type":5})"), {"bool:reboot=true"}, false},
    {"bool_unknown_type", one(R"({"value":false,"type":"Bool"})"), {"bool:reboot=false"}, false},
    {"type_words_exact", one(R"({"value":5,"type":"Int"})"), {}, false},
    {"string", one(R"({"value":"a\"b\\c\u00e9","type":"string"})"), {"string:reboot=a\"b\\c\xC3\xA9"}, false},
    {"string_with_nul", one(R"({"value":"a\u0000b","type":"string"})"), {"string:reboot=a\0b"s}, false},
    {"string_under_double", one(R"({"value":"5","type":"double"})"), {}, false},
    {"number_under_string", one(R"({"value":5,"type":"string"})"), {}, false},
    {"null_value", one(R"({"value":null,"type":"float"})"), {}, false},
    {"not_an_object", R"({"reboot":5})", {}, false},
    {"no_value", one(R"({"type":"int"})"), {}, false},
    {"extra_members", one(R"({"unit":"V","type":"int","x":[1,{"y":2}],"value":3})"), {"int:reboot=3"}, false},
    {"first_duplicate_member", one(R"({"value":1,"value":2,"type":"int"})"), {"int:reboot=1"}, false},
    {"members_in_order",
     R"({"a":{"value":1,"type":"int"},"b":7,"c":{"value":true,"type":"bool"},"d":{"value":"x","type":"string"}})",
     {"int:a=1", "bool:c=true", "string:d=x"},
     false},
    {"duplicate_names",
     R"({"a":{"value":1,"type":"int"},"a":{"value":2,"type":"uint"}})",
     {"int:a=1", "uint:a=2"},
     false},
    {"unicode_name", R"({"\u6e29\u5ea6":{"value":true}})", {"bool:\xE6\xB8\xA9\xE5\xBA\xA6=true"}, false},
    {"empty_name", R"({"":{"value":true}})", {"bool:=true"}, false},
    {"empty_object", "{}", {}, false},
    {"white_space_around", " \t\r\n{\"a\":{\"value\":true}} \n", {"bool:a=true"}, false},
    {"byte_order_mark", "\xEF\xBB\xBF{\"a\":{\"value\":true}}", {"bool:a=true"}, false},
    {"byte_order_mark_then_white_space", "\xEF\xBB\xBF \n{\"a\":{\"value\":true}}", {"bool:a=true"}, false},
    {"deep_but_allowed", nested(kMaxJsonDepth - 2), {}, false},
    // Refused with the log line, nothing emitted.
    {"array_root", R"([{"a":{"value":true}}])", {}, true},
    {"string_root", R"("a")", {}, true},
    {"empty_text", "", {}, true},
    {"only_white_space", "  ", {}, true},
    {"trailing_comma", R"({"a":{"value":true},})", {}, true},
    {"text_after_root", R"({"a":{"value":true}} x)", {}, true},
    {"two_roots", R"({"a":{"value":true}}{})", {}, true},
    {"nul_after_root", "{\"a\":{\"value\":true}}\0x"s, {}, true},
    {"comment", R"({"a":{"value":true}} // c)", {}, true},
    {"single_quotes", R"({'a':{'value':true}})", {}, true},
    {"nan_literal", one(R"({"value":NaN,"type":"float"})"), {}, true},
    {"number_out_of_range", one(R"({"value":1e400,"type":"double"})"), {}, true},
    {"number_out_of_range_after_zero", R"({"a":{"value":0e999},"b":{"value":1e400}})", {}, true},
    {"leading_zero", one(R"({"value":05,"type":"int"})"), {}, true},
    {"unterminated", R"({"a":{"value":true})", {}, true},
    {"raw_control_character", "{\"a\":{\"value\":\"x\ty\",\"type\":\"string\"}}", {}, true},
    {"invalid_utf8", "{\"a\":{\"value\":\"\xC3\x28\",\"type\":\"string\"}}", {}, true},
    {"lone_surrogate", one(R"({"value":"\ud800","type":"string"})"), {}, true},
    {"too_deep", nested(kMaxJsonDepth), {}, true},
    {"hostile_depth", std::string(1000000, '['), {}, true},
    // One complete byte-order mark only; stray or partial ones are refused.
    {"stray_mark_byte_ef", "\xEF{\"a\":{\"value\":true}}", {}, true},
    {"partial_mark_bb_bf", "\xBB\xBF{\"a\":{\"value\":true}}", {}, true},
    {"partial_mark_ef_bb", "\xEF\xBB{\"a\":{\"value\":true}}", {}, true},
    {"lone_mark_byte_bf", "\xBF{\"a\":{\"value\":true}}", {}, true},
    {"doubled_mark", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":{\"value\":true}}", {}, true},
    {"mark_after_white_space", " \xEF\xBB\xBF{\"a\":{\"value\":true}}", {}, true},
    {"only_a_mark", "\xEF\xBB\xBF", {}, true},
};

// Adds no state of its own, so each case builds fresh signals and a fresh recorder in the test
// body.
class WsReceiveRules : public testing::TestWithParam<ReceiveCase> {};

TEST_P(WsReceiveRules, EmitsInOrderOrLogsOnce)
{
    const ReceiveCase& c = GetParam();
    ValueSignals signals;
    ValueRecorder recorder(signals);
    tr_testing::StderrCapture stderrCapture;
    // Emits and logs before it returns, so the results are read directly below without waiting,
    // unlike in the tests over a connection.
    dispatchMessage(c.text, signals);
    const std::string log = stderrCapture.stop();

    EXPECT_EQ(recorder.values(), c.emitted);
    if (c.logged) {
        // The pattern has to match the whole log, and its wildcards exclude newlines, so a second
        // line or any stray output fails the case.
        EXPECT_THAT(log, ::testing::MatchesRegex("\\[E\\] \\{websocket_json\\.cpp:[^\n]*\\}\\([0-9]+\\) "
                                                 "Error parse json: [^\n]*\n"));
    } else {
        // Parameters skipped for a wrong type or range must leave no trace in the log either.
        EXPECT_EQ(log, "");
    }
}

INSTANTIATE_TEST_SUITE_P(WsMessages, WsReceiveRules, testing::ValuesIn(kReceiveCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(WsReceiveLog, QuotesTheTextOnOneLineCutTo1023Bytes)
{
    ValueSignals signals;
    tr_testing::StderrCapture stderrCapture;
    // The newline and the escape character must come out as \x0A and \x1B; written raw, the
    // newline would let received text pose as a log line of its own.
    dispatchMessage("[1]\n[E] forged\x1b", signals);
    dispatchMessage("[" + std::string(5000, '1'), signals);
    const std::string log = stderrCapture.stop();

    const auto firstEnd = log.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    // Both positions count from the start of the log, so the offset found there is valid in the
    // first line too. If the prefix were missing, substr would throw instead of returning a text
    // to compare.
    EXPECT_EQ(log.substr(0, firstEnd).substr(log.find("Error parse json: ")),
              "Error parse json: [1]\\x0A[E] forged\\x1B");
    const std::string second = log.substr(firstEnd + 1);
    const auto message = second.find("Error parse json: [111");
    ASSERT_NE(message, std::string::npos);
    // The limit covers the prefix as well: "Error parse json: " takes 18 of the 1023 bytes, which
    // leaves 1005 for the quoted text, the bracket and 1004 digits.
    EXPECT_EQ(second.size() - message, 1023u + 1u); // the message plus the newline
}

// --- Writing --------------------------------------------------------------------

std::string written(float value)
{
    MessageBuffer out;
    writeParameter(out, "f", value);
    return out.GetString();
}

struct FloatCase {
    float value;
    const char* text; // nullptr: any text that reads back exactly
};

const FloatCase kFloatCases[] = {
    {0.1f, "0.10000000149011612"},
    {3.0f, "3.0"},
    {-0.0f, "-0.0"},
    {-2.5f, "-2.5"},
    {16777216.0f, "16777216.0"},
    {1e20f, "100000002004087734272.0"},
    {FLT_MAX, "3.4028234663852886e+38"},
    {FLT_MIN, nullptr},
    {std::numeric_limits<float>::denorm_min(), nullptr},
    {0.3f, nullptr},
    {123456.789f, nullptr},
    {-1e-10f, nullptr},
};

class WsFloatWriting : public testing::TestWithParam<FloatCase> {};

TEST_P(WsFloatWriting, ShortestTextThatReadsBackTheSameDouble)
{
    const FloatCase& c = GetParam();
    const std::string message = written(c.value);
    const std::string prefix = R"({"f":{"value":)";
    const std::string suffix = R"(,"type":"float"}})";
    // Asserted, not just expected, because the number is cut out by these lengths and would be
    // meaningless if the frame around it differed.
    ASSERT_EQ(message.substr(0, prefix.size()), prefix);
    ASSERT_EQ(message.substr(message.size() - suffix.size()), suffix);
    // For 3.0f the message has 34 characters; less 14 for the prefix and 17 for the suffix, 3 are
    // left: "3.0".
    const std::string number = message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());

    if (c.text) {
        EXPECT_EQ(number, c.text);
    }
    const double back = std::strtod(number.c_str(), nullptr);
    EXPECT_EQ(back, static_cast<double>(c.value));
    // Needed beside the comparison above because -0.0 equals 0.0, so a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value));
    // Shortest: no longer than printf's %g at the least precision that reads
    // back (the ".0" kept for integral values aside).
    const double exact = static_cast<double>(c.value);
    char oracle[64] = "";
    // 17 significant digits are enough to restore any double, so the loop finds a match by then at
    // the latest. For -2.5 one digit gives "-2", which reads back differently, and two give
    // "-2.5".
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(oracle, sizeof oracle, "%.*g", precision, exact);
        if (std::strtod(oracle, nullptr) == exact) {
            break;
        }
    }
    std::string digits = number;
    // Brings both texts to the same form: "3.0" is cut to "3", which is what %g prints.
    if (digits.size() > 2 && digits.compare(digits.size() - 2, 2, ".0") == 0) {
        digits.resize(digits.size() - 2);
    }
    // Not a test for equality, because plain notation can be shorter than %g: 1e20f takes 21
    // characters here, and %g needs 22 with its exponent.
    EXPECT_LE(digits.size(), std::string(oracle).size()) << oracle;
}

INSTANTIATE_TEST_SUITE_P(WsFloats, WsFloatWriting, testing::ValuesIn(kFloatCases));

TEST(WsWriting, NonFiniteFloatsAreSentAsNullWhichReceiversIgnore)
{
    for (float value : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity()}) {
        const std::string message = written(value);
        EXPECT_EQ(message, R"({"f":{"value":null,"type":"float"}})");
        ValueSignals signals;
        ValueRecorder recorder(signals);
        tr_testing::StderrCapture stderrCapture;
        // Feeds the written message back to the receiver, which must skip the null without a log
        // line or an emission.
        dispatchMessage(message, signals);
        EXPECT_EQ(stderrCapture.stop(), "");
        EXPECT_TRUE(recorder.values().empty());
    }
}

TEST(WsWriting, EveryTypeCompactValueFirst)
{
    // The generic parameter keeps the argument's own type, so each call picks the writeParameter
    // that matches it and with it the type word in the message.
    const auto message = [](auto value) {
        MessageBuffer out;
        writeParameter(out, "n", value);
        return std::string(out.GetString(), out.GetSize());
    };
    EXPECT_EQ(message(true), R"({"n":{"value":true,"type":"bool"}})");
    EXPECT_EQ(message(INT_MIN), R"({"n":{"value":-2147483648,"type":"int"}})");
    EXPECT_EQ(message(UINT_MAX), R"({"n":{"value":4294967295,"type":"uint"}})");
    EXPECT_EQ(message(std::string_view("x")), R"({"n":{"value":"x","type":"string"}})");

    MessageBuffer out;
    // Quotes, backslashes and control characters are escaped in names and values alike, while the
    // slash, 0x7F and UTF-8 bytes pass through unchanged. The s suffix makes the literal include
    // its NUL, and the temporary string it creates lives until the call ends, so the view stays
    // valid.
    writeParameter(out, "q\"b\\s\n\x01", std::string_view("\xC3\xA9/\x7F\0z"s));
    EXPECT_EQ(std::string(out.GetString(), out.GetSize()),
              "{\"q\\\"b\\\\s\\n\\u0001\":{\"value\":\"\xC3\xA9/\x7F\\u0000z\",\"type\":\"string\"}}");
}

TEST(WsWriting, WhatIsWrittenIsReceivedAsSent)
{
    ValueSignals signals;
    ValueRecorder recorder(signals);
    // Every value uses the same name and the same recorder, so the kind in each recorded text
    // tells which signal delivered it.
    const auto roundTrip = [&](auto value) {
        MessageBuffer out;
        writeParameter(out, "p", value);
        dispatchMessage(std::string_view(out.GetString(), out.GetSize()), signals);
    };
    roundTrip(false);
    roundTrip(INT_MIN);
    roundTrip(UINT_MAX);
    // The one type that does not come back as itself: a float is received as a double, with
    // exactly the value it was widened to.
    roundTrip(0.1f);
    roundTrip(std::string_view("line\nbreak \"q\" \xE2\x82\xAC"));
    EXPECT_EQ(recorder.values(),
              (std::vector<std::string>{"bool:p=false", "int:p=-2147483648", "uint:p=4294967295",
                                        "double:p=0.10000000149011612",
                                        "string:p=line\nbreak \"q\" \xE2\x82\xAC"}));
}

// --- Parameter cache --------------------------------------------------------------

std::string cached(const ParameterCache& cache)
{
    // Takes the text with its size and not as a C string, so that an embedded NUL would not cut
    // the comparison short.
    MessageBuffer out;
    cache.write(out);
    return std::string(out.GetString(), out.GetSize());
}

TEST(WsParameterCache, KeepsFirstInsertionOrderAndReplacesInPlace)
{
    ParameterCache cache;
    EXPECT_EQ(cached(cache), "{}");
    cache.put("install", 1);
    cache.put("download_done", true);
    cache.put("install", 2);
    EXPECT_EQ(cached(cache),
              R"({"install":{"value":2,"type":"int"},"download_done":{"value":true,"type":"bool"}})");
    // A replacement may change the type.
    cache.put("install", std::string_view("done"));
    EXPECT_EQ(cached(cache),
              R"({"install":{"value":"done","type":"string"},"download_done":{"value":true,"type":"bool"}})");
    EXPECT_EQ(cached(cache), cached(cache)); // writing leaves it as it is
    // Clearing forgets the positions as well as the values: the names put next are written in
    // their new order, "download_done" first.
    cache.clear();
    EXPECT_EQ(cached(cache), "{}");
    cache.put("download_done", 7u);
    cache.put("install", 0.5f);
    EXPECT_EQ(cached(cache),
              R"({"download_done":{"value":7,"type":"uint"},"install":{"value":0.5,"type":"float"}})");
}

TEST(WsParameterCache, NamesAreComparedByteForByte)
{
    ParameterCache cache;
    cache.put("a", 1);
    // The explicit length of 3 keeps the bytes after the NUL. As a C string the name would be "a"
    // and would replace the first entry.
    cache.put(std::string_view("a\0b", 3), 2);
    cache.put("A", 3);
    cache.put(std::string_view("a\0b", 3), 4);
    // Four puts leave three entries, since the last one replaces the second in place; "a" and "A"
    // stay apart because case counts.
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(
        cached(cache),
        R"({"a":{"value":1,"type":"int"},"a\u0000b":{"value":4,"type":"int"},"A":{"value":3,"type":"int"}})");
}

std::size_t allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // glibc counts blocks from its heap and blocks mapped directly from the system separately, so
    // both are added; otherwise a large buffer would be missed.
    return info.uordblks + info.hblkhd;
#endif
}

TEST(WsParameterCache, MemoryStaysBoundedOverRepeatedReplacements)
{
    constexpr int kNames = 100;
    // Any allocation kept per replacement (16 bytes at least) passes the
    // bound below many times over.
    constexpr int kReplacements = 200000;
    // The names and the text are built before the first measurement, so their own memory does not
    // count as growth of the cache.
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) {
        names.push_back("PTCC_PARAMETER_" + std::to_string(i));
    }
    const std::string text(48, 't');
    const auto put = [&](ParameterCache& cache, int i) {
        const std::string& name = names[static_cast<std::size_t>(i % kNames)];
        // As 100 is a multiple of 5, a name keeps its type: name 7 gets i = 7, 107, 207 and so on,
        // all unsigned. The strings do change length: name 4 gets 44 characters at i = 4 and 40 at
        // i = 104.
        switch (i % 5) {
        case 0: cache.put(name, static_cast<float>(i) * 0.25f); break;
        case 1: cache.put(name, i); break;
        case 2: cache.put(name, static_cast<unsigned>(i)); break;
        case 3: cache.put(name, (i & 8) != 0); break;
        default: cache.put(name, std::string_view(text).substr(static_cast<std::size_t>(i % 48))); break;
        }
    };

    ParameterCache cache;
    // Puts each name twice before measuring, so that the cache has reached its working size and
    // first-time growth is not taken for a leak.
    for (int i = 0; i < 2 * kNames; ++i) {
        put(cache, i);
    }
    const std::size_t before = allocatedBytes();
    for (int i = 0; i < kReplacements; ++i) {
        // Now and then the services empty it and refill it.
        if (i % 10000 == 0) {
            // Happens 20 times, first at i = 0 and last at 190000. The 10000 puts from there on
            // bring back all hundred names, which the size check after the loop needs.
            cache.clear();
        }
        put(cache, i);
    }
    const std::size_t after = allocatedBytes();

    EXPECT_EQ(cache.size(), static_cast<std::size_t>(kNames));
    // A hundred parameters take a few KiB; an allocator that kept replaced
    // values would have grown by MiB.
    EXPECT_LT(after, before + 64 * 1024) << "before " << before << ", after " << after;
}

} // namespace
} // namespace tr_websocket::detail
