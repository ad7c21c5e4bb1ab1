// Threads switching shunts and checking the module on one CLCRHardware:
// the bus is never open twice in the process and the expander ends on the
// shunt the object reports. Threads setting and reading one CLCRGenerator
// while its sequences run.
#include "lcr_emu_support.h"

#include <lcr_generator.h>
#include <lcr_hw.h>
#include <tr_board_sim.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class LcrThreads : public lcr_test::LcrBoard {
protected:
    // Time on the wire, outside the emulation's locks: requests of
    // different threads overlap unless the object keeps them apart.
    std::string options() const override { return "latency_us=20"; }
};

TEST_F(LcrThreads, SwitchingAndCheckingTogether)
{
    CLCRHardware hw;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&hw, &failures, t] {
            for (int i = 0; i < 60; i++)
                if (hw.setI2CShunt(static_cast<lcr_shunt>((i * 7 + t * 3) % 6)) != LCR_OK)
                    failures++;
        });
    for (int t = 0; t < 2; t++)
        threads.emplace_back([&hw, &failures] {
            for (int i = 0; i < 60; i++) {
                if (hw.checkExtensionModuleConnection(true) != LCR_OK || !hw.isExtensionConnected(true))
                    failures++;
                (void)hw.getShunt();
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    const lcr_test::Expander e = state();
    EXPECT_EQ(e.doubleOpen, 0);
    EXPECT_EQ(board->inflight()["i2c-0"].open, 1);
    const int shunt = hw.getShunt();
    ASSERT_GE(shunt, 0);
    EXPECT_EQ(e.regs, lcr_test::shuntRegisters(shunt));
    EXPECT_EQ(e.pins, 1 << shunt);
}

TEST(LcrGeneratorThreads, SettersGettersAndSequencesTogether)
{
    tr_board_sim::reset();
    CLCRGenerator g;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&g] {
        for (unsigned i = 1; i <= 200; i++) {
            g.setFreq(i * 100);
            g.setAmplitude(0.5f / static_cast<float>(i));
            g.setOffset(0.25f / static_cast<float>(i));
        }
    });
    threads.emplace_back([&g, &failures] {
        for (int i = 0; i < 200; i++)
            if (g.getFreq() == 0 || g.getAmplitude() <= 0 || g.getOffset() < 0)
                failures++;
    });
    threads.emplace_back([&g, &failures] {
        for (int i = 0; i < 50; i++)
            if (g.start() != 0 || g.setSettings() != 0 || g.stop() != 0)
                failures++;
    });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(g.getFreq(), 20000u);
}

} // namespace
