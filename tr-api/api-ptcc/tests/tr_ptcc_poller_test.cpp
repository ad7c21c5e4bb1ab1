// The background poller: what it reads, its period and its stop.
#include <gtest/gtest.h>
#include <tr_ptcc.h>
#include <tr_testing/stderr_capture.h>

#include <chrono>
#include <future>
#include <string>

#include "standin.h"

namespace {

using namespace std::chrono_literals;

class PtccPoller : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::reset();
        ASSERT_EQ(tr_PtccInitDevice("/dev/ttyStandin0"), TR_PTCC_OK);
        // Opening leaves calls in the record; clearing them makes the poller's first read the
        // first entry.
        standin::reset();
    }
    void TearDown() override { tr_PtccRelease(); }
};

using standin::waitForCalls;

TEST_F(PtccPoller, FillsBothCachesForALabMModule)
{
    tr_testing::StderrCapture stderrCapture;
    ASSERT_EQ(tr_PtccStartMonitoring(20), TR_PTCC_OK);
    const std::string log = stderrCapture.stop();
    EXPECT_NE(log.find("[W] {tr_ptcc.cpp:tr_ptcc_error tr_PtccStartMonitoring(uint32_t)}("),
              std::string::npos);
    EXPECT_NE(log.find(") polling period 20 ms is shorter than the throttle interval 550 ms\n"),
              std::string::npos);
    // A call is recorded on entry, before its result is stored, so the second LabM read proves
    // that one whole cycle has finished.
    waitForCalls("read_lab_m_monitor", 2);
    ASSERT_EQ(tr_PtccStopMonitoring(), TR_PTCC_OK);

    tr_ptcc_monitor_t m{};
    ASSERT_EQ(tr_PtccGetMonitor(&m), TR_PTCC_OK);
    EXPECT_TRUE(m.valid);
    EXPECT_FLOAT_EQ(m.t_det, 210.5f);
    tr_ptcc_labm_monitor_t l{};
    ASSERT_EQ(tr_PtccGetLabMMonitor(&l), TR_PTCC_OK);
    EXPECT_TRUE(l.valid);
    EXPECT_EQ(standin::eval("[c[0] for c in b.calls()][:3]"),
              "['read_monitor', 'module_type', 'read_lab_m_monitor']");
}

TEST_F(PtccPoller, ReadsNoLabMMonitorForOtherModules)
{
    standin::exec("b.always('module_type', {'return': 2})");
    ASSERT_EQ(tr_PtccStartMonitoring(600), TR_PTCC_OK);
    // The module type is asked before a LabM read would follow, so a second query means the first
    // cycle has passed that point.
    waitForCalls("module_type", 2);
    ASSERT_EQ(tr_PtccStopMonitoring(), TR_PTCC_OK);
    EXPECT_EQ(standin::eval("len(b.calls('read_lab_m_monitor'))"), "0");
}

TEST_F(PtccPoller, FailedReadsKeepThePreviousSample)
{
    ASSERT_EQ(tr_PtccStartMonitoring(600), TR_PTCC_OK);
    waitForCalls("read_monitor", 1);
    // The wait can return while the read is still under way, so the stop must let that cycle store
    // its sample.
    ASSERT_EQ(tr_PtccStopMonitoring(), TR_PTCC_OK);
    tr_ptcc_monitor_t first{};
    ASSERT_EQ(tr_PtccGetMonitor(&first), TR_PTCC_OK);
    ASSERT_TRUE(first.valid);

    // No LabM read either, whose success would clear the error text.
    standin::exec("b.always('read_monitor', {'raise': TimeoutError, 'message': 'silent'})\n"
                  "b.always('module_type', {'return': 0})");
    tr_testing::StderrCapture stderrCapture;
    ASSERT_EQ(tr_PtccStartMonitoring(600), TR_PTCC_OK);
    // The record was not cleared between the two starts, so this count includes the good read of
    // the first run.
    waitForCalls("read_monitor", 3);
    ASSERT_EQ(tr_PtccStopMonitoring(), TR_PTCC_OK);
    EXPECT_NE(stderrCapture.stop().find(") silent\n"), std::string::npos);

    tr_ptcc_monitor_t later{};
    ASSERT_EQ(tr_PtccGetMonitor(&later), TR_PTCC_OK);
    EXPECT_TRUE(later.valid);
    EXPECT_EQ(later.timestamp, first.timestamp);
    EXPECT_STREQ(tr_PtccGetLastPythonError(), "silent");
}

TEST_F(PtccPoller, ASecondStartKeepsTheRunningPollerAndItsPeriod)
{
    ASSERT_EQ(tr_PtccStartMonitoring(600000), TR_PTCC_OK);
    waitForCalls("read_monitor", 1);
    ASSERT_EQ(tr_PtccStartMonitoring(600), TR_PTCC_OK);
    // A poller with the new period would have read again by now.
    standin::exec("import time\ntime.sleep(1.5)");
    // At 600 ms, 1.5 s would fit two more reads; a count still at 1 shows that the 600000 ms
    // period stayed in force.
    EXPECT_EQ(standin::eval("len(b.calls('read_monitor'))"), "1");
}

TEST_F(PtccPoller, StopEndsTheWaitEarly)
{
    ASSERT_EQ(tr_PtccStartMonitoring(600000), TR_PTCC_OK);
    waitForCalls("read_monitor", 1);
    // The stop runs on another thread so that the test can put a 30 s bound on it, against a
    // period of 600 s.
    auto stopped = std::async(std::launch::async, [] { return tr_PtccStopMonitoring(); });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "stop waited for the period";
    EXPECT_EQ(stopped.get(), TR_PTCC_OK);
}

TEST_F(PtccPoller, ReleaseStopsIt)
{
    ASSERT_EQ(tr_PtccStartMonitoring(600), TR_PTCC_OK);
    waitForCalls("read_monitor", 1);
    ASSERT_EQ(tr_PtccRelease(), TR_PTCC_OK);
    const std::string count = standin::eval("len(b.calls('read_monitor'))");
    // 1.3 s covers two periods of 600 ms, enough for a surviving poller to show up in the count.
    standin::exec("import time\ntime.sleep(1.3)");
    EXPECT_EQ(standin::eval("len(b.calls('read_monitor'))"), count);
}

TEST_F(PtccPoller, ACycleLongerThanThePeriodIsFollowedAtOnce)
{
    // The first read holds the cycle past the 3 s period; the next cycle must
    // then start without another period of waiting.
    standin::exec("b.script('read_monitor', {'wait': b.event('first')})");
    ASSERT_EQ(tr_PtccStartMonitoring(3000), TR_PTCC_OK);
    waitForCalls("read_monitor", 1);
    standin::exec("import time\ntime.sleep(3.2)\nb.event('first').set()\n"
                  "released = time.monotonic()");
    waitForCalls("read_monitor", 2);
    // Both times come from Python's monotonic clock, so their difference is meaningful.
    const double gap = std::stod(standin::eval("time.monotonic() - released"));
    ASSERT_EQ(tr_PtccStopMonitoring(), TR_PTCC_OK);
    // Another full wait would make the gap about 3 s, so 2.5 s separates the two behaviours and
    // leaves room for a slow machine.
    EXPECT_LT(gap, 2.5) << "the next cycle waited for a period";
}

} // namespace
