// The library against what it did not write: Debian's i2c-tools on the same
// emulated board, and the real kernel's answers to MII requests.
#include "emu_board.h"

#include <mcp47x6.h>
#include <tr_hw.h>

#include <tr_testing/process.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// A program on the board without this process's preloads (board-emu-run
// adds the emulation itself).
tr_testing::RunResult onBoard(const std::vector<std::string>& command)
{
    std::vector<std::string> argv = {"env", "-u", "LD_PRELOAD", TR_BOARD_EMU_RUN};
    argv.insert(argv.end(), command.begin(), command.end());
    return tr_testing::run(argv);
}

TEST(I2CToolsEmu, ReadsTheLevelTheLibrarySet)
{
    tr_hw_test::EmuBoard emu;
    emu->i2cBus(0);
    emu->i2cDevice(0, 0x60, "mcp4716");
    ASSERT_EQ(tr_setExtTriggerLevel(3.3f), 0);
    const tr_testing::RunResult r = onBoard({"/usr/sbin/i2ctransfer", "-y", "0", "r6@0x60"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Status with RDY and POR, 341 left-justified in 16 bits, the EEPROM's
    // configuration and an empty EEPROM level.
    EXPECT_EQ(r.out, "0xc0 0x55 0x40 0xc0 0x00 0x00\n");
}

TEST(I2CToolsEmu, LibraryReadsWhatTheToolWrote)
{
    tr_hw_test::EmuBoard emu;
    emu->i2cBus(0);
    emu->i2cDevice(0, 0x60, "mcp4716");
    // Fast write of the full-scale code.
    const tr_testing::RunResult r = onBoard({"/usr/sbin/i2ctransfer", "-y", "0", "w2@0x60", "0x0f", "0xfc"});
    ASSERT_EQ(r.status, 0) << r.err;
    float volts = 0;
    ASSERT_EQ(tr_getExtTriggerLevel(&volts), 0);
    EXPECT_NEAR(volts, 9.9f, 1e-4);
}

// MII refusals as the kernel gives them, in a network namespace of the
// probe's own: no eth0 at all, then an eth0 without a PHY (a veth pair).
TEST(PhyKernel, RefusalsBecome16)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "network namespaces need root";
    }
    struct Case {
        const char* name;
        std::string script;
        const char* logged;
    };
    const Case cases[] = {
        {"no eth0", "exec \"$0\"", "phy_read (-19)"},
        {"veth eth0", "ip link add eth0 type veth peer name trpeer0 && ip link set eth0 up && exec \"$0\"",
         "phy_read (-95)"},
    };
    for (const Case& c : cases) {
        const tr_testing::RunResult r =
            tr_testing::run({"env", "-u", "LD_PRELOAD", "-u", "TR_BOARD_EMU", "unshare", "-n", "sh", "-c",
                             c.script, TR_HW_PHY_PROBE});
        if (r.status != 0 && r.err.find("unshare") != std::string::npos) {
            GTEST_SKIP() << "no network namespaces here: " << r.err;
        }
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "get=16 set=16\n") << c.name;
        EXPECT_THAT(r.err, HasSubstr(c.logged)) << c.name;
        EXPECT_THAT(r.err, HasSubstr("phy_write (")) << c.name;
    }
}

} // namespace
