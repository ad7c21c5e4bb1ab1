// skylisten's pure pieces on the FPGA model in process (also under
// qemu-arm, where the double-to-unsigned conversion is the board's): phase
// increments, C&C decoding, the discovery reply, batch sizes. Known
// answers worked out with exact fractions outside this code.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "skylisten.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the decoding functions against the model's registers and reads the results back. The
// fixture maps the three windows once, before its first test, so register contents and sl persist
// between its tests; each register test therefore writes the values it compares. The SdrCommon
// tests run without the fixture.
class Skylisten : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(fpga_open("/dev/mem"), 0); // the model: private memory
        sl_fpga.cfg = fpga_map(0x40000000u, 4096);
        sl_fpga.sts = fpga_map(0x41000000u, 4096);
        sl_fpga.fifo = fpga_map(0x42000000u, 16 * 4096);
        ASSERT_TRUE(sl_fpga.cfg && sl_fpga.sts && sl_fpga.fifo);
    }
    static uint32_t freq(int rx) { return fpga_rd32(sl_fpga.cfg, (uint32_t)(SL_RX_FREQ + 4 * rx)); }
    static void cc(uint8_t c0, uint32_t f)
    {
        const uint8_t c[5] = {c0, (uint8_t)(f >> 24), (uint8_t)(f >> 16), (uint8_t)(f >> 8), (uint8_t)f};
        sl_process_ep2(c);
    }
};

TEST(SdrCommon, PhaseIncrements32WrapAndStayUnsigned)
{
    struct {
        double f;
        uint32_t inc;
    } cases[] = {{0, 0},
                 {600000, 20615843},
                 {7097000, 243851063},
                 {100000000, 3435973836u}, // above INT32_MAX
                 {124999999, 4294967261u},
                 {125000000, 0},
                 {132097500, 243868243}, // wraps onto 7097500
                 {250000001, 34},
                 {4294967295.0, 1545064491}};
    for (auto& c : cases)
        EXPECT_EQ(sdr_phase32(c.f, 125e6), c.inc) << c.f;
}

// Argument i sets bit i - 1 when it is 2, so 1 2 1 gives 0x2. A missing, out-of-range, empty or
// partly numeric argument must fail.
TEST(SdrCommon, ChannelArguments)
{
    struct {
        std::vector<const char*> args;
        int count, result;
        unsigned word;
    } cases[] = {{{"p", "1", "2", "1"}, 3, 0, 0x2},
                 {{"p", "2", "2"}, 2, 0, 0x3},
                 {{"p", "1"}, 2, -1, 0},
                 {{"p", "1", "3"}, 2, -1, 0},
                 {{"p", "1", "2x"}, 2, -1, 0},
                 {{"p", ""}, 1, -1, 0},
                 {{"p", "99999999999999999999"}, 1, -1, 0}};
    for (auto& c : cases) {
        unsigned word = 0;
        EXPECT_EQ(sdr_parse_channels((int)c.args.size(), const_cast<char**>(c.args.data()), c.count, &word),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(word, c.word);
        }
    }
}

TEST_F(Skylisten, FrequencyAddressesRx1ToRx8)
{
    const uint8_t c0[8] = {0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x24};
    for (int rx = 0; rx < 8; ++rx) {
        cc(c0[rx], 7097000);
        EXPECT_EQ(freq(rx), 243851063u) << rx;
        cc(c0[rx] | 1, 132097500); // MOX set: the same
        EXPECT_EQ(freq(rx), 243868243u) << rx;
    }
    // Every frequency register now holds 243868243, so a stray write of 600 kHz would show up as
    // 20615843.
    uint32_t before[8];
    for (int rx = 0; rx < 8; ++rx)
        before[rx] = freq(rx);
    // These addresses lie on both sides of the accepted ranges, 0x04 to 0x11 and 0x24 to 0x25.
    for (uint8_t c0 : {0x02, 0x03, 0x12, 0x13, 0x22, 0x23, 0x26, 0x7E, 0xFF})
        cc(c0, 600000);
    for (int rx = 0; rx < 8; ++rx)
        EXPECT_EQ(freq(rx), before[rx]) << rx;
}

// The order of the rows matters: rate code 3 keeps the register's value, so row four expects the
// 250 of row three and row six the 1000 of row five. Receivers come from bits 3 to 5 of the last
// byte, so 0xC7 still means one.
TEST_F(Skylisten, AddressZeroReceiversAlwaysRateOnlyForCodes0To2)
{
    struct {
        uint8_t c1, c4;
        int receivers;
        uint16_t rate;
    } cases[] = {{0x00, 0x00, 1, 1000}, {0x01, 0x08, 2, 500},  {0x02, 0x38, 8, 250},
                 {0x03, 0x10, 3, 250},  {0xFC, 0xC7, 1, 1000}, {0xFF, 0xFF, 8, 1000}};
    for (auto& c : cases) {
        const uint8_t set[5] = {0x01, c.c1, 0, 0, c.c4};
        sl_process_ep2(set);
        EXPECT_EQ(atomic_load(&sl.receivers), c.receivers);
        EXPECT_EQ(fpga_rd16(sl_fpga.cfg, SL_RX_RATE), c.rate);
    }
}

TEST_F(Skylisten, DiscoveryReplyAndBatches)
{
    // The 0xAA filling exposes a byte among the first 60 that the reply fails to set.
    Bytes buf(SDR_PACKET, 0xAA);
    const uint8_t mac[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(sl_discovery_reply(buf.data(), 0, mac), 60u);
    Bytes want = {0xef, 0xfe, 2,   2,   0x11, 0x22, 0x33, 0x44, 0x55, 0x19,
                  0x01, 'T',  'R', 'E', 'L',  'V',  'I',  'K',  'A',  8};
    want.resize(60, 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 60), want);
    // Entry 0 only fills the index, since n starts at 1.
    const int packets[9] = {0, 2, 3, 5, 6, 8, 9, 11, 12};
    for (int n = 1; n <= 8; ++n)
        EXPECT_EQ(sl_packets(n), packets[n]) << n;
}

} // namespace
