// Several threads on the C interface while the poller runs: every call must
// get its own answer, and nothing may deadlock, race or leak.
#include <gtest/gtest.h>
#include <tr_ptcc.h>

#include <atomic>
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
    testing::internal::CaptureStderr();  // the poller's period warning, the odd values' lines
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
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(tr_PtccRelease(), TR_PTCC_OK);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(standin::eval("len(b.calls('set_pwm'))"), std::to_string(kThreads * kRounds));
}

}  // namespace
