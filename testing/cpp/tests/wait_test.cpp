// Waiting for a condition with a deadline.
#include "tr_testing/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(TrTestingWaitFor, ReturnsOnceAnotherThreadMakesItTrue)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(50ms);
        done = true;
    });
    // Returns soon after the 50 ms; the 20 s only bound a failing run.
    EXPECT_TRUE(tr_testing::waitFor([&] { return done.load(); }, 20s));
    worker.join();
}

TEST(TrTestingWaitFor, GivesUpAfterTheLimit)
{
    int asked = 0;
    const auto start = std::chrono::steady_clock::now();
    // The count never gets below 0, so the condition stays false while asked records the tries.
    // Expecting just two leaves room for a slow machine.
    EXPECT_FALSE(tr_testing::waitFor([&] { return ++asked < 0; }, 100ms, 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_GE(asked, 2);
}

TEST(TrTestingWaitFor, AsksOnceMoreAtTheDeadline)
{
    int asked = 0;
    // With no time at all the loop is never entered: the single call is the one after it.
    EXPECT_TRUE(tr_testing::waitFor([&] { return ++asked == 1; }, 0ms));
    EXPECT_EQ(asked, 1);
}

} // namespace
