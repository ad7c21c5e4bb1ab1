// The thread-safe signal under concurrent use.
#include "websocket_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tr_websocket {
namespace {

// Emits from two threads while a third keeps connecting and disconnecting an empty slot. The
// permanent slot adds to an atomic sum, so a lost or doubled call shows in the total.
TEST(WsSignal, ConnectingAndEmittingFromSeveralThreads)
{
    Signal<int> signal;
    std::atomic<long> sum{0};
    signal.connect([&](int v) { sum += v; });
    std::atomic<bool> done{false};
    std::thread churn([&] {
        while (!done) {
            const auto id = signal.connect([&](int) {});
            signal.disconnect(id);
        }
    });
    std::vector<std::thread> emitters;
    for (int t = 0; t < 2; ++t) {
        emitters.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                signal(1);
            }
        });
    }
    for (auto& e : emitters) {
        e.join();
    }
    // Churn runs until the emitters are joined, so the slot list keeps changing throughout their
    // emissions.
    done = true;
    churn.join();
    // Two emitters times 20000 emissions of 1.
    EXPECT_EQ(sum, 40000);
    EXPECT_EQ(signal.slotCount(), 1u);
}

} // namespace
} // namespace tr_websocket
