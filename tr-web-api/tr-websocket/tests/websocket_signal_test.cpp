// The thread-safe signal.
#include "websocket_signal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tr_websocket {
namespace {

// Drives a Signal from one thread. Slots append to a vector or bump counters, so what an emission
// called, and in what order, is read back afterwards. The second test changes the slot list from
// inside a running emission.
TEST(WsSignal, CallsSlotsInConnectionOrderWithTheArguments)
{
    Signal<const std::string&, int> signal;
    std::vector<std::string> calls;
    signal.connect([&](const std::string& s, int i) { calls.push_back("a" + s + std::to_string(i)); });
    const auto b =
        signal.connect([&](const std::string& s, int i) { calls.push_back("b" + s + std::to_string(i)); });
    signal.connect([&](const std::string& s, int i) { calls.push_back("c" + s + std::to_string(i)); });
    signal("x", 1);
    EXPECT_TRUE(signal.disconnect(b));
    // The handle is spent after the first disconnect, so a repeat reports false and leaves slots a
    // and c connected.
    EXPECT_FALSE(signal.disconnect(b));
    signal("y", 2);
    signal.disconnectAll();
    signal("z", 3);
    EXPECT_EQ(calls, (std::vector<std::string>{"ax1", "bx1", "cx1", "ay2", "cy2"}));
    EXPECT_EQ(signal.slotCount(), 0u);
}

TEST(WsSignal, ASlotMayDisconnectItselfAndConnectOthers)
{
    Signal<> signal;
    int once = 0;
    int later = 0;
    // Declared before the slot exists because the lambda captures it by reference and reads the
    // handle connect returns later.
    Signal<>::Connection self = 0;
    self = signal.connect([&] {
        ++once;
        signal.disconnect(self);
        signal.connect([&] { ++later; });
    });
    signal();
    signal();
    EXPECT_EQ(once, 1);
    EXPECT_EQ(later, 1); // connected during the first emission, called by the second
}

} // namespace
} // namespace tr_websocket
