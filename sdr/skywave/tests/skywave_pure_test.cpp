// skywave's pure pieces: tables, band search, box words, C&C decoding and
// box traffic, on the FPGA model in process and recorded I2C and serial
// writes. Known answers computed outside this code (Python, float32
// rounding through struct, for the envelope and drive tables).
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "fpga_model.h"
#include "recorder_io.h"
#include "skywave.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pins the length rules next to the header bytes: a frame of type 1 counts only at its full 1032
// bytes, while a start command is accepted with just its 4 header bytes.
TEST(SdrCommon, ClassifiesByFirstBytesAndIgnoresShortOnes)
{
    struct Case {
        Bytes head;
        size_t len;
        sdr_kind kind;
    } cases[] = {
        {{0xef, 0xfe, 0x02, 0x00}, 63, SDR_DISCOVERY}, {{0xef, 0xfe, 0x04, 0x00}, 64, SDR_STOP},
        {{0xef, 0xfe, 0x04, 0x01}, 64, SDR_START},     {{0xef, 0xfe, 0x04, 0x03}, 4, SDR_START},
        {{0xef, 0xfe, 0x04, 0x04}, 64, SDR_IGNORED},   {{0xef, 0xfe, 0x01, 0x02}, 1032, SDR_EP2},
        {{0xef, 0xfe, 0x01, 0x02}, 1031, SDR_IGNORED}, {{0xef, 0xfe, 0x02}, 3, SDR_IGNORED},
        {{0xef, 0xfe, 0x01, 0x06}, 1032, SDR_IGNORED}, {{0xfe, 0xef, 0x02, 0x00}, 63, SDR_IGNORED},
    };
    for (const Case& c : cases) {
        Bytes d = c.head;
        // Zero-fills up to the length passed on, so the classifier may read every byte it is told
        // about.
        d.resize(std::max<size_t>(c.len, d.size()));
        EXPECT_EQ(sdr_classify(d.data(), c.len), c.kind) << "case " << (&c - cases);
    }
}

TEST(SdrCommon, DiscoveryReplyDoesNotEchoTheRequest)
{
    // The 0xAA fill stands for an old request in the buffer; a reply byte left unwritten would
    // show up against the zeros in want.
    Bytes buf(1032, 0xAA);
    const uint8_t mac[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(sdr_discovery_reply(buf.data(), 1, mac, 0x20, 0x01), 60u);
    Bytes want = {0xef, 0xfe, 3, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x20, 0x01};
    want.resize(60, 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 60), want);
}

TEST(Skywave, PhaseIncrements)
{
    // An increment is f / clock * 2^30, rounded to nearest: 600000 at 125 MHz gives 5153960.76 and
    // so 5153961, while 61440000 gives 527765581.33 and is rounded down.
    struct {
        double f, clock;
        uint32_t inc;
    } cases[] = {{600000, 125e6, 5153961},     {61440000, 125e6, 527765581}, {7100000, 125e6, 60988536},
                 {14200000, 125e6, 121977071}, {600, 48000, 13421773},       {0, 125e6, 0}};
    for (auto& c : cases)
        EXPECT_EQ(sdr_phase30(c.f, c.clock), c.inc) << c.f;
}

// The half value shows why the float steps matter. Exact sums would put entry 500 of the 1001
// table at about 3050000, but the single-precision running sum gives 3049944, so a rewrite in
// double fails here. The last entry may also end one above the peak, 6100001, because the scaled
// float is rounded once more.
TEST(Skywave, EnvelopeTablesMatchTheirSingleAndDoublePrecisionSteps)
{
    struct {
        int n;
        float peak;
        int64_t sum;
        int32_t quarter, half, last3[3];
    } cases[] = {{1001, 6100000.0f, 3059116714, 215050, 3049944, {6099998, 6100000, 6100001}},
                 {481, 32000.0f, 7728004, 1133, 16000, {32000, 32000, 32000}}};
    for (auto& c : cases) {
        std::vector<int32_t> t(static_cast<size_t>(c.n) + 1);
        sw_envelope(c.n, c.peak, t.data());
        // The total covers the entries that are not checked one by one; it needs 64 bits, as the
        // first table adds up to over 3 * 10^9.
        EXPECT_EQ(std::accumulate(t.begin(), t.end(), int64_t{0}), c.sum) << c.n;
        EXPECT_EQ(t[0], 0);
        EXPECT_EQ(t[static_cast<size_t>(c.n / 4)], c.quarter);
        EXPECT_EQ(t[static_cast<size_t>(c.n / 2)], c.half);
        EXPECT_EQ((std::vector<int32_t>(t.end() - 3, t.end())), (std::vector<int32_t>(c.last3, c.last3 + 3)));
    }
}

TEST(Skywave, DriveAttenuationTable)
{
    uint8_t t[256];
    sw_calc_log_lookup(t);
    const std::pair<int, int> known[] = {{0, 63},   {1, 63},  {5, 63},  {100, 16}, {127, 12},
                                         {128, 11}, {200, 4}, {254, 0}, {255, 0}};
    for (auto [i, v] : known)
        EXPECT_EQ(t[i], v) << i;
    // Guards the entries missing from the list above. The int start value keeps the sum from being
    // taken in 8 bits.
    EXPECT_EQ(std::accumulate(t, t + 256, 0), 4225);
}

TEST(Skywave, BandSearchUpperEdgeInsideLowerEdgeOutside)
{
    // 5300000 tells the two lists apart, since just the nucleo list has a band there. 0x80000000
    // turns negative as a signed key, lies below the first edge and so gives 0.
    const std::tuple<uint32_t, int, int> cases[] = {{0, 0, 0},        {1700000, 0, 0},    {1700001, 1, 1},
                                                    {2100000, 1, 1},  {2100001, 0, 0},    {5300000, 0, 3},
                                                    {7100000, 3, 4},  {14200000, 5, 6},   {55000000, 10, 11},
                                                    {55000001, 0, 0}, {0x80000000u, 0, 0}};
    for (auto [f, misc, nucleo] : cases) {
        EXPECT_EQ(sw_band_misc(f), misc) << f;
        EXPECT_EQ(sw_band_nucleo(f), nucleo) << f;
    }
}

TEST(Skywave, IcomBandCodes)
{
    const std::tuple<uint32_t, int, int> cases[] = {
        {1900000, 0x01, 0x80},  {2000000, 0x03, 0x50},  {3700000, 0x03, 0x50},  {7100000, 0x07, 0x00},
        {10100000, 0x10, 0x00}, {14200000, 0x14, 0x00}, {18100000, 0x18, 0x00}, {21200000, 0x21, 0x00},
        {24900000, 0x24, 0x00}, {28500000, 0x28, 0x00}};
    for (auto [f, code, x] : cases) {
        // Starts at a value no band uses, so a call that forgets to write x for the bands with
        // 0x00 is caught.
        uint8_t got_x = 0xff;
        EXPECT_EQ(sw_icom_band(f, &got_x), code) << f;
        EXPECT_EQ(got_x, x) << f;
    }
}

TEST(Skywave, AlexWords)
{
    // Two cases to trace: with receivers at 1000000 and 52000000, the higher one sets bit 3 of the
    // receive word and bit 13 of the transmit word. In the last case MOX is on, so the transmit
    // word follows tx = 2000000 (bit 7) although both receivers are at 7100000.
    struct {
        uint16_t a0, a1;
        uint32_t tx, rx1, rx3;
        uint16_t rx_word, tx_word;
    } cases[] = {
        {0x0000, 0x0000, 7100000, 7100000, 7100000, 0x0021, 0x0128},
        {0x0001, 0x0000, 14200000, 14200000, 14200000, 0x8003, 0x1918},
        {0x0000, 0x0000, 0, 1000000, 52000000, 0x0009, 0x2108}, // above 50 MHz
        {0x0000, 0x8040, 0, 7100000, 7100000, 0x0009, 0x0108},  // manual, bypass
        {0x0060, 0x803F, 0, 7100000, 7100000, 0x1177, 0x0108},  // manual filters
        {0x0086, 0x0000, 0, 1000000, 1000000, 0x7801, 0x0188},  // below 1.416 MHz
        {0x0000, 0x0000, 0, 6499999, 6499999, 0x0041, 0x0128},  // "to 6499999"
        {0x0000, 0x0000, 0, 6500000, 6500000, 0x0021, 0x0128},
        {0x0000, 0x0000, 0, 1416000, 1416000, 0x0041, 0x0188},   // "from 1416000"
        {0x0000, 0x0000, 0, 15000000, 15000000, 0x0003, 0x0118}, // "above" 15 MHz: not yet
        {0x0000, 0x0000, 0, 15000001, 15000001, 0x0003, 0x8108},
        {0x0101, 0x0080, 2000000, 7100000, 7100000, 0x8021, 0x1288}, // MOX, no bit 11
    };
    for (auto& c : cases) {
        EXPECT_EQ(sw_alex_rx_word(c.a0, c.a1, c.rx1, c.rx3), c.rx_word) << (&c - cases);
        EXPECT_EQ(sw_alex_tx_word(c.a0, c.a1, c.tx, c.rx1, c.rx3), c.tx_word) << (&c - cases);
    }
}

TEST(Skywave, Dac0WordAndTheNegativeCase)
{
    EXPECT_EQ(sw_dac0_word(0, 0), 4065);
    EXPECT_EQ(sw_dac0_word(10, 1), 2723);
    EXPECT_EQ(sw_dac0_word(31, 2), 642);
    // 61 dB: the formula gives -30, whose 16 bits would set the power-down bits.
    EXPECT_EQ(sw_dac0_word(31, 3), 0);
}

TEST(Skywave, KeyerSpeedZeroIsNoDivisor)
{
    EXPECT_EQ(sw_dot_ms(25), 48);
    EXPECT_EQ(sw_dash_ms(25, 50), 144);
    // Weight 60 stretches the dash to 3.6 dots: 60 * 3600 / (20 * 50) = 216, with a dot of 60 ms.
    EXPECT_EQ(sw_dash_ms(20, 60), 216);
    EXPECT_EQ(sw_dot_ms(0), 1200);
    EXPECT_EQ(sw_dash_ms(0, 50), 3600);
}

// C&C decoding on the model and the recorded box traffic.
class SkywaveCc : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one set of mapped windows, and register
    // values written by one test are still there in the next.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(fpga_open("/dev/mem"), 0);
// SW_WINDOWS applies this to each window it lists, storing the mapping in the sw_fpga field of the
// same name; sizes are given in pages of 4096 bytes.
#define MAP(name, addr, pages) ASSERT_NE(sw_fpga.name = fpga_map(addr, (pages)*4096u), nullptr);
        SW_WINDOWS(MAP)
#undef MAP
    }
    // Puts back the software state that tests change: one test ends with receiver sync on and
    // another with attenuation set, and either would alter what later commands do. The FPGA
    // registers are not reset here, so a test must write a register before relying on its old
    // value.
    void SetUp() override
    {
        sw_boxes_init();
        sw.rx_sync_data = 0;
        sw.rx_att_data = 0;
        i2c_writes.clear();
        uart_writes.clear();
        present.clear();
    }
    // Drops the writes made by the probe itself, so that a test sees just the traffic its own
    // commands cause. The boxes stay in present and go on answering.
    void probe(std::set<int> boxes)
    {
        present = boxes;
        sw_probe();
        i2c_writes.clear();
    }
    // Takes the five bytes C0 to C4. C0 holds the address shifted left by one with MOX in bit 0,
    // so 0x12 is address 9 and 0x01 is address 0 with MOX. process_ep2 gets no length, so pass all
    // five.
    static void cc(std::initializer_list<uint8_t> b)
    {
        process_ep2(Bytes(b).data());
    }
    static uint32_t cfg32(uint32_t off)
    {
        return fpga_rd32(sw_fpga.cfg, off);
    }
    static uint8_t cfg8(uint32_t off)
    {
        return fpga_rd8(sw_fpga.cfg, off);
    }
};

TEST_F(SkywaveCc, Address0SetsReceiversRateGpioOut)
{
    // MOX, rate 3, C2 bits 1-4 = 0xA, C3 & 3 = 2, 4 receivers.
    cc({0x01, 0x03, 0x14, 0x02, 3 << 3});
    EXPECT_EQ(sw.receivers.load(), 4);
    EXPECT_EQ(sw.rate.load(), 3);
    // The divisor halves with each rate step: 125 for rate 3 here, 500 for rate 1 below.
    EXPECT_EQ(fpga_rd16(sw_fpga.cfg, CFG_RX_RATE), 125);
    // MOX lands in bit 0, C3 & 3 in bits 2-3 and the C2 bits in bits 4-7, which makes 0xA9.
    EXPECT_EQ(cfg8(CFG_GPIO_OUT), 0x01 | (0xA << 4) | (2 << 2));
    // Receiving: bit 1 is 1 without attenuation, else C3 bit 2.
    cc({0x00, 0x01, 0x00, 0x00, 0x00});
    EXPECT_EQ(cfg8(CFG_GPIO_OUT), 0x02);
    EXPECT_EQ(fpga_rd16(sw_fpga.cfg, CFG_RX_RATE), 500);
    // Address 10 with a nonzero C4 turns attenuation on, which switches the source of GPIO bit 1
    // for the next two commands.
    cc({0x14, 0, 0, 0, 5});
    cc({0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(cfg8(CFG_GPIO_OUT), 0x00);
    cc({0x00, 0x00, 0x00, 0x04, 0x00});
    EXPECT_EQ(cfg8(CFG_GPIO_OUT), 0x02); // C3 bit 2 with attenuation
}

TEST_F(SkywaveCc, FrequencyLimitAndRx2Sync)
{
    cc({0x02, 0x03, 0xA9, 0x80, 0x00}); // 61440000: taken
    EXPECT_EQ(cfg32(CFG_TX_FREQ), 527765581u);
    // Sets a different frequency first; otherwise a wrongly accepted 61440001 could hardly be told
    // from the 61440000 already in the register.
    cc({0x02, 0x00, 0x6C, 0x5B, 0xC0}); // 7101376
    uint32_t before = cfg32(CFG_TX_FREQ);
    cc({0x02, 0x03, 0xA9, 0x80, 0x01}); // 61440001: ignored
    EXPECT_EQ(cfg32(CFG_TX_FREQ), before);

    cc({0x06, 0x00, 0x6C, 0x5B, 0xC0}); // RX2 free
    EXPECT_EQ(cfg32(CFG_RX_FREQ + 4), sdr_phase30(7101376, 125e6));
    cc({0x04, 0x00, 0xD6, 0xD8, 0x00}); // RX1 14080000
    // C4 bit 7 turns sync on. RX2's register must change at once, without waiting for another RX1
    // frequency.
    cc({0x00, 0, 0, 0, 0x80});          // sync on: RX2 follows RX1
    EXPECT_EQ(cfg32(CFG_RX_FREQ + 4), sdr_phase30(14080000, 125e6));
    cc({0x06, 0x00, 0x6C, 0x5B, 0xC0}); // ignored while slaved
    EXPECT_EQ(cfg32(CFG_RX_FREQ + 4), sdr_phase30(14080000, 125e6));
    // While sync is on, one RX1 command must move both receivers.
    cc({0x04, 0x00, 0x6C, 0x5B, 0xC0});
    EXPECT_EQ(cfg32(CFG_RX_FREQ + 4), sdr_phase30(7101376, 125e6));
}

TEST_F(SkywaveCc, MoxChangeReachesTheAlexRelaysWithoutAFrequencyChange)
{
    cc({0x04, 0x00, 0x6C, 0x5B, 0xC0});
    // Settles the words for receiving first, so that the later difference can come from MOX alone.
    sw_box_writers();
    uint32_t rx = fpga_rd32(sw_fpga.alex, 0);
    cc({0x01, 0, 0, 0, 0}); // MOX on, same frequencies
    sw_box_writers();
    EXPECT_NE(fpga_rd32(sw_fpga.alex, 0), rx);
    // Bit 15 of the receive word comes from the MOX bit, as antenna_rx_bits builds it.
    EXPECT_EQ(box.alex_data_rx & 0x8000, 0x8000);
    cc({0x00, 0, 0, 0, 0}); // and off again
    sw_box_writers();
    EXPECT_EQ(box.alex_data_rx & 0x8000, 0);
}

TEST_F(SkywaveCc, ProbeOrderAndBytes)
{
    present = {0x20, 0x1A};
    sw_probe();
    // 0x20 and 0x1A answer and get further writes; each silent address gets one write and is then
    // left alone. Order matters, since the whole list is compared. Just the writes to 0x20 carry
    // the force flag.
    std::vector<I2cWrite> want = {{0x20, true, {0x02, 0, 0}},  {0x20, true, {0x06, 0, 0}},
                                  {0x21, false, {0x02, 0, 0}}, {0x22, false, {0x02, 0, 0}},
                                  {0x23, false, {0x02, 0, 0}}, {0x28, false, {0xA9, 0, 0}},
                                  {0x60, false, {0x0F, 0xFF}}, {0x61, false, {0x0F, 0xFF}},
                                  {0x40, false, {0x01, 0, 0}}, {0x55, false, {0x00, 0x00, 0x10, 0x02, 0x00}},
                                  {0x1A, false, {0x1E, 0x00}}};
    // Each codec word goes out high byte first, 0x0C51 as 0x0C, 0x51.
    for (auto p : {0x0C51, 0x1200, 0x046F, 0x066F, 0x0814, 0x0A00, 0x0E42, 0x1201, 0x0C41})
        want.push_back({0x1A, false, {uint8_t(p >> 8), uint8_t(p)}});
    EXPECT_EQ(i2c_writes, want);
    EXPECT_EQ(box.i2c_pene, 1);
    EXPECT_EQ(box.i2c_codec, 1);
    EXPECT_EQ(box.i2c_alex + box.i2c_level + box.i2c_misc + box.i2c_drive + box.i2c_dac0 + box.i2c_dac1 +
                  box.i2c_arduino + box.i2c_nucleo,
              0);
}

TEST_F(SkywaveCc, Address9DriveChain)
{
    // The cases remove one box at a time to show the priority: 0x22 takes the drive level before
    // 0x28, and 0x28 before 0x40. With none of them present the level goes to the FPGA register
    // instead.
    struct {
        std::set<int> boxes;
        std::vector<I2cWrite> writes;
    } cases[] = {
        {{0x22, 0x28, 0x40}, {{0x22, false, {0x02, 200, 0x00}}}},
        {{0x28, 0x40}, {{0x28, false, {0xA9, 200, 200}}}},
        // 0x40: ((C3 & 0xC0) << 10) | log[200] = 4
        {{0x40}, {{0x40, false, {0x05, 4, 0x00, 0x03}}}},
        {{}, {}},
    };
    for (auto& c : cases) {
        // Called by hand because the fixture does this once per test, not per case; a drive value
        // remembered from the case before would suppress the expected write.
        SetUp();
        probe(c.boxes);
        // Cleared so that the check below can tell a level written by this command from one left
        // by an earlier case.
        fpga_wr16(sw_fpga.cfg, CFG_TX_LEVEL, 0);
        cc({0x12, 200, 0x00, 0xC0, 0x00});
        EXPECT_EQ(i2c_writes, c.writes) << (&c - cases);
        EXPECT_EQ(fpga_rd16(sw_fpga.cfg, CFG_TX_LEVEL), c.boxes.empty() ? 25184 : 0);
        i2c_writes.clear();
        cc({0x12, 200, 0x00, 0xC0, 0x00}); // the same again: nothing
        EXPECT_TRUE(i2c_writes.empty()) << (&c - cases);
    }
}

TEST_F(SkywaveCc, BoxBytesAndNothingOnRepeats)
{
    probe({0x20, 0x21, 0x23, 0x40, 0x55, 0x60});
    const Bytes addr0 = {0x00, 0x00, 0x0A, 0x23, 0x01};
    process_ep2(addr0.data());
    // pene: C2 >> 1 = 5, C3 & 3 = 3 -> 0x180, (C3 >> 5) & 3 = 1 -> 0x200, C4 & 3 = 1 -> 0x800
    // dac0: 4065 - 30 * 4095 / 61 = 2052; arduino: (C2 << 7) | (ant 1 + 2) << 20
    std::vector<I2cWrite> want = {{0x20, true, {0x02, 0x85, 0x0B}},
                                  {0x60, false, {0x08, 0x04}},
                                  {0x40, false, {0x04, 0x00, 0x05, 0x30}}};
    // Byte order differs by box: the 0x20 word 0x0B85 and the 0x40 word 0x300500 go out low byte
    // first, the 0x60 word 0x0804 high byte first.
    EXPECT_EQ(i2c_writes, want);
    i2c_writes.clear();
    process_ep2(addr0.data());
    sw_box_writers();
    sw_box_writers();
    const size_t deferred = i2c_writes.size(); // nucleo word 0 changed: one write
    EXPECT_EQ(deferred, 1u);
    // The same frame once more must add nothing, neither straight away nor when the box writers
    // run.
    process_ep2(addr0.data());
    sw_box_writers();
    EXPECT_EQ(i2c_writes.size(), deferred);

    i2c_writes.clear();
    cc({0x02, 0x00, 0x6C, 0x5B, 0xC0}); // TX 7101376: arduino 7101 kHz
    cc({0x04, 0x00, 0xD6, 0xD8, 0x00}); // RX1 14080000
    sw_box_writers();
    // misc: RX1 band 5, TX band 3 != 5 -> bit 8; nucleo: TX 4 != RX1 6
    uint32_t a = 1u | (box.nucleo_data_0 << 1);
    // 7101 is 0x1BBD and 14080 is 0x3700, both sent low byte first. The misc word is 5 | 1 << 8 =
    // 0x0105. The last nucleo byte holds RX1 band 6 with 0 for RX3 in the upper half.
    want = {{0x40, false, {0x03, 0xBD, 0x1B}},
            {0x40, false, {0x01, 0x00, 0x37}},
            {0x23, false, {0x02, 0x05, 0x01}},
            {0x55, false, {uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24), 0x06}}};
    EXPECT_EQ(i2c_writes, want);
    ASSERT_EQ(uart_writes.size(), 1u);
    // The 0x07 before the closing 0xFD is the code sw_icom_band gives for the TX frequency; RX1 at
    // 14080000 would have given 0x14.
    EXPECT_EQ(uart_writes[0], (Bytes{0xFE, 0xFE, 0x04, 0xE0, 0x05, 0x00, 0x00, 0x00, 0x07, 0xFD}));
    cc({0x02, 0x00, 0x6C, 0x5B, 0xC1}); // same band: no second frame
    EXPECT_EQ(uart_writes.size(), 1u);
}

TEST_F(SkywaveCc, KeyerPttReachesNucleoEvenWithoutTheBox)
{
    probe({});
    sw.cw_ptt = 1;
    sw_box_writers();
    // Reset before the assertions, because SetUp does not clear cw_ptt and a failing ASSERT leaves
    // the test early.
    sw.cw_ptt = 0;
    // Must stop the test when nothing was written, since back() on an empty vector is undefined.
    ASSERT_FALSE(i2c_writes.empty());
    // The recorder logs a write before it looks at present, so a write to an absent box is seen
    // here too.
    EXPECT_EQ(i2c_writes.back().addr, 0x55);
    EXPECT_EQ(box.alex_data_0 & 1, 1);
}

} // namespace
