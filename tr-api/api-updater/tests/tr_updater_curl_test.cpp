// CUCurl against a real nginx on loopback: index pages, downloads with
// progress, 404, basic authentication, stop mid-transfer, unannounced sizes.
#include "nginx_fixture.h"
#include "test_support.h"
#include "tr_updater_curl.h"

#include <gtest/gtest.h>
#include <tr_testing/stderr_capture.h>
#include <tr_testing/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tr_test;

namespace {

const std::string kUser = "factory";
// Basic authentication joins user and password with a colon and splits at the first one, so a
// colon in the password must survive while one in the user name could not.
const std::string kPassword = "s3cret:with colon";
const std::string kNB = "ecosystem-2.07-48-abcdef012.zip";
const std::string kNB2 = "ecosystem-2.10-3-0123456ab.zip";
const std::string kProd = "ecosystem-2.07-50-abcdef012_0123456ab.zip";

// Repeatable content without a file to compare with. The i / 7 term keeps the pattern from
// repeating every 256 bytes, so a block lost or written twice shows up; byte 7 is (917 + 1) & 0xff
// = 150.
std::string payload(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return data;
}

// Progress and completion as seen from the download thread.
struct Observer {
    // Guards the fields below while a download thread runs. The tests read them without the lock
    // only after wait() or a synchronous download.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::tuple<unsigned long long, unsigned long long, bool>> progress;
    bool done = false;
    bool ok = false;

    // The callbacks hold a pointer to this Observer, so it must outlive every transfer on `curl`.
    // Tests with an asynchronous download call wait() before they end.
    void attach(CUCurl& curl)
    {
        curl.setProgressCallback([this](unsigned long long r, unsigned long long t, bool s) {
            std::lock_guard<std::mutex> lock(mutex);
            progress.emplace_back(r, t, s);
            changed.notify_all();
        });
        curl.setDoneCallback([this](bool result) {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            ok = result;
            changed.notify_all();
        });
    }
    // The condition is evaluated with the mutex held: it may read the fields but must not lock
    // again. After 30 seconds the result is whatever the condition gives then.
    bool waitFor(std::function<bool()> condition)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), condition);
    }
};

class UpdaterCurlTest : public ::testing::Test {
protected:
    // Set up on the first test rather than per suite, so that a failure here
    // fails the test instead of silently skipping it.
    static void startServer()
    {
        // Assigned before anything can fail, so a server that did not start is not tried again by
        // the next test.
        server = new NginxServer(kUser, kPassword);
        const std::string www = server->docroot();
        writeFile(www + "/downloads/Veriv/nightly_builds/" + kNB, payload(300000));
        writeFile(www + "/downloads/Veriv/nightly_builds/" + kNB2, payload(1000));
        writeFile(www + "/downloads/Veriv/nightly_builds/notes.txt", "not an archive");
        writeFile(www + "/downloads/Veriv/ecosystems/" + kNB, payload(10));
        writeFile(www + "/production/ecosystem/" + kProd, payload(5000));
        // Four MiB from the rate-limited folder last long enough for a test to stop the transfer
        // half-way.
        writeFile(www + "/slow/big.zip", payload(4 * 1024 * 1024));
        writeFile(www + "/chunked/small.zip", payload(20000));
        writeFile(www + "/chunked/big.zip", payload(4 * 1024 * 1024));
        started = server->start();
    }
    static void TearDownTestSuite() { delete server; }
    void SetUp() override
    {
        if (!server)
            startServer();
        // A fatal failure in a called function only leaves that function; this check carries it on
        // and ends the test.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(started) << "nginx did not start";
        // Ends in a slash, while the addresses set within the tests have none, so both forms are
        // used.
        curl.setServerAddress(server->url() + "/");
    }
    std::string url(const std::string& path) const { return server->url() + path; }

    static NginxServer* server;
    static bool started;
    TempDir tmp;
    CUCurl curl;
};

NginxServer* UpdaterCurlTest::server = nullptr;
bool UpdaterCurlTest::started = false;

TEST_F(UpdaterCurlTest, NightlyAndReleaseIndexesListArchiveLinks)
{
    bool ok = false;
    std::vector<std::string> nb = curl.getListNB(&ok);
    EXPECT_TRUE(ok);
    // The order of the index page is the server's own, so the names are sorted before comparing.
    // notes.txt lies in the same folder and must not appear.
    std::sort(nb.begin(), nb.end());
    EXPECT_EQ(nb, (std::vector<std::string>{kNB, kNB2}));
    EXPECT_EQ(curl.getListRelease(&ok), (std::vector<std::string>{kNB}));
    EXPECT_TRUE(ok);
}

TEST_F(UpdaterCurlTest, MissingIndexOrServerIsNotOk)
{
    // Starts as true, so a call that leaves the flag alone does not pass; it is set again before
    // the second call.
    bool ok = true;
    CUCurl elsewhere;
    elsewhere.setServerAddress(url("/nothing-here"));
    EXPECT_TRUE(elsewhere.getListNB(&ok).empty());
    EXPECT_FALSE(ok);
    // Nothing listens on that port, so this is a failed connection, where the case above is an
    // answer without an index.
    elsewhere.setServerAddress("http://127.0.0.1:" + std::to_string(unusedPort()));
    ok = true;
    EXPECT_TRUE(elsewhere.getListRelease(&ok).empty());
    EXPECT_FALSE(ok);
}

TEST_F(UpdaterCurlTest, ProductionIndexNeedsTheRightCredentials)
{
    bool ok = false;
    EXPECT_EQ(curl.getListProduction(&ok, kUser, kPassword), (std::vector<std::string>{kProd}));
    EXPECT_TRUE(ok);

    // Standard error is compared as a whole, so the refusal must print this one line and nothing
    // else.
    tr_testing::StderrCapture stderrCapture;
    const auto refused = curl.getListProduction(&ok, kUser, "wrong-password");
    const std::string err = stderrCapture.stop();
    EXPECT_TRUE(refused.empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "Authorization failed (HTTP 401)\n");

    // Empty credentials must end in the same refusal as wrong ones.
    tr_testing::StderrCapture stderrCapture2;
    curl.getListProduction(&ok, "", "");
    EXPECT_EQ(stderrCapture2.stop(), "Authorization failed (HTTP 401)\n");
    EXPECT_FALSE(ok);
}

TEST_F(UpdaterCurlTest, ProductionIndexReportsTransferErrors)
{
    curl.setServerAddress("http://127.0.0.1:" + std::to_string(unusedPort()));
    bool ok = true;
    tr_testing::StderrCapture stderrCapture;
    curl.getListProduction(&ok, kUser, kPassword);
    const std::string err = stderrCapture.stop();
    EXPECT_FALSE(ok);
    // Only the beginning is compared, as the rest is the library's wording. The password must not
    // show up in the message.
    EXPECT_EQ(err.rfind("CURL error: ", 0), 0u) << err;
    EXPECT_EQ(err.find(kPassword), std::string::npos);
}

TEST_F(UpdaterCurlTest, DownloadReportsProgressUpToTheTotal)
{
    Observer seen;
    seen.attach(curl);
    ASSERT_EQ(curl.downloadFile(url("/downloads/Veriv/nightly_builds/" + kNB), tmp / kNB, "", ""), 0);
    EXPECT_EQ(readFile(tmp / kNB), payload(300000));
    EXPECT_FALSE(seen.done) << "the synchronous form has no done report";
    ASSERT_FALSE(seen.progress.empty());
    // The last report must show the full size with the stop flag clear; the loop below checks that
    // the total is right from the first report on.
    EXPECT_EQ(seen.progress.back(), std::make_tuple(300000ull, 300000ull, false));
    for (const auto& [received, total, stop] : seen.progress) {
        EXPECT_EQ(total, 300000u);
        EXPECT_LE(received, total);
    }
    // The finished file is the only one left, so no temporary file stays beside it.
    EXPECT_EQ(listTree(tmp.path()), (std::vector<std::string>{kNB}));
}

// A 404 gives 3. Its error page must not be saved under the target name, nor may it replace a file
// already there.
TEST_F(UpdaterCurlTest, NotFoundFailsAndKeepsAnEarlierCopy)
{
    EXPECT_EQ(curl.downloadFile(url("/downloads/none.zip"), tmp / "none.zip", "", ""), 3);
    writeFile(tmp / "kept.zip", "earlier good copy");
    EXPECT_EQ(curl.downloadFile(url("/downloads/kept.zip"), tmp / "kept.zip", "", ""), 3);
    EXPECT_EQ(listTree(tmp.path()), (std::vector<std::string>{"kept.zip"}));
    EXPECT_EQ(readFile(tmp / "kept.zip"), "earlier good copy");
}

TEST_F(UpdaterCurlTest, AsyncNotFoundReportsFalseAndLeavesNoFile)
{
    Observer seen;
    seen.attach(curl);
    // The 0 only says that the download was started; the failure arrives through the done
    // callback.
    EXPECT_EQ(curl.downloadFileAsync(url("/none.zip"), tmp / "none.zip", "", ""), 0);
    curl.wait();
    EXPECT_TRUE(seen.done);
    EXPECT_FALSE(seen.ok);
    EXPECT_TRUE(listTree(tmp.path()).empty());
}

TEST_F(UpdaterCurlTest, ProductionDownloadWithCredentials)
{
    const std::string file = url("/production/ecosystem/" + kProd);
    // The refused attempt comes first on the same object, so it must leave neither a file nor
    // anything that spoils the attempt with the right password.
    EXPECT_EQ(curl.downloadFile(file, tmp / kProd, kUser, "bad"), 3);
    EXPECT_FALSE(exists(tmp / kProd));
    EXPECT_EQ(curl.downloadFile(file, tmp / kProd, kUser, kPassword), 0);
    EXPECT_EQ(readFile(tmp / kProd), payload(5000));
}

TEST_F(UpdaterCurlTest, OnlyHttpSchemesAreFetched)
{
    writeFile(tmp / "local.zip", "local file");
    // The file exists and is readable, so the 3 comes from the scheme and not from a missing
    // source.
    EXPECT_EQ(curl.downloadFile("file://" + tmp / "local.zip", tmp / "copy.zip", "", ""), 3);
    EXPECT_FALSE(exists(tmp / "copy.zip"));
}

TEST_F(UpdaterCurlTest, StopEndsAnAsyncDownloadAndRemovesThePartialFile)
{
    Observer seen;
    seen.attach(curl);
    curl.downloadFileAsync(url("/slow/big.zip"), tmp / "big.zip", "", "");
    // Waiting for a first report makes sure that the stop falls into a running transfer and not
    // before it.
    ASSERT_TRUE(seen.waitFor([&] { return !seen.progress.empty(); }));
    curl.stopDownloadFile();
    ASSERT_TRUE(seen.waitFor([&] { return seen.done; }));
    curl.wait();
    EXPECT_FALSE(seen.ok);
    // The last report stays below the full 4194304 bytes, which shows that the transfer was cut
    // short and had not simply finished.
    EXPECT_LT(std::get<0>(seen.progress.back()), 4u * 1024 * 1024);
    EXPECT_TRUE(listTree(tmp.path()).empty());

    // The flag stays set: a synchronous download now aborts at once.
    EXPECT_EQ(curl.downloadFile(url("/chunked/small.zip"), tmp / "small.zip", "", ""), 3);
    EXPECT_TRUE(listTree(tmp.path()).empty());
}

// Without a Content-Length there is no total to report against, so the progress callback stays
// silent while the content still arrives in full.
TEST_F(UpdaterCurlTest, UnannouncedSizeGivesNoProgressButDownloads)
{
    Observer seen;
    seen.attach(curl);
    EXPECT_EQ(curl.downloadFile(url("/chunked/small.zip"), tmp / "small.zip", "", ""), 0);
    EXPECT_EQ(readFile(tmp / "small.zip"), payload(20000));
    EXPECT_TRUE(seen.progress.empty());
}

TEST_F(UpdaterCurlTest, UnannouncedSizeDownloadCanBeStopped)
{
    Observer seen;
    seen.attach(curl);
    curl.downloadFileAsync(url("/chunked/big.zip"), tmp / "big.zip", "", "");
    // No progress reports come; wait for data to reach the disk instead.
    tr_testing::waitFor([&] { return !listTree(tmp.path()).empty(); }, std::chrono::seconds(3));
    // Lets more data come in after the file appears, so the stop meets a transfer that is under
    // way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    curl.stopDownloadFile();
    curl.wait();
    EXPECT_TRUE(seen.done);
    EXPECT_FALSE(seen.ok);
    // With no progress calls to carry the request, the stop must take effect by another route.
    EXPECT_TRUE(seen.progress.empty());
    EXPECT_TRUE(listTree(tmp.path()).empty());
}

} // namespace
