// Texts from the device go into JSON as valid, escaped UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json.h"

namespace {

struct Case {
    // Read up to the first zero byte, so a case cannot hold an embedded NUL.
    const char* text;
    const char* json;
};

class CoolwatchJsonString : public ::testing::TestWithParam<Case> {};

TEST_P(CoolwatchJsonString, EscapesAndRepairs)
{
    EXPECT_EQ(coolwatch::jsonString(GetParam().text), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(Texts, CoolwatchJsonString,
                         ::testing::Values(Case{"", "\"\""},
                                           Case{"He said \"hi\"\\", "\"He said \\\"hi\\\"\\\\\""},
                                           Case{"a\tb\nc\x01", "\"a\\u0009b\\u000ac\\u0001\""},
                                           Case{"10.6 \xc2\xb5m \xe2\x80\x9c\xf0\x9f\x98\x80",
                                                "\"10.6 \xc2\xb5m \xe2\x80\x9c\xf0\x9f\x98\x80\""},
                                           // A two-byte character cut after its first byte.
                                           Case{"xx\xc2", "\"xx\\ufffd\""},
                                           // Overlong form, a UTF-16 surrogate, a stray continuation byte.
                                           Case{"\xc0\xaf-\xed\xa0\x80-\x80",
                                                "\"\\ufffd\\ufffd-\\ufffd\\ufffd\\ufffd-\\ufffd\""}));

TEST(CoolwatchJsonObject, MembersInOrderAndNumbersWithoutJsonFormBecomeNull)
{
    coolwatch::JsonObject object;
    // NaN and infinity have no JSON number form, hence null whatever the format says. The unsigned
    // value is 2^64 - 1, which a double cannot hold, so it must be printed as an integer. What
    // member() gets is JSON already and appears without quotes.
    object.number("t", "%.3f", 230.0)
        .number("nan", "%.1f", std::nan(""))
        .number("inf", "%.1f", INFINITY)
        .unsignedInteger("n", 18446744073709551615ULL)
        .integer("ts", -5)
        .boolean("ok", true)
        .text("s", "a\"b")
        .member("o", coolwatch::JsonObject().str());
    EXPECT_EQ(object.str(), "{\"t\":230.000,\"nan\":null,\"inf\":null,"
                            "\"n\":18446744073709551615,\"ts\":-5,\"ok\":true,\"s\":\"a\\\"b\",\"o\":{}}");
}

} // namespace
