// Name parsing, version order, link extraction, entry-name checks and digests:
// nothing here touches files, servers or programs.
#include "tr_updater_common.h"
#include "tr_updater_curl.h"
#include "tr_updater_fs.h"

#include <tr_updater.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace tr_updater;

namespace {

struct SortCase {
    std::vector<std::string> input;
    std::vector<std::string> sorted;
};

class UpdaterVersionSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(UpdaterVersionSort, SortsByVersionThenBuild)
{
    std::vector<std::string> files = GetParam().input;
    EXPECT_EQ(tr_sortEcosystemFiles(files), 0);
    EXPECT_EQ(files, GetParam().sorted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterVersionSort,
    ::testing::Values(
        SortCase{{"ecosystem-2.07-48-aaaaaaaaa.zip", "ecosystem-2.10-3-bbbbbbbbb.zip",
                  "ecosystem-2.07-120-ccccccccc.zip"},
                 {"ecosystem-2.07-48-aaaaaaaaa.zip", "ecosystem-2.07-120-ccccccccc.zip",
                  "ecosystem-2.10-3-bbbbbbbbb.zip"}},
        // Build numbers compare as numbers, not text.
        SortCase{{"ecosystem-1.04-9-aaaaaaaaa.zip", "ecosystem-1.04-10-aaaaaaaaa.zip"},
                 {"ecosystem-1.04-9-aaaaaaaaa.zip", "ecosystem-1.04-10-aaaaaaaaa.zip"}},
        // Production names carry a second hash; equal versions and builds keep their order.
        SortCase{{"ecosystem-2.07-5-bbbbbbbbb_ccccccccc.zip", "ecosystem-2.07-5-aaaaaaaaa.zip",
                  "ecosystem-2.06-900-aaaaaaaaa.zip"},
                 {"ecosystem-2.06-900-aaaaaaaaa.zip", "ecosystem-2.07-5-bbbbbbbbb_ccccccccc.zip",
                  "ecosystem-2.07-5-aaaaaaaaa.zip"}},
        // Names without a readable version never end up last (the newest place).
        SortCase{{"ecosystem-2.07-48-aaaaaaaaa.zip", "zzz.zip", "readme", "a-b-c"},
                 {"a-b-c", "readme", "zzz.zip", "ecosystem-2.07-48-aaaaaaaaa.zip"}},
        // Within one version, names without a build number come first, by bytes.
        SortCase{{"ecosystem-2.07-9-a.zip", "ecosystem-2.07-x", "ecosystem-2.07", "ecosystem-2.07-1"},
                 {"ecosystem-2.07", "ecosystem-2.07-x", "ecosystem-2.07-1", "ecosystem-2.07-9-a.zip"}},
        SortCase{{}, {}}));

// Odd names of every shape: the order must be a strict weak ordering, or
// std::sort may read out of bounds.
TEST(UpdaterVersionOrder, IsStrictWeakOrderingOnOddNames)
{
    const std::vector<std::string> names{"",
                                         "-",
                                         "--",
                                         "---",
                                         "a",
                                         "ab",
                                         "b-1.0-5",
                                         "a-2.0-1",
                                         "x-nan-1",
                                         "x-inf-2",
                                         "x-1e400-3",
                                         "ecosystem-2.07-48-aaaaaaaaa.zip",
                                         "ecosystem-2.07-48-bbbbbbbbb.zip",
                                         "ecosystem-2.07-99999999999999999999999-a.zip",
                                         "ecosystem-2.07--1-a.zip",
                                         "ecosystem-.5-1-a",
                                         "ecosystem-2.07",
                                         "ecosystem-2.07-",
                                         "ecosystem-2.07-x-1",
                                         "ecosystem-2.070-3-a",
                                         "ecosystem-02.07-2-a",
                                         "ecosystem-2.1-1-a",
                                         "é-1.0-1"};
    for (const auto& a : names) {
        EXPECT_FALSE(ecosystemLess(a, a)) << a;
        for (const auto& b : names) {
            if (ecosystemLess(a, b)) {
                EXPECT_FALSE(ecosystemLess(b, a)) << a << " / " << b;
            }
            for (const auto& c : names) {
                if (ecosystemLess(a, b) && ecosystemLess(b, c)) {
                    EXPECT_TRUE(ecosystemLess(a, c)) << a << " < " << b << " < " << c;
                }
                const bool abEq = !ecosystemLess(a, b) && !ecosystemLess(b, a);
                const bool bcEq = !ecosystemLess(b, c) && !ecosystemLess(c, b);
                if (abEq && bcEq) {
                    EXPECT_TRUE(!ecosystemLess(a, c) && !ecosystemLess(c, a)) << a << " ~ " << c;
                }
            }
        }
    }
    std::vector<std::string> shuffled = names;
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        tr_sortEcosystemFiles(shuffled);
        EXPECT_TRUE(std::is_sorted(shuffled.begin(), shuffled.end(), ecosystemLess));
    }
}

struct NameCase {
    std::string name;
    bool indexed;
    unsigned number;
    std::string commit;
};

class UpdaterArchiveNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(UpdaterArchiveNames, IndexTakesSixFieldNamesWithNumericBuild)
{
    info_t info;
    const NameCase& c = GetParam();
    ASSERT_EQ(parseArchiveName(c.name, &info), c.indexed);
    if (c.indexed) {
        EXPECT_EQ(info.name, c.name);
        EXPECT_EQ(info.number, c.number);
        EXPECT_EQ(info.commit, c.commit);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterArchiveNames,
    ::testing::Values(NameCase{"ecosystem-2.07-48-abcdef012.zip", true, 48, "abcdef012"},
                      NameCase{"ecosystem-2.07-48-abcdef012_123456789.zip", true, 48, "abcdef012_123456789"},
                      NameCase{"notes.txt", false, 0, ""},
                      NameCase{"ecosystem-2.07-48-abcdef012.zip.part", false, 0, ""},
                      NameCase{"ecosystem-2.07-x8-abcdef012.zip", false, 0, ""},
                      NameCase{"ecosystem-2.07-99999999999-abcdef012.zip", false, 0, ""},
                      NameCase{"ecosystem-2-07-48-abcdef012-zip", true, 48, "abcdef012"}));

TEST(UpdaterArchiveNames, LinkBuildNumberNeedsNumericFourthField)
{
    unsigned n = 0;
    EXPECT_TRUE(linkBuildNumber("ecosystem-2.07-48-abcdef012.zip", &n));
    EXPECT_EQ(n, 48u);
    EXPECT_TRUE(linkBuildNumber("sub/ecosystem-1.00-7", &n));
    EXPECT_EQ(n, 7u);
    EXPECT_FALSE(linkBuildNumber("ecosystem-2.07", &n));
    EXPECT_FALSE(linkBuildNumber("ecosystem-2.07-beta-abcdef012.zip", &n));
}

struct LinkCase {
    std::string page;
    std::vector<std::string> links;
};

class UpdaterLinkExtraction : public ::testing::TestWithParam<LinkCase> {};

TEST_P(UpdaterLinkExtraction, FindsArchiveHrefsInPageOrder)
{
    EXPECT_EQ(CUCurl::extractLinks(GetParam().page), GetParam().links);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterLinkExtraction,
    ::testing::Values(
        LinkCase{"<a href=\"a.zip\">a</a><a href=\"a.zip\">again</a>", {"a.zip", "a.zip"}},
        LinkCase{"<A HREF=\"X.ZIP\">x</A> <a href=\"b.tar.gz\">b</a>", {"X.ZIP", "b.tar.gz"}},
        LinkCase{"<a class=\"c\"\n href=\"../x.zip?v=1\">x</a><a href=\"y.html\">y</a>", {"../x.zip?v=1"}},
        LinkCase{"<a href='q.zip'>single quotes</a><abbr href=\"n.zip\"></abbr><a>z.zip</a>", {}},
        LinkCase{"<html><body><pre><a href=\"../\">../</a>\n"
                 "<a href=\"ecosystem-2.07-48-abcdef012.zip\">ecosystem-2.07-48-abcdef012.zip</a>"
                 " 16-Dec-2026 09:00  1234\n</pre></body></html>",
                 {"ecosystem-2.07-48-abcdef012.zip"}},
        LinkCase{"<a href=\"" + std::string(15000, 'l') + ".zip\">long</a>",
                 {std::string(15000, 'l') + ".zip"}},
        // An unterminated tag or value yields nothing and does not run away.
        LinkCase{"<a href=\"" + std::string(100000, 'z') + ".zip", {}},
        LinkCase{"<a " + std::string(100000, ' ') + "href=\"big.zip\">", {}}));

TEST(UpdaterLinkExtraction, LargePageWithManyLinks)
{
    std::string page;
    for (int i = 0; i < 20000; ++i)
        page += "<a href=\"ecosystem-1.00-" + std::to_string(i) + "-abcdef012.zip\">x</a>\n";
    const auto links = CUCurl::extractLinks(page);
    ASSERT_EQ(links.size(), 20000u);
    EXPECT_EQ(links.back(), "ecosystem-1.00-19999-abcdef012.zip");
}

struct UrlCase {
    std::string url;
    std::string name;
};

class UpdaterFilenameFromUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UpdaterFilenameFromUrl, LastSegmentWithoutQuery)
{
    EXPECT_EQ(CUCurl::getFilenameFromUrl(GetParam().url), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdaterFilenameFromUrl,
                         ::testing::Values(UrlCase{"https://h/a/b.zip?x=1", "b.zip"},
                                           UrlCase{"https://h/a/b.zip#frag", "b.zip"},
                                           UrlCase{"https://h/a/", ""},
                                           UrlCase{"https://h/x.zip?a/b", "x.zip"},
                                           UrlCase{"plain.zip", "plain.zip"}));

struct ServerUrlCase {
    std::string server;
    std::string url;
    bool onServer;
};

class UpdaterServerUrl : public ::testing::TestWithParam<ServerUrlCase> {};

TEST_P(UpdaterServerUrl, SameSchemeHostPortAndAPathBelowTheServers)
{
    CUCurl curl;
    curl.setServerAddress(GetParam().server);
    EXPECT_EQ(curl.isOnServer(GetParam().url), GetParam().onServer)
        << GetParam().url << " against " << GetParam().server;
}

const std::string kServer = "https://downloads.example";
const std::string kMirror = "http://127.0.0.1:8080/mirror/";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterServerUrl,
    ::testing::Values(ServerUrlCase{kServer, "https://downloads.example/downloads/Veriv/nightly_builds/e.zip",
                                    true},
                      ServerUrlCase{kServer, "HTTPS://Downloads.Example:443/e.zip", true},
                      ServerUrlCase{kServer, "https://downloads.example/e.zip?x=1", true},
                      ServerUrlCase{kServer, "https://downloads.example.evil.com/e.zip", false},
                      ServerUrlCase{kServer, "https://downloads.example@evil/e.zip", false},
                      ServerUrlCase{kServer, "https://downloads.example:443@evil/e.zip", false},
                      ServerUrlCase{kServer, "https://user:pw@downloads.example/e.zip", false},
                      ServerUrlCase{kServer, "https://downloads.example;x@evil/e.zip", false},
                      ServerUrlCase{kServer, "https://downloads.example\\@evil/e.zip", false},
                      ServerUrlCase{kServer, "https://evil/downloads.example/e.zip", false},
                      ServerUrlCase{kServer, "http://downloads.example/e.zip", false},
                      ServerUrlCase{kServer, "https://downloads.example:8443/e.zip", false},
                      ServerUrlCase{kServer, "https://downloads.example./e.zip", false},
                      ServerUrlCase{kServer, "ftp://downloads.example/e.zip", false},
                      ServerUrlCase{kServer, "file:///etc/passwd", false},
                      ServerUrlCase{kServer, "https://downloads.example/", false},
                      ServerUrlCase{kServer, "downloads.example/e.zip", false},
                      ServerUrlCase{kServer, "", false},
                      ServerUrlCase{kServer, "https://downloads.example/a b.zip", false},
                      ServerUrlCase{kMirror, "http://127.0.0.1:8080/mirror/e.zip", true},
                      ServerUrlCase{kMirror, "http://127.0.0.1:08080/mirror/sub/e.zip", true},
                      ServerUrlCase{kMirror, "http://127.0.0.1:8080/mirror/../other/e.zip", false},
                      ServerUrlCase{kMirror, "http://127.0.0.1:8080/mirror/%2e%2e/other/e.zip", false},
                      ServerUrlCase{kMirror, "http://127.0.0.1:8080/mirror%2f..%2fother/e.zip", false},
                      ServerUrlCase{kMirror, "http://127.0.0.1:8080/mirrored/e.zip", false},
                      ServerUrlCase{kMirror, "http://127.0.0.1:8080/e.zip", false},
                      ServerUrlCase{kMirror, "http://127.0.0.1:80801/mirror/e.zip", false},
                      ServerUrlCase{kMirror, "http://127.0.0.1/mirror/e.zip", false},
                      ServerUrlCase{kMirror, "http://localhost:8080/mirror/e.zip", false},
                      ServerUrlCase{kMirror, "http://127.0.0.1:8080/mirror/a/%00/e.zip", false},
                      ServerUrlCase{"not a server", "https://downloads.example/e.zip", false}));

struct EntryCase {
    std::string name;
    bool safe;
};

class UpdaterEntryNames : public ::testing::TestWithParam<EntryCase> {};

TEST_P(UpdaterEntryNames, StayInsideTheDestination)
{
    EXPECT_EQ(isSafeEntryName(GetParam().name), GetParam().safe) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdaterEntryNames,
                         ::testing::Values(EntryCase{"bin/x", true}, EntryCase{"d/", true},
                                           EntryCase{"a..b/c..", true}, EntryCase{"./x", true},
                                           EntryCase{"..", false}, EntryCase{"../x", false},
                                           EntryCase{"a/../../x", false}, EntryCase{"a/..", false},
                                           EntryCase{"/etc/passwd", false}, EntryCase{"", false}));

struct Md5Case {
    std::string data;
    std::string hex;
};

class UpdaterMd5 : public ::testing::TestWithParam<Md5Case> {};

TEST_P(UpdaterMd5, KnownDigests)
{
    std::string hex;
    const std::vector<unsigned char> bytes(GetParam().data.begin(), GetParam().data.end());
    ASSERT_EQ(tr_UpdaterGetMD5(bytes, &hex), 0);
    EXPECT_EQ(hex, GetParam().hex);
}

// RFC 1321 test suite.
INSTANTIATE_TEST_SUITE_P(
    Rfc1321, UpdaterMd5,
    ::testing::Values(Md5Case{"", "d41d8cd98f00b204e9800998ecf8427e"},
                      Md5Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                      Md5Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                      Md5Case{
                          "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                          "57edf4a22be3c955ac49da2e2107b67a"}));

} // namespace
