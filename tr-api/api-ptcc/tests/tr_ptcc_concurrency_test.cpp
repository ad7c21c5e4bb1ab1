// Several threads on the C interface while the poller runs: every call must
// get its own answer, and nothing may deadlock, race or leak.
#include <gtest/gtest.h>
#include <tr_ptcc.h>
#include <tr_testing/stderr_capture.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin.h"

namespace {

TEST(PtccConcurrency, ThreadsAndThePollerShareTheBridge)
{
    standin::reset();
    ASSERT_EQ(tr_PtccInitDevice("/dev/ttyStandin0"), TR_PTCC_OK);
    // Odd pwm values fail with the package's message, even ones succeed.
    standin::exec("def pwm(value):\n"
                  "    if value % 2: raise ValueError('odd %d' % value)\n"
                  "b.always('set_pwm', {'call': pwm})\n"
                  "b.always('read_monitor', {'delay': 0.001})");
    tr_testing::StderrCapture stderrCapture; // the poller's period warning, the odd values' lines
    ASSERT_EQ(tr_PtccStartMonitoring(1), TR_PTCC_OK);

    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                const uint32_t value = static_cast<uint32_t>(t * 1000 + i);
                const tr_ptcc_error code = tr_PtccSetPwm(value);
                if (code != (value % 2 ? TR_PTCC_ERANGE : TR_PTCC_OK))
                    ++failures;
                tr_ptcc_monitor_t m{};
                if (tr_PtccGetMonitor(&m) != TR_PTCC_OK)
                    ++failures;
                if (tr_PtccReadMonitor(&m) != TR_PTCC_OK || !m.valid || m.t_det != 210.5f)
                    ++failures;
                tr_ptcc_labm_monitor_t l{};
                if (tr_PtccGetLabMMonitor(&l) != TR_PTCC_OK)
                    ++failures;
                const std::string status = tr_PtccGetStatusText(static_cast<uint8_t>(i));
                if (status != "status " + std::to_string(i % 256))
                    ++failures;
                tr_PtccGetLastPythonError();
                if (i % 50 == 0) {
                    tr_PtccStopMonitoring();
                    tr_PtccStartMonitoring(1);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(tr_PtccRelease(), TR_PTCC_OK);
    stderrCapture.stop();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(standin::eval("len(b.calls('set_pwm'))"), std::to_string(kThreads * kRounds));
}

// The poller's commands take a fixed time each and follow each other without
// a pause, as the device package's throttle makes them at the default period.
class PtccTurns : public ::testing::Test {
protected:
    static constexpr const char* kPollerCalls = "('read_monitor', 'module_type', 'read_lab_m_monitor')";

    void SetUp() override
    {
        standin::reset();
        ASSERT_EQ(tr_PtccInitDevice("/dev/ttyStandin0"), TR_PTCC_OK);
        standin::exec(std::string("for f in ") + kPollerCalls +
                      ":\n"
                      "    b.always(f, {'delay': 0.2})");
        m_stderr.emplace(); // the period warning, until the tear-down
        ASSERT_EQ(tr_PtccStartMonitoring(1), TR_PTCC_OK);
        standin::waitForCalls("read_monitor", 1);
    }

    void TearDown() override
    {
        tr_PtccRelease();
        m_stderr.reset();
    }

    static int calls() { return std::stoi(standin::eval("len(b.calls())")); }
    static int pollerCalls()
    {
        return std::stoi(
            standin::eval(std::string("len([c for c in b.calls() if c[0] in ") + kPollerCalls + "])"));
    }
    // Names of the calls recorded from index `from` on.
    static std::string callsFrom(int from)
    {
        return standin::eval("[c[0] for c in b.calls()][" + std::to_string(from) + ":]");
    }

    std::optional<tr_testing::StderrCapture> m_stderr;
};

TEST_F(PtccTurns, AWriteGoesBeforeThePollersNextCommand)
{
    for (int round = 0; round < 4; ++round) {
        // The poller is inside a command (recorded before `before`) or just
        // starting the next one; the write must come right after that one.
        const int before = calls();
        ASSERT_EQ(tr_PtccSetSetpoint(230.0f + static_cast<float>(round)), TR_PTCC_OK);
        const int index = std::stoi(standin::eval("[c[0] for c in b.calls()].index('set_temperature', " +
                                                  std::to_string(before) + ")"));
        EXPECT_LE(index, before + 1) << "the write waited for " << index - before
                                     << " poller commands: " << callsFrom(before);
    }
}

TEST_F(PtccTurns, BackToBackWritesLeaveThePollerItsTurns)
{
    standin::exec("b.always('set_pwm', {'delay': 0.2})");
    const int polls = pollerCalls();
    const int first = calls();
    for (uint32_t i = 0; i < 6; ++i)
        ASSERT_EQ(tr_PtccSetPwm(i), TR_PTCC_OK);
    // One poller command between two writes; some slack for a slow machine.
    EXPECT_GE(pollerCalls() - polls, 3) << callsFrom(first);
}

TEST_F(PtccTurns, AFailedCallKeepsItsReasonWhileThePollerReads)
{
    standin::exec("b.always('set_pwm', {'raise': 'ValueError', 'message': 'pwm refused'})");
    ASSERT_EQ(tr_PtccSetPwm(3), TR_PTCC_ERANGE);
    // A whole poller read, begun after the write, succeeds before the caller
    // asks why: the second read from now on has begun.
    const int reads = std::stoi(standin::eval("len(b.calls('read_monitor'))"));
    standin::waitForCalls("read_monitor", reads + 2);
    EXPECT_STREQ(tr_PtccGetLastPythonError(), "pwm refused");
    // A thread whose own calls did not fail sees the latest text of all.
    std::string other = "unset";
    std::thread([&other] { other = tr_PtccGetLastPythonError(); }).join();
    EXPECT_EQ(other, "");
}

} // namespace
