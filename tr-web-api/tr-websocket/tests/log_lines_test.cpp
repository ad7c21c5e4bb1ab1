// Lines that peers can provoke: how many pass, and what they quote.
#include "log_lines.h"

#include <gtest/gtest.h>
#include <tr_testing/stderr_capture.h>

#include <string>
#include <vector>

#include "websocket_json.h"

namespace tr_websocket::detail {
namespace {

using namespace std::chrono_literals;
using Clock = LogLimiter::Clock;

// Matches may overlap, because the search resumes one character after the last hit: "aaa" holds
// "aa" twice.
std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(WsLogLimiter, ABurstPassesThenOneLinePerIntervalWithTheCountOfThoseLeftOut)
{
    LogLimiter limiter(3, 1000ms);
    const Clock::time_point t0{};
    std::uint64_t dropped = 99;
    std::vector<bool> passed;
    for (int i = 0; i < 10; ++i) {
        passed.push_back(limiter.admit(t0 + std::chrono::milliseconds(i), dropped));
    }
    EXPECT_EQ(passed, (std::vector<bool>{true, true, true, false, false, false, false, false, false, false}));

    // Credit is earned from t0, where the burst began, so 999 ms is just too early and 1000 ms is
    // enough. The refusal at 999 ms does not restart the interval, but it is counted: 7 + 1 = 8.
    EXPECT_FALSE(limiter.admit(t0 + 999ms, dropped));
    ASSERT_TRUE(limiter.admit(t0 + 1000ms, dropped));
    EXPECT_EQ(dropped, 8u); // seven in the burst, one just before the second
    EXPECT_FALSE(limiter.admit(t0 + 1500ms, dropped));
    ASSERT_TRUE(limiter.admit(t0 + 2000ms, dropped));
    EXPECT_EQ(dropped, 1u);
    // A long quiet time fills the bucket again, but no fuller than the burst.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(limiter.admit(t0 + 60s, dropped));
        EXPECT_EQ(dropped, 0u);
    }
    // Fifty-eight intervals went by since the last line passed, yet a fourth call at this instant
    // is refused: the bucket holds three at most.
    EXPECT_FALSE(limiter.admit(t0 + 60s, dropped));
}

TEST(WsLogLimiter, TimeStandingStillEarnsNothing)
{
    LogLimiter limiter(1, 100ms);
    const Clock::time_point t0 = Clock::now();
    std::uint64_t dropped = 0;
    EXPECT_TRUE(limiter.admit(t0, dropped));
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(limiter.admit(t0, dropped));
    }
    EXPECT_FALSE(limiter.admit(t0 - 1h, dropped)); // a clock that went back earns nothing either
    EXPECT_TRUE(limiter.admit(t0 + 100ms, dropped));
    // The 1000 refusals at t0 and the one an hour earlier.
    EXPECT_EQ(dropped, 1001u);
}

TEST(WsLogLimiter, AFloodOfBadMessagesGivesAFewLines)
{
    ValueSignals signals;
    LogLimiter limiter; // as every endpoint has one
    constexpr int kMessages = 20000;
    tr_testing::StderrCapture stderrCapture;
    const auto begun = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
        // Each message is over 900 bytes, so logging all 20000 in full would take about 18 MB. The
        // size check at the end leaves room for the burst and some more lines.
        dispatchMessage("not json " + std::string(900, 'x'), signals, limiter);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begun).count();
    const std::string log = stderrCapture.stop();
    // A burst of 20, then one a second (this loop may take a while in a
    // sanitizer build).
    EXPECT_GE(count(log, "Error parse json: not json"), 20u);
    // The seconds are rounded down, and the extra one makes up for that: a loop of 2.7 s counts as
    // 2 and lets through 20 + 2 = 22 lines, within the limit of 23.
    EXPECT_LE(count(log, "Error parse json: not json"), 21u + static_cast<std::size_t>(seconds)) << log;
    EXPECT_LT(log.size(), 64u * 1024u);
}

TEST(WsLogLimiter, TheNextLineThatPassesSaysHowManyWereLeftOut)
{
    ValueSignals signals;
    LogLimiter limiter(1, 50ms);
    tr_testing::StderrCapture stderrCapture;
    dispatchMessage("[1]", signals, limiter);
    dispatchMessage("[2]", signals, limiter);
    dispatchMessage("[3]", signals, limiter);
    // Measured from after the last refused message, so at least one whole interval lies between
    // [1] and [4] and a new line has been earned.
    const auto until = Clock::now() + 50ms;
    while (Clock::now() < until) {
    }
    dispatchMessage("[4]", signals, limiter);
    const std::string log = stderrCapture.stop();
    EXPECT_EQ(count(log, "Error parse json: "), 2u) << log;
    EXPECT_NE(log.find("Error parse json: [1]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[W] {websocket_json.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find(") 2 similar lines left out\n"), std::string::npos) << log;
    EXPECT_LT(log.find("similar lines left out"), log.find("Error parse json: [4]")) << log;
}

TEST(WsPrintable, EscapesControlBytesAndCuts)
{
    // Newline, ESC and DEL each turn into a backslash, an x and two upper-case hex digits, while
    // the two bytes of a UTF-8 letter pass unchanged.
    EXPECT_EQ(printable("a\nb\x1b\x7f\xC3\xA9", 100), "a\\x0Ab\\x1B\\x7F\xC3\xA9");
    EXPECT_EQ(printable(std::string(50, 'z'), 10), std::string(10, 'z'));
}

} // namespace
} // namespace tr_websocket::detail
