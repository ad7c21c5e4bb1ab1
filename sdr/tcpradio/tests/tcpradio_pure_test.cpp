// tcpradio's command decoding on the FPGA model in process (also under
// qemu-arm, where the double-to-unsigned conversion is the board's).
// Known answers worked out with exact fractions outside this code.
#include <gtest/gtest.h>

#include "tcpradio.h"

namespace {

// Drives tr_command directly, without sockets or threads, and reads the configuration registers
// back to check what each command word changed. The suite maps channel 2's windows once into the
// shared tr_fpga, and the start values are rewritten before each fixture test, so no test depends
// on registers left by another.
class Tcpradio : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(fpga_open("/dev/mem"), 0); // the model: private memory
        const tr_channel* ch = tr_channel_of(2);
        ASSERT_TRUE(ch);
        tr_fpga.cfg = fpga_map(ch->cfg, 4096);
        tr_fpga.sts = fpga_map(ch->sts, 4096);
        tr_fpga.fifo = fpga_map(ch->fifo, 8 * 4096);
        ASSERT_TRUE(tr_fpga.cfg && tr_fpga.sts && tr_fpga.fifo);
    }
    void SetUp() override
    {
        tr_rx_defaults();
        tr_tx_defaults();
    }
    static uint32_t r32(uint32_t off) { return fpga_rd32(tr_fpga.cfg, off); }
    static uint16_t r16(uint32_t off) { return fpga_rd16(tr_fpga.cfg, off); }
    static uint8_t r8(uint32_t off) { return fpga_rd8(tr_fpga.cfg, off); }
};

// Needs no fixture, since the lookup reads only a constant table; 0 and 3 are the numbers just
// outside the valid range.
TEST(TcpradioChannels, WindowsAndPorts)
{
    EXPECT_EQ(tr_channel_of(0), nullptr);
    EXPECT_EQ(tr_channel_of(3), nullptr);
    EXPECT_EQ(tr_channel_of(1)->fifo, 0x42000000u);
    EXPECT_EQ(tr_channel_of(1)->port, 1001);
    EXPECT_EQ(tr_channel_of(2)->cfg, 0x80000000u);
    EXPECT_EQ(tr_channel_of(2)->sts, 0x81000000u);
    EXPECT_EQ(tr_channel_of(2)->port, 1002);
}

TEST_F(Tcpradio, FrequencyWordsSetIncrementAndSync)
{
    // The increment is word / 122880000 * 2^30, rounded: 1 Hz gives 8.74, so 9, and 61440000, half
    // the clock, gives 2^29.
    struct {
        uint32_t word, inc;
    } cases[] = {{0, 0},
                 {1, 9},
                 {600000, 5242880},
                 {14200000, 124081493},
                 {61440000, 536870912},
                 {0x0FFFFFFE, 2345624788u},
                 {0x0FFFFFFF, 2345624797u}}; // above INT32_MAX
    for (int role : {TR_ROLE_RX_CONTROL, TR_ROLE_TX_CONTROL}) {
        // The receiver's control role is 0, so a nonzero role selects the transmitter's registers.
        const uint32_t freq = role ? TR_TX_FREQ : TR_RX_FREQ, sync = role ? TR_TX_SYNC : TR_RX_SYNC;
        for (auto& c : cases) {
            tr_command(role, c.word);
            EXPECT_EQ(r32(freq), c.inc) << c.word;
            EXPECT_EQ(r8(sync), c.word == 0 ? 1 : 0) << c.word;
        }
    }
}

TEST_F(Tcpradio, RateCodesAndSevenUnchanged)
{
    const uint16_t rates[7] = {2560, 1280, 640, 320, 160, 80, 40};
    for (int role : {TR_ROLE_RX_CONTROL, TR_ROLE_TX_CONTROL}) {
        // Both sides are reset for each role; otherwise the second pass would find the first
        // role's last rate, 40, in the register expected to stay at 640.
        tr_rx_defaults();
        tr_tx_defaults();
        const uint32_t reg = role ? TR_TX_RATE : TR_RX_RATE, other = role ? TR_RX_RATE : TR_TX_RATE;
        for (uint32_t code = 0; code < 7; ++code) {
            // Bits 3 to 27 are all set to show that they don't affect the code.
            tr_command(role, 0x1FFFFFF8u | code);
            EXPECT_EQ(r16(reg), rates[code]);
            tr_command(role, 0x10000007u);
            EXPECT_EQ(r16(reg), rates[code]);
            EXPECT_EQ(r16(other), 640);
        }
    }
}

TEST_F(Tcpradio, PttOnlyOnTransmitterControl)
{
    // The steps build on each other, as gpio keeps its level between them. Receiver words and the
    // unassigned top digits 4 and F must leave it unchanged, and the last step sets it to 1 so
    // that the reset after the loop has something to clear.
    struct {
        int role;
        uint32_t word;
        uint8_t gpio;
    } steps[] = {{TR_ROLE_RX_CONTROL, 0x20000000, 0}, {TR_ROLE_TX_CONTROL, 0x20000000, 1},
                 {TR_ROLE_RX_CONTROL, 0x30000000, 1}, {TR_ROLE_TX_CONTROL, 0x40000000, 1},
                 {TR_ROLE_TX_CONTROL, 0xFFFFFFFF, 1}, {TR_ROLE_TX_CONTROL, 0x3FFFFFFF, 0},
                 {TR_ROLE_TX_CONTROL, 0x2FFFFFFF, 1}};
    for (auto& s : steps) {
        tr_command(s.role, s.word);
        EXPECT_EQ(r8(TR_GPIO), s.gpio) << std::hex << s.word;
    }
    tr_tx_defaults(); // a closing transmitter control
    EXPECT_EQ(r8(TR_GPIO), 0);
    EXPECT_EQ(r32(TR_TX_FREQ), 0x500000u);
}

} // namespace
