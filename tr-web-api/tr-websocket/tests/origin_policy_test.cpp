// Reading the Origin header and the list of allowed origins.
#include "origin_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tr_websocket::detail {
namespace {

// One text to parse and the parts expected from it. Where valid is false, the last three fields
// are not compared.
struct ParseCase {
    const char* text;
    bool valid;
    const char* scheme;
    const char* host;
    uint32_t port;
};

// The valid rows show the normal form: scheme and host in lower case, an IPv6 address shortened
// and without brackets, and the scheme's usual port filled in, or 0 where none is known, as for
// app+x.y-z. A dot at the end of a host is kept. Ports end at 65535, and 0000080 is refused
// although its value would be 80.
const ParseCase kParseCases[] = {
    {"http://lab-pc:8080", true, "http", "lab-pc", 8080},
    {"HTTP://Lab-PC", true, "http", "lab-pc", 80},
    {"https://board.local", true, "https", "board.local", 443},
    {"http://192.0.2.7:1", true, "http", "192.0.2.7", 1},
    {"http://[FD00:0:0::2]:8080", true, "http", "fd00::2", 8080},
    {"http://[::ffff:127.0.0.1]", true, "http", "::ffff:127.0.0.1", 80},
    {"app+x.y-z://h", true, "app+x.y-z", "h", 0},
    {"http://localhost.", true, "http", "localhost.", 80},
    {"null", false, "", "", 0},
    {"", false, "", "", 0},
    {"http://", false, "", "", 0},
    {"http:/localhost", false, "", "", 0},
    {"//localhost", false, "", "", 0},
    {"1http://localhost", false, "", "", 0},
    {"http://localhost/", false, "", "", 0},
    {"http://localhost/path", false, "", "", 0},
    {"http://localhost?q", false, "", "", 0},
    {"http://user@localhost", false, "", "", 0},
    {"http://localhost:", false, "", "", 0},
    {"http://localhost:65536", false, "", "", 0},
    {"http://localhost:0000080", false, "", "", 0},
    {"http://localhost:8080 http://evil.example", false, "", "", 0},
    {"http://localhost,http://evil.example", false, "", "", 0},
    {"http://[::1", false, "", "", 0},
    {"http://[not:an:address]", false, "", "", 0},
    {"http://[::1]x", false, "", "", 0},
    {"http://loc%61lhost", false, "", "", 0},
    {"http://localhost\r\nX: y", false, "", "", 0},
};

class WsOriginParsing : public testing::TestWithParam<ParseCase> {};

TEST_P(WsOriginParsing, PlainOriginsOnly)
{
    const ParseCase& c = GetParam();
    const auto origin = parseOrigin(c.text);
    ASSERT_EQ(origin.has_value(), c.valid) << c.text;
    if (origin) {
        EXPECT_EQ(origin->scheme, c.scheme);
        EXPECT_EQ(origin->host, c.host);
        EXPECT_EQ(origin->port, c.port);
    }
}

// Runs the suite once per row, under the name WsOrigins/WsOriginParsing, which keeps it apart from
// the plain test below that also uses WsOriginParsing.
INSTANTIATE_TEST_SUITE_P(WsOrigins, WsOriginParsing, testing::ValuesIn(kParseCases));

TEST(WsOriginParsing, ASlashAfterAListedOriginIsAccepted)
{
    EXPECT_FALSE(parseOrigin("http://lab-pc:8080/").has_value());
    // The flag permits one slash at the end and drops it, so the result equals the one parsed
    // without a slash. A second slash is still refused.
    const auto listed = parseOrigin("http://lab-pc:8080/", true);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, *parseOrigin("http://lab-pc:8080"));
    EXPECT_FALSE(parseOrigin("http://lab-pc:8080//", true).has_value());
    EXPECT_FALSE(parseOrigin(std::string(2000, 'a'), true).has_value());
}

TEST(WsOriginList, CommaSeparatedTrimmedNoEmptyEntries)
{
    EXPECT_EQ(splitList(" http://a:1 ,,\thttp://b ,"), (std::vector<std::string>{"http://a:1", "http://b"}));
    EXPECT_TRUE(splitList("").empty());
    EXPECT_TRUE(splitList(" , ").empty());
}

TEST(WsOriginPolicy, ListedOriginsMatchExactlyAndBadEntriesAreKeptAside)
{
    // Entries are compared in parsed form, so Desk under https matches desk with port 443 written
    // out. An entry that does not parse goes to rejected() as written, in the order given; the
    // star is one of these and opens nothing.
    const OriginPolicy policy({"http://lab-pc:8080", "https://Desk", "lab-pc", "null", "*"});
    EXPECT_EQ(policy.rejected(), (std::vector<std::string>{"lab-pc", "null", "*"}));
    EXPECT_TRUE(policy.allows("http://lab-pc:8080"));
    EXPECT_TRUE(policy.allows("https://desk"));
    EXPECT_TRUE(policy.allows("https://desk:443"));
    // Scheme and port count as well as the host: plain http means port 80, which is neither the
    // 443 listed for desk nor the 8080 listed for lab-pc.
    EXPECT_FALSE(policy.allows("http://desk"));
    EXPECT_FALSE(policy.allows("http://lab-pc"));
    EXPECT_FALSE(policy.allows("null"));
    EXPECT_FALSE(policy.allows("http://evil.example"));
}

TEST(WsOriginPolicy, NamesOfThisMachineWithoutAsking)
{
    for (const char* host :
         {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(isOwnHost(host)) << host;
    }
    // The name must match as a whole, so localhost as the first label of a longer name is not
    // enough. The unspecified addresses of IPv4 and IPv6 do not count either.
    for (const char* host : {"", ".", "localhost..", "evil.example", "localhost.evil.example", "192.0.2.255",
                             "::2", "2001:db8::1", "0.0.0.0", "::"}) {
        EXPECT_FALSE(isOwnHost(host)) << host;
    }
}

} // namespace
} // namespace tr_websocket::detail
