// The library against the emulated board kernel: what crosses the wires,
// how system errors become codes, locking seen from the device side, and the
// DAC, SPI, LED, sensor and UART paths end to end.
#include "emu_board.h"

#include <i2c-helper.h>
#include <led_system.h>
#include <mcp47x6.h>
#include <sensors.h>
#include <spi-helper.h>
#include <tr_hw.h>

#include <tr_testing/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using board_emu::Event;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

namespace {

const char* const bus0 = "/dev/i2c-0";

// Wire messages (no address selection) of one request kind on i2c-0.
std::vector<Event> wire(const board_emu::Board& board, const std::string& request)
{
    return board.trace("i2c-0", request);
}

class I2CHelperEmu : public ::testing::Test {
protected:
    void SetUp() override
    {
        emu->i2cBus(0);
        emu->i2cDevice(0, 0x50, "regs");
    }
    tr_hw_test::EmuBoard emu;
};

TEST_F(I2CHelperEmu, WireBytesPerFunction)
{
    const uint8_t block[3] = {0xA1, 0xA2, 0xA3};
    ASSERT_EQ(i2c_SMBUS_write_byte(bus0, 0x50, 0x10, 0x5A, 0), 0);
    ASSERT_EQ(i2c_SMBUS_write_word(bus0, 0x50, 0x11, 0xBEEF, 0), 0);
    ASSERT_EQ(i2c_SMBUS_write_command(bus0, 0x50, 0x12, 0), 0);
    ASSERT_EQ(i2c_SMBUS_write_buffer(bus0, 0x50, 0x20, block, 3, 0), 0);
    ASSERT_EQ(i2c_IOCTL_write_buffer(bus0, 0x50, block, 3, 0), 0);

    const std::vector<Event> smbus = wire(emu.board(), "i2c_smbus");
    ASSERT_EQ(smbus.size(), 4u);
    EXPECT_THAT(smbus[0].data, ElementsAre(0x10, 0x5A));
    EXPECT_THAT(smbus[1].data, ElementsAre(0x11, 0xEF, 0xBE)) << "a word goes low byte first";
    EXPECT_THAT(smbus[2].data, ElementsAre(0x12));
    EXPECT_THAT(smbus[3].data, ElementsAre(0x20, 3, 0xA1, 0xA2, 0xA3)) << "block write with its count";
    const std::vector<Event> rdwr = wire(emu.board(), "i2c_rdwr");
    ASSERT_EQ(rdwr.size(), 1u) << "one combined-transfer message";
    EXPECT_EQ(rdwr[0].dir, 'w');
    EXPECT_EQ(rdwr[0].addr, 0x50);
    EXPECT_THAT(rdwr[0].data, ElementsAre(0xA1, 0xA2, 0xA3));
    // Plain selection without force, once per call.
    EXPECT_EQ(emu->trace("i2c-0", "i2c_slave").size(), 5u);
    EXPECT_TRUE(emu->trace("i2c-0", "i2c_slave_force").empty());
}

TEST_F(I2CHelperEmu, ReadsReturnTheDevicesBytes)
{
    // The register file: the pointer is the first byte written.
    const uint8_t image[5] = {0x30, 0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(i2c_IOCTL_write_buffer(bus0, 0x50, image, 5, 0), 0);
    emu->clearTrace();

    uint8_t byte = 0;
    ASSERT_EQ(i2c_SMBUS_read_byte(bus0, 0x50, 0x31, &byte, 0), 0);
    EXPECT_EQ(byte, 0x22);
    uint16_t word = 0;
    ASSERT_EQ(i2c_SMBUS_read_word(bus0, 0x50, 0x30, &word, 0), 0);
    EXPECT_EQ(word, 0x2211);
    uint8_t buffer[40] = {};
    int length = 3;
    ASSERT_EQ(i2c_SMBUS_read_buffer(bus0, 0x50, 0x31, buffer, &length, 0), 0);
    EXPECT_EQ(length, 3);
    EXPECT_THAT(Bytes(buffer, buffer + 3), ElementsAre(0x22, 0x33, 0x44));
    // I2C-block read: the register written, then the bytes read.
    const std::vector<Event> smbus = wire(emu.board(), "i2c_smbus");
    ASSERT_GE(smbus.size(), 2u);
    EXPECT_EQ(smbus[smbus.size() - 2].dir, 'w');
    EXPECT_THAT(smbus[smbus.size() - 2].data, ElementsAre(0x31));
    EXPECT_EQ(smbus.back().dir, 'r');
    EXPECT_EQ(smbus.back().data.size(), 3u);

    ASSERT_EQ(i2c_SMBUS_write_command(bus0, 0x50, 0x32, 0), 0);
    ASSERT_EQ(i2c_SMBUS_read_command(bus0, 0x50, &byte, 0), 0);
    EXPECT_EQ(byte, 0x33);
    ASSERT_EQ(i2c_SMBUS_write_command(bus0, 0x50, 0x30, 0), 0);
    ASSERT_EQ(i2c_IOCTL_read_buffer(bus0, 0x50, buffer, 4, 0), 0);
    EXPECT_THAT(Bytes(buffer, buffer + 4), ElementsAre(0x11, 0x22, 0x33, 0x44));
}

TEST_F(I2CHelperEmu, BlockReadIsLimitedTo32)
{
    uint8_t buffer[40] = {};
    int length = 40;
    tr_testing::StderrCapture capture;
    ASSERT_EQ(i2c_SMBUS_read_buffer(bus0, 0x50, 0, buffer, &length, 0), 0);
    EXPECT_THAT(capture.stop(), HasSubstr("[W] {i2c-helper.cpp:"));
    EXPECT_EQ(length, 32);
    const std::vector<Event> smbus = wire(emu.board(), "i2c_smbus");
    ASSERT_FALSE(smbus.empty());
    EXPECT_EQ(smbus.back().data.size(), 32u);
}

TEST_F(I2CHelperEmu, BlockWriteOf32IsSentAnd33Refused)
{
    const uint8_t data[33] = {};
    EXPECT_EQ(i2c_SMBUS_write_buffer(bus0, 0x50, 0, data, 33, 0), 70);
    EXPECT_TRUE(wire(emu.board(), "i2c_smbus").empty());
    EXPECT_EQ(i2c_SMBUS_write_buffer(bus0, 0x50, 0, data, 32, 0), 0);
    const std::vector<Event> smbus = wire(emu.board(), "i2c_smbus");
    ASSERT_EQ(smbus.size(), 1u);
    EXPECT_EQ(smbus[0].data.size(), 34u);
}

TEST_F(I2CHelperEmu, AddressRangeEdges)
{
    emu->i2cDevice(0, 0x03, "regs");
    emu->i2cDevice(0, 0x77, "regs");
    uint8_t byte = 0;
    EXPECT_EQ(i2c_SMBUS_read_byte(bus0, 0x02, 0, &byte, 0), 78);
    EXPECT_EQ(i2c_SMBUS_read_byte(bus0, 0x78, 0, &byte, 1), 78);
    EXPECT_TRUE(emu->trace("i2c-0", "open").empty()) << "refused before the open";
    EXPECT_EQ(i2c_SMBUS_read_byte(bus0, 0x03, 0, &byte, 0), 0);
    EXPECT_EQ(i2c_SMBUS_read_byte(bus0, 0x77, 0, &byte, 0), 0);
}

TEST(I2CHelperEmuBus, ClaimedAddressNeedsForce)
{
    tr_hw_test::EmuBoard emu;
    emu->i2cBus(0, "claimed=0x60");
    emu->i2cDevice(0, 0x60, "regs");
    EXPECT_EQ(i2c_SMBUS_write_byte(bus0, 0x60, 0, 1, 0), 63);
    EXPECT_TRUE(wire(emu.board(), "i2c_smbus").empty());
    EXPECT_EQ(i2c_SMBUS_write_byte(bus0, 0x60, 0, 1, 1), 0);
    const std::vector<Event> forced = emu->trace("i2c-0", "i2c_slave_force");
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_EQ(forced[0].addr, 0x60);
    EXPECT_EQ(wire(emu.board(), "i2c_smbus").size(), 1u);
}

TEST(I2CHelperEmuBus, AbsentDeviceNacks)
{
    struct Case {
        const char* bus_options;
        int write_byte;
        int read_byte;
        int ioctl_write;
        int ioctl_read;
    };
    // ENXIO: write byte and raw write say "not responding"; EREMOTEIO is a NACK everywhere.
    const Case cases[] = {
        {"nack=enxio", 76, 61, 76, 61},
        {"nack=eremoteio", 72, 72, 72, 72},
    };
    for (const Case& c : cases) {
        tr_hw_test::EmuBoard emu;
        emu->i2cBus(0, c.bus_options);
        uint8_t byte = 0;
        EXPECT_EQ(i2c_SMBUS_write_byte(bus0, 0x44, 0, 0, 0), c.write_byte) << c.bus_options;
        EXPECT_EQ(i2c_SMBUS_read_byte(bus0, 0x44, 0, &byte, 0), c.read_byte) << c.bus_options;
        EXPECT_EQ(i2c_IOCTL_write_buffer(bus0, 0x44, &byte, 1, 0), c.ioctl_write) << c.bus_options;
        EXPECT_EQ(i2c_IOCTL_read_buffer(bus0, 0x44, &byte, 1, 0), c.ioctl_read) << c.bus_options;
    }
}

// Each function's errno-to-code table, one injected transfer failure at a time.
TEST_F(I2CHelperEmu, TransferErrnoTable)
{
    using Call = int (*)();
    struct Function {
        const char* name;
        const char* request;
        Call call;
        // codes for ETIMEDOUT, ENXIO, ENOBUFS, EAGAIN, EIO
        int codes[5];
    };
    static uint8_t byte;
    static uint16_t word;
    static uint8_t buffer[8];
    static int length;
    const Function functions[] = {
        {"write_byte",
         "i2c_smbus",
         [] { return i2c_SMBUS_write_byte(bus0, 0x50, 0, 0, 0); },
         {71, 76, 62, 62, 62}},
        {"write_word",
         "i2c_smbus",
         [] { return i2c_SMBUS_write_word(bus0, 0x50, 0, 0, 0); },
         {71, 62, 62, 62, 62}},
        {"write_command",
         "i2c_smbus",
         [] { return i2c_SMBUS_write_command(bus0, 0x50, 0, 0); },
         {62, 62, 62, 62, 62}},
        {"write_buffer",
         "i2c_smbus",
         [] { return i2c_SMBUS_write_buffer(bus0, 0x50, 0, buffer, 2, 0); },
         {62, 62, 70, 62, 62}},
        {"read_byte",
         "i2c_smbus",
         [] { return i2c_SMBUS_read_byte(bus0, 0x50, 0, &byte, 0); },
         {71, 61, 61, 61, 61}},
        {"read_word",
         "i2c_smbus",
         [] { return i2c_SMBUS_read_word(bus0, 0x50, 0, &word, 0); },
         {61, 61, 61, 61, 61}},
        {"read_command",
         "i2c_smbus",
         [] { return i2c_SMBUS_read_command(bus0, 0x50, &byte, 0); },
         {61, 61, 61, 61, 61}},
        {"read_buffer",
         "i2c_smbus",
         [] {
             length = 4;
             return i2c_SMBUS_read_buffer(bus0, 0x50, 0, buffer, &length, 0);
         },
         {71, 61, 61, 61, 61}},
        {"ioctl_read",
         "i2c_rdwr",
         [] { return i2c_IOCTL_read_buffer(bus0, 0x50, buffer, 4, 0); },
         {71, 61, 61, 73, 61}},
        {"ioctl_write",
         "i2c_rdwr",
         [] { return i2c_IOCTL_write_buffer(bus0, 0x50, buffer, 4, 0); },
         {71, 76, 62, 62, 62}},
    };
    const char* const errnos[5] = {"ETIMEDOUT", "ENXIO", "ENOBUFS", "EAGAIN", "EIO"};
    for (const Function& f : functions) {
        for (int e = 0; e < 5; ++e) {
            emu->clearFaults();
            emu->fault(std::string("i2c-0 req=") + f.request + " errno=" + errnos[e] + " once");
            EXPECT_EQ(f.call(), f.codes[e]) << f.name << " " << errnos[e];
        }
        emu->clearFaults();
        emu->fault(std::string("i2c-0 req=") + f.request + " errno=EREMOTEIO once");
        EXPECT_EQ(f.call(), 72) << f.name << " EREMOTEIO";
        EXPECT_EQ(f.call(), 0) << f.name << " after the fault";
    }
}

TEST_F(I2CHelperEmu, OpenAndSelectionErrnoTable)
{
    struct Case {
        const char* fault;
        int code;
    };
    const Case cases[] = {
        {"i2c-0 req=open errno=EBUSY once", 73},       {"i2c-0 req=open errno=EACCES once", 60},
        {"i2c-0 req=i2c_slave errno=EIO once", 76},    {"i2c-0 req=i2c_slave errno=ENOTTY once", 78},
        {"i2c-0 req=i2c_slave errno=EINVAL once", 63}, {"i2c-0 req=i2c_slave errno=EBUSY once", 63},
    };
    for (const Case& c : cases) {
        emu->clearFaults();
        emu->fault(c.fault);
        EXPECT_EQ(i2c_SMBUS_write_byte(bus0, 0x50, 0, 0, 0), c.code) << c.fault;
    }
    emu->clearFaults();
    int fd = -1;
    EXPECT_EQ(openDevice("/dev/i2c-9", 0x50, 0, &fd), 60) << "no such bus";
    ASSERT_EQ(openDevice(bus0, 0x50, 0, &fd), 0);
    EXPECT_GE(fd, 0);
    close(fd);
}

// The mutex covers open to close: the device never sees two of this
// process's descriptors or requests at once.
TEST_F(I2CHelperEmu, ThreadsNeverOverlapOnTheBus)
{
    emu->i2cDevice(0, 0x51, "regs");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            uint8_t byte = 0;
            for (int i = 0; i < 40; ++i) {
                const uint8_t address = (t % 2) ? 0x50 : 0x51;
                if (i2c_SMBUS_write_byte(bus0, address, static_cast<uint8_t>(i), static_cast<uint8_t>(t),
                                         0) != 0 ||
                    i2c_SMBUS_read_byte(bus0, address, static_cast<uint8_t>(i), &byte, 0) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    const auto peaks = emu->inflight();
    ASSERT_TRUE(peaks.count("i2c-0"));
    EXPECT_EQ(peaks.at("i2c-0").open, 1);
    EXPECT_EQ(peaks.at("i2c-0").inflight, 1);
}

TEST_F(I2CHelperEmu, FacadeTransfersGoToTheCurrentDevice)
{
    ASSERT_EQ(tr_I2C_InitDevice(bus0, 0x50), 0);
    ASSERT_EQ(tr_I2C_SMBUS_Write(0x40, 0x99), 0);
    uint8_t byte = 0;
    ASSERT_EQ(tr_I2C_SMBUS_Read(0x40, &byte), 0);
    EXPECT_EQ(byte, 0x99);
    const uint8_t data[40] = {};
    EXPECT_EQ(tr_I2C_SMBUS_WriteBuffer(0, data, 40), 70) << "the helper's upper limit";
    ASSERT_EQ(tr_I2C_setForceMode(true), 0);
    ASSERT_EQ(tr_I2C_IOCTL_WriteBuffer(data, 2), 0);
    EXPECT_EQ(emu->trace("i2c-0", "i2c_slave_force").size(), 1u);
    EXPECT_EQ(emu->trace("i2c-0", "i2c_rdwr").size(), 1u);
}

// --- DAC and trigger level ---

using TR_MCP47X6::mcp47x6;

class DacEmu : public ::testing::Test {
protected:
    void SetUp() override
    {
        emu->i2cBus(0);
        emu->i2cDevice(0, 0x60, "mcp4716");
    }
    // The chip's volatile level and configuration, read by a second object.
    std::unique_ptr<mcp47x6> chip(uint8_t address = 0x60)
    {
        auto dac = std::make_unique<mcp47x6>(TR_MCP47X6::MCP4716, bus0, address);
        EXPECT_TRUE(dac->readConfig());
        return dac;
    }
    tr_hw_test::EmuBoard emu;
};

TEST_F(DacEmu, TriggerLevelCodes)
{
    struct Case {
        float volts;
        int rc;
        uint16_t code;
    };
    const Case cases[] = {
        {3.3f, 0, 341},     {-3.3f, 0, 341}, {12.0f, 0, 1023},    {400.0f, 0, 1023},
        {-400.0f, 0, 1023}, {0.0f, 0, 0},    {INFINITY, 0, 1023},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(tr_setExtTriggerLevel(c.volts), c.rc) << c.volts;
        mcp47x6 dac(TR_MCP47X6::MCP4716, bus0);
        ASSERT_TRUE(dac.readConfig());
        EXPECT_EQ(dac.getOutputLevel(), c.code) << c.volts;
        EXPECT_EQ(dac.getPowerDown(), 0);
        EXPECT_EQ(dac.getGain(), 0);
    }
}

TEST_F(DacEmu, NotANumberWritesNothing)
{
    ASSERT_EQ(tr_setExtTriggerLevel(3.3f), 0);
    emu->clearTrace();
    EXPECT_EQ(tr_setExtTriggerLevel(NAN), 3);
    for (const Event& e : emu->trace("i2c-0", "i2c_smbus")) {
        EXPECT_EQ(e.data.size(), e.dir == 'w' ? 1u : 8u) << "only the read: a register byte, then the reply";
    }
    float volts = 0;
    ASSERT_EQ(tr_getExtTriggerLevel(&volts), 0);
    EXPECT_NEAR(volts, 341.0 / 1023.0 * 3.3 * 3, 1e-4);
}

TEST_F(DacEmu, TriggerLevelWireBytes)
{
    ASSERT_EQ(tr_setExtTriggerLevel(3.3f), 0);
    std::vector<Event> writes;
    for (const Event& e : emu->trace("i2c-0", "i2c_smbus")) {
        if (e.dir == 'w' && e.data.size() != 1) {
            writes.push_back(e);
        }
    }
    // Fast write of 341 (10-bit: high bits in the first byte), then the
    // volatile configuration.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_THAT(writes[0].data, ElementsAre(341 >> 6, (341 << 2) & 0xFF));
    const std::vector<Event> all = emu->trace("i2c-0", "i2c_smbus");
    ASSERT_FALSE(all.empty());
    EXPECT_THAT(all.back().data, ElementsAre(0x80));
    EXPECT_FALSE(emu->trace("i2c-0", "i2c_slave_force").empty()) << "the DAC is selected in force mode";
}

TEST_F(DacEmu, ReadBackAndGain)
{
    mcp47x6 dac(TR_MCP47X6::MCP4716, bus0);
    ASSERT_TRUE(dac.readConfig());
    dac.setOutputLevel(512);
    dac.setGain(1);
    ASSERT_TRUE(dac.writeConfig());
    float volts = 0;
    ASSERT_EQ(tr_getExtTriggerLevel(&volts), 0);
    // The gain halves what is reported.
    EXPECT_NEAR(volts, 512.0f / 1023.0f * 3.3 / 2 * 3, 1e-4);
}

TEST_F(DacEmu, PoweredDownReadsZero)
{
    ASSERT_EQ(tr_setExtTriggerLevel(6.0f), 0);
    mcp47x6 dac(TR_MCP47X6::MCP4716, bus0);
    ASSERT_TRUE(dac.readConfig());
    dac.setPowerDown(2);
    ASSERT_TRUE(dac.writeConfig());
    float volts = -1;
    ASSERT_EQ(tr_getExtTriggerLevel(&volts), 0);
    EXPECT_EQ(volts, 0.0f);
}

TEST_F(DacEmu, WriteAllReachesEeprom)
{
    for (uint16_t level : {700, 1, 1023}) {
        mcp47x6 dac(TR_MCP47X6::MCP4716, bus0);
        ASSERT_TRUE(dac.readConfig());
        dac.setOutputLevel(level);
        dac.setGain(1);
        dac.setVReference(0x10);
        ASSERT_TRUE(dac.writeConfigAll());
        const auto check = chip();
        EXPECT_EQ(check->getOutputLevel(), level);
        EXPECT_EQ(check->getOutputLevelEeprom(), level);
        EXPECT_EQ(check->getGainEeprom(), 1);
        EXPECT_EQ(check->getVReferencEeprom(), 0x10);
    }
}

TEST_F(DacEmu, OtherModelsDecodeTheirLayout)
{
    emu->i2cDevice(0, 0x62, "mcp4706");
    emu->i2cDevice(0, 0x63, "mcp4726");
    struct Case {
        TR_MCP47X6::mcp47x6_model model;
        uint8_t address;
        uint16_t level;
    };
    for (const Case& c : {Case{TR_MCP47X6::MCP4706, 0x62, 200}, Case{TR_MCP47X6::MCP4726, 0x63, 4000}}) {
        mcp47x6 dac(c.model, bus0, c.address);
        ASSERT_TRUE(dac.readConfig());
        dac.setOutputLevel(c.level);
        ASSERT_TRUE(dac.writeConfig());
        ASSERT_TRUE(dac.writeConfigAll());
        mcp47x6 check(c.model, bus0, c.address);
        ASSERT_TRUE(check.readConfig());
        EXPECT_EQ(check.getOutputLevel(), c.level);
        EXPECT_EQ(check.getOutputLevelEeprom(), c.level);
    }
}

TEST(DacEmuMissing, MissingDacFailsBothWays)
{
    tr_hw_test::EmuBoard emu;
    emu->i2cBus(0);
    EXPECT_EQ(tr_setExtTriggerLevel(3.3f), 2);
    float volts = 42;
    EXPECT_EQ(tr_getExtTriggerLevel(&volts), 2);
    EXPECT_EQ(volts, 42);
    // The local copy stays as it was: nothing stale passes for the chip's.
    mcp47x6 dac(TR_MCP47X6::MCP4716, bus0);
    dac.setOutputLevel(5);
    EXPECT_FALSE(dac.readConfig());
    EXPECT_EQ(dac.getOutputLevel(), 5);
}

TEST_F(DacEmu, TwoDacsInTwoThreadsSeeOnlyTheirOwnCommands)
{
    emu->i2cDevice(0, 0x61, "mcp4716");
    std::atomic<int> failures{0};
    auto run = [&failures](uint8_t address, uint16_t base) {
        mcp47x6 dac(TR_MCP47X6::MCP4716, bus0, address);
        for (uint16_t i = 0; i < 30; ++i) {
            dac.setOutputLevel(static_cast<uint16_t>(base + i));
            if (!dac.writeConfig()) {
                ++failures;
            }
        }
    };
    std::thread a(run, 0x60, 100);
    std::thread b(run, 0x61, 600);
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(chip(0x60)->getOutputLevel(), 129);
    EXPECT_EQ(chip(0x61)->getOutputLevel(), 629);
    // Every fast write a chip saw carries its own thread's levels.
    for (const Event& e : emu->trace("i2c-0", "i2c_smbus")) {
        if (e.dir != 'w' || e.data.size() != 2) {
            continue;
        }
        const int level = ((e.data[0] & 0x0F) << 6) | (e.data[1] >> 2);
        if (e.addr == 0x60) {
            EXPECT_TRUE(level >= 100 && level < 130) << level;
        } else {
            EXPECT_TRUE(level >= 600 && level < 630) << level;
        }
    }
}

// --- SPI ---

class SpiEmu : public ::testing::Test {
protected:
    void SetUp() override
    {
        emu->spidev(1, 0, "modes=0xff");
        fd = open("/dev/spidev1.0", O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        if (fd >= 0) {
            close(fd);
        }
        tr_SPI_Release();
    }
    tr_hw_test::EmuBoard emu;
    int fd = -1;
};

TEST_F(SpiEmu, ConfigurationRoundTrip)
{
    spi_config_t config{};
    config.raw_mode = 0x20;
    config.mode = 3;
    config.cs_high = 1;
    config.lsb_first = 1;
    config.bits_per_word = 8;
    config.speed_hz = 1000000;
    ASSERT_EQ(write_spi_configuration(fd, &config), 0);
    EXPECT_EQ(config.raw_mode, 0x27);
    std::vector<std::string> order;
    for (const Event& e : emu->trace("spidev1.0")) {
        order.push_back(e.request);
    }
    EXPECT_THAT(
        order, ElementsAre("spi_wr_mode", "spi_wr_lsb_first", "spi_wr_bits_per_word", "spi_wr_max_speed_hz"));
    const std::vector<Event> mode = emu->trace("spidev1.0", "spi_wr_mode");
    ASSERT_EQ(mode.size(), 1u);
    EXPECT_THAT(mode[0].data, ElementsAre(0x27));
    const std::vector<Event> lsb = emu->trace("spidev1.0", "spi_wr_lsb_first");
    ASSERT_EQ(lsb.size(), 1u);
    EXPECT_THAT(lsb[0].data, ElementsAre(8));

    spi_config_t read{};
    ASSERT_EQ(read_spi_configuration(fd, &read), 0);
    EXPECT_EQ(read.raw_mode, 0x27 | 0x08) << "the mode byte also shows LSB-first";
    EXPECT_EQ(read.mode, 3u);
    EXPECT_EQ(read.cs_high, 1u);
    EXPECT_EQ(read.ready, 0u);
    EXPECT_EQ(read.lsb_first, 1u) << "the kernel reports LSB-first as 1";
    EXPECT_EQ(read.bits_per_word, 8u);
    EXPECT_EQ(read.speed_hz, 1000000u);
}

TEST_F(SpiEmu, RefusedSettingKeepsRawMode)
{
    spi_config_t config{0x20, 0, 0, 16, 1000000, 0, 0};
    emu->fault("spidev1.0 req=spi_wr_bits_per_word errno=EINVAL once");
    tr_testing::StderrCapture capture;
    EXPECT_EQ(write_spi_configuration(fd, &config), 42);
    EXPECT_THAT(capture.stop(), HasSubstr(") SPI_IOC_WR_BITS_PER_WORD failed: Invalid argument\n"));
    EXPECT_EQ(config.raw_mode, 0x20);
}

TEST_F(SpiEmu, ReadFailuresGive41InRequestOrder)
{
    const char* const requests[] = {"spi_rd_mode", "spi_rd_lsb_first", "spi_rd_bits_per_word",
                                    "spi_rd_max_speed_hz"};
    const char* const texts[] = {"Set SPI_IOC_RD_MODE", "Set SPI_IOC_RD_LSB_FIRST",
                                 "Set SPI_IOC_RD_BITS_PER_WORD", "Set SPI_IOC_RD_MAX_SPEED_HZ"};
    for (int i = 0; i < 4; ++i) {
        emu->clearFaults();
        emu->fault(std::string("spidev1.0 req=") + requests[i] + " errno=EIO once");
        spi_config_t config{};
        tr_testing::StderrCapture capture;
        EXPECT_EQ(read_spi_configuration(fd, &config), 41) << requests[i];
        EXPECT_THAT(capture.stop(), HasSubstr(std::string(") ") + texts[i] + "\n"));
    }
}

TEST_F(SpiEmu, ThreePartLoopback)
{
    uint8_t tx0[2] = {0x01, 0x02};
    uint8_t tx2[3] = {0x0A, 0x0B, 0x0C};
    uint8_t rx0[2] = {};
    uint8_t rx1[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint8_t rx2[3] = {};
    spi_data_t parts[3] = {{rx0, tx0, 2, 0}, {rx1, nullptr, 4, 1}, {rx2, tx2, 3, 0}};
    spi_message_t message{parts, 3};
    ASSERT_EQ(read_write_spi_buffers(fd, &message), 0);
    EXPECT_THAT(Bytes(rx0, rx0 + 2), ElementsAre(0x01, 0x02));
    EXPECT_THAT(Bytes(rx1, rx1 + 4), ElementsAre(0, 0, 0, 0)) << "no transmit buffer sends zeros";
    EXPECT_THAT(Bytes(rx2, rx2 + 3), ElementsAre(0x0A, 0x0B, 0x0C));

    emu->fault("spidev1.0 req=spi_message errno=EIO once");
    tr_testing::StderrCapture capture;
    EXPECT_EQ(read_write_spi_buffers(fd, &message), 43);
    EXPECT_THAT(capture.stop(), HasSubstr(") SPI_IOC_MESSAGE failed: 5 (Input/output error)\n"));
}

TEST_F(SpiEmu, BackEndMessageRoundTrip)
{
    ASSERT_EQ(tr_SPI_InitDevice("/dev/spidev1.0"), 0);
    ASSERT_EQ(tr_SPI_SetMode(TR_SPI_MODE_HISH_FE), 0);
    ASSERT_EQ(tr_SPI_SetSpeed(2000000), 0);
    ASSERT_EQ(tr_SPI_SetSettings(), 0);
    ASSERT_EQ(tr_SPI_GetSettings(), 0);
    tr_spi_mode_t mode = TR_SPI_MODE_LISL_FE;
    ASSERT_EQ(tr_SPI_GetMode(&mode), 0);
    EXPECT_EQ(mode, TR_SPI_MODE_HISH_FE);

    const uint8_t command[3] = {0x9F, 0x00, 0x01};
    ASSERT_EQ(tr_SPI_CreateMessage(2), 0);
    ASSERT_EQ(tr_SPI_SetBufferForMessage(0, command, true, 3, false), 0);
    ASSERT_EQ(tr_SPI_SetBufferForMessage(1, nullptr, true, 2, false), 0);
    ASSERT_EQ(tr_SPI_ReadWrite(), 0);
    uint8_t* rx = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(tr_SPI_GetRxBuffer(0, &rx, &length), 0);
    ASSERT_EQ(length, 3u);
    EXPECT_THAT(Bytes(rx, rx + 3), ElementsAreArray(command));
    EXPECT_EQ(emu->trace("spidev1.0", "spi_message").size(), 4u) << "each part's tx and rx, one request";
}

TEST_F(SpiEmu, BackEndDefaults)
{
    spi_config_t odd{0x30, 3, 1, 16, 100000, 0, 1};
    ASSERT_EQ(write_spi_configuration(fd, &odd), 0);
    ASSERT_EQ(tr_SPI_InitDevice("/dev/spidev1.0"), 0);
    ASSERT_EQ(tr_SPI_SetDefaultSettings(), 0);
    EXPECT_THAT(emu->trace("spidev1.0", "spi_wr_mode").back().data, ElementsAre(0x00));
    spi_config_t now{};
    ASSERT_EQ(read_spi_configuration(fd, &now), 0);
    EXPECT_EQ(now.raw_mode, 0);
    EXPECT_EQ(now.bits_per_word, 8u);
    EXPECT_EQ(now.speed_hz, 5000000u);
    int speed = 0;
    ASSERT_EQ(tr_SPI_GetSpeed(&speed), 0);
    EXPECT_EQ(speed, 5000000);
}

// --- LEDs and PHY ---

const char* const mmc_trigger = "/sys/devices/platform/led-system/leds/led8/trigger";
const char* const hb_trigger = "/sys/devices/soc0/led-system-red/leds/led9/trigger";

TEST(LedEmu, TriggerRoundTrips)
{
    tr_hw_test::EmuBoard emu;
    emu->ledTrigger(mmc_trigger, {"none", "mmc0", "heartbeat", "timer"}, "none");
    emu->ledTrigger(hb_trigger, {"none", "mmc0", "heartbeat"}, "heartbeat");
    bool on = true;
    ASSERT_EQ(tr_GetLEDMMCState(&on), 0);
    EXPECT_FALSE(on) << "mmc0 listed without brackets";
    ASSERT_EQ(tr_GetLEDHeartBeatState(&on), 0);
    EXPECT_TRUE(on);

    ASSERT_EQ(tr_SetLEDMMCState(true), 0);
    EXPECT_EQ(emu->sysText(mmc_trigger), "none [mmc0] heartbeat timer");
    ASSERT_EQ(tr_GetLEDMMCState(&on), 0);
    EXPECT_TRUE(on);
    ASSERT_EQ(tr_SetLEDHeartBeatState(false), 0);
    ASSERT_EQ(tr_GetLEDHeartBeatState(&on), 0);
    EXPECT_FALSE(on);
    EXPECT_EQ(emu->sysText(hb_trigger), "[none] mmc0 heartbeat");
}

TEST(LedEmu, UnknownTriggerAndMissingFileGive16)
{
    tr_hw_test::EmuBoard emu;
    emu->ledTrigger(mmc_trigger, {"none", "timer"}, "none");
    tr_testing::StderrCapture capture;
    EXPECT_EQ(tr_SetLEDMMCState(true), 16) << "the kernel refuses a trigger it lacks";
    bool on = true;
    EXPECT_EQ(tr_GetLEDHeartBeatState(&on), 16);
    EXPECT_EQ(tr_SetLEDHeartBeatState(true), 16);
    const std::string log = capture.stop();
    EXPECT_THAT(log, HasSubstr(") Failed to set MMC LED state to mmc0\n"));
    EXPECT_THAT(log, HasSubstr(std::string(") Failed to read HB LED state from ") + hb_trigger + "\n"));
    EXPECT_THAT(log, HasSubstr(std::string(") Failed to open file: ") + hb_trigger + " - "));
    EXPECT_EQ(emu->sysText(mmc_trigger), "[none] timer");
}

TEST(LedEmu, ActiveTriggerFarDownALongList)
{
    tr_hw_test::EmuBoard emu;
    std::vector<std::string> triggers;
    for (int i = 0; i < 80; ++i) {
        triggers.push_back("trigger-number-" + std::to_string(i));
    }
    triggers.push_back("mmc0");
    emu->ledTrigger(mmc_trigger, triggers, "mmc0");
    ASSERT_GT(emu->sysText(mmc_trigger).size(), 1024u);
    bool on = false;
    ASSERT_EQ(tr_GetLEDMMCState(&on), 0);
    EXPECT_TRUE(on);
}

TEST(PhyEmu, EthLedThroughTheMiiRegister)
{
    tr_hw_test::EmuBoard emu;
    emu->phy("eth0", "reg27=0x0001");
    bool on = false;
    ASSERT_EQ(tr_GetLEDEthState(&on), 0);
    EXPECT_TRUE(on) << "any bit set counts";
    ASSERT_EQ(tr_SetLEDEthState(false), 0);
    ASSERT_EQ(tr_GetLEDEthState(&on), 0);
    EXPECT_FALSE(on);
    ASSERT_EQ(tr_SetLEDEthState(true), 0);
    const std::vector<Event> writes = emu->trace("eth0", "mii_write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].addr, 1);
    EXPECT_THAT(writes[1].data, ElementsAre(27, 0x0F, 0x00));
}

TEST(PhyEmu, RefusalsGive16AndLogTheErrno)
{
    tr_hw_test::EmuBoard emu;
    emu->phy("eth0");
    emu->fault("eth0 req=mii_read errno=EOPNOTSUPP once");
    bool on = true;
    tr_testing::StderrCapture capture;
    EXPECT_EQ(tr_GetLEDEthState(&on), 16);
    EXPECT_THAT(capture.stop(), HasSubstr(") phy_read (-95)\n"));
    uint16_t value = 0;
    EXPECT_EQ(phy_read(&value), 0);
}

TEST(PhyEmu, ThreadsNeverOverlapOnThePhy)
{
    tr_hw_test::EmuBoard emu;
    emu->phy("eth0", "latency_us=200");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 25; ++i) {
                bool on = false;
                if (led_SetEthState((i + t) % 2 == 0) != 0 || led_GetEthState(&on) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    const auto peaks = emu->inflight();
    ASSERT_TRUE(peaks.count("eth0"));
    EXPECT_EQ(peaks.at("eth0").inflight, 1);
}

// --- Sensors ---

class SensorsEmu : public ::testing::Test {
protected:
    void SetUp() override
    {
        xadc("in_temp0_offset", "-2219\n");
        xadc("in_temp0_scale", "123.040771484\n");
        xadc("in_temp0_raw", "2600\n");
    }
    void xadc(const std::string& name, const std::string& text) { emu->sysFile(TR_XADC_DIR + name, text); }
    tr_hw_test::EmuBoard emu;
};

TEST_F(SensorsEmu, Temperature)
{
    struct Case {
        const char* raw;
        float celsius;
    };
    const Case cases[] = {
        {"2600\n", (2600 - 2219) * 123.040771484f / 1000.0f},
        {"2219\n", 0.0f},
        {"2000\n", (2000 - 2219) * 123.040771484f / 1000.0f}, // below 0 °C
    };
    for (const Case& c : cases) {
        xadc("in_temp0_raw", c.raw);
        uint32_t raw = 0;
        EXPECT_NEAR(tr_GetCPUTemperature(&raw), c.celsius, 1e-3) << c.raw;
        EXPECT_EQ(raw, std::stoul(c.raw));
    }
}

TEST_F(SensorsEmu, TemperatureFailures)
{
    for (const char* missing : {"in_temp0_offset", "in_temp0_raw", "in_temp0_scale"}) {
        SetUp();
        xadc(missing, "n/a\n");
        uint32_t raw = 7;
        tr_testing::StderrCapture capture;
        EXPECT_EQ(tr_GetCPUTemperature(&raw), -1.0f) << missing;
        EXPECT_THAT(capture.stop(), HasSubstr("Failed to read ")) << missing;
    }
}

TEST_F(SensorsEmu, Rails)
{
    struct Case {
        const char* name;
        int (*get)(uint32_t*, float*);
    };
    const Case cases[] = {
        {"in_voltage0_vccint", tr_GetPowerVCCINT},   {"in_voltage1_vccaux", tr_GetPowerVCCAUX},
        {"in_voltage2_vccbram", tr_GetPowerVCCBRAM}, {"in_voltage3_vccpint", tr_GetPowerVCCPINT},
        {"in_voltage4_vccpaux", tr_GetPowerVCCPAUX}, {"in_voltage5_vccoddr", tr_GetPowerVCCDDR},
    };
    int n = 0;
    for (const Case& c : cases) {
        const uint32_t raw_value = 1300 + static_cast<uint32_t>(n++) * 100;
        xadc(std::string(c.name) + "_raw", std::to_string(raw_value) + "\n");
        xadc(std::string(c.name) + "_scale", "0.732421875\n");
        uint32_t raw = 0;
        float volts = 0;
        ASSERT_EQ(c.get(&raw, &volts), 0) << c.name;
        EXPECT_EQ(raw, raw_value);
        EXPECT_FLOAT_EQ(volts, static_cast<float>(raw_value) * 0.732421875f / 1000.0f) << c.name;
    }
    uint32_t raw = 0;
    float volts = 0;
    xadc("in_voltage0_vccint_scale", "scale\n");
    EXPECT_EQ(tr_GetPowerVCCINT(&raw, &volts), -1);
}

TEST_F(SensorsEmu, AnalogInput4)
{
    struct Case {
        const char* text;
        int rc;
        uint32_t raw;
        float volts;
    };
    const Case cases[] = {
        {"4095\n", 0, 4095, 12.2224f},
        {"0\n", 0, 0, 0.0f},
        {"2048\n", 0, 2048, static_cast<float>(static_cast<float>(2048 / 4095.0f) * 60.99 / 4.99)},
        {"none\n", 1, 0, 0.0f},
    };
    for (const Case& c : cases) {
        xadc("in_voltage12_raw", c.text);
        uint32_t raw = 99;
        float volts = 99;
        EXPECT_EQ(tr_GetPowerI4(&raw, &volts), c.rc) << c.text;
        EXPECT_EQ(raw, c.raw) << c.text;
        EXPECT_NEAR(volts, c.volts, 1e-4) << c.text;
    }
}

TEST(SensorsEmuMissing, AnalogInput4Unreadable)
{
    tr_hw_test::EmuBoard emu;
    uint32_t raw = 99;
    float volts = 99;
    tr_testing::StderrCapture capture;
    EXPECT_EQ(tr_GetPowerI4(&raw, &volts), -1);
    EXPECT_THAT(capture.stop(), HasSubstr(") Can't open " TR_XADC_DIR "in_voltage12_raw\n"));
    EXPECT_EQ(raw, 0u);
    EXPECT_EQ(volts, 0.0f);
}

// --- UART ---

class UartEmu : public ::testing::Test {
protected:
    void SetUp() override { master = emu->pty("/dev/ttyPS1"); }
    void TearDown() override
    {
        tr_UartRelease();
        close(master);
    }
    tr_hw_test::EmuBoard emu;
    int master = -1;
};

TEST_F(UartEmu, BytesBothWaysAndSettingsApplied)
{
    ASSERT_EQ(tr_UartSetSpeed(57600), 0);
    ASSERT_EQ(tr_UartSetBits(7), 0);
    ASSERT_EQ(tr_UartSetStopBits(2), 0);
    ASSERT_EQ(tr_UartSetParityMode(TR_UART_PARITY_EVEN), 0);
    ASSERT_EQ(tr_UartSetTimeout(2000), 0);
    ASSERT_EQ(tr_UartInit(), 0);

    // The line's settings as its own side sees them.
    const int line = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(line, &tio), 0);
    close(line);
    // A pseudo-terminal keeps the speed and the line discipline's flags but
    // not character size, stop bits or parity, so only those are checked.
    EXPECT_EQ(cfgetospeed(&tio), B57600);
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG)) << "raw";
    EXPECT_FALSE(tio.c_oflag & OPOST) << "raw";
    EXPECT_FALSE(tio.c_iflag & (ICRNL | IXON)) << "raw";
    int speed = 0;
    ASSERT_EQ(tr_UartGetSpeed(&speed), 0);
    EXPECT_EQ(speed, 57600);

    const uint8_t out[4] = {'p', 'i', 'n', 0x0A};
    ASSERT_EQ(tr_UartWrite(out, 4), 0);
    uint8_t got[8] = {};
    size_t have = 0;
    while (have < 4) {
        pollfd p{master, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        const ssize_t n = read(master, got + have, sizeof got - have);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_THAT(Bytes(got, got + have), ElementsAre('p', 'i', 'n', 0x0A)) << "no output processing";

    ASSERT_EQ(write(master, "\x01\xFF\r", 3), 3);
    uint8_t in[16] = {};
    Bytes received;
    while (received.size() < 3) {
        int size = sizeof in;
        ASSERT_EQ(tr_UartRead(in, &size), 0);
        received.insert(received.end(), in, in + size);
    }
    EXPECT_THAT(received, ElementsAre(0x01, 0xFF, '\r')) << "no input processing";
}

TEST_F(UartEmu, ReadTimesOut)
{
    ASSERT_EQ(tr_UartSetTimeout(50), 0);
    ASSERT_EQ(tr_UartInit(), 0);
    uint8_t in[4];
    int size = sizeof in;
    EXPECT_EQ(tr_UartRead(in, &size), 14);
    EXPECT_EQ(size, 0);
}

TEST(UartEmuMissing, InitWithoutTheDeviceGives25)
{
    tr_hw_test::EmuBoard emu;
    EXPECT_EQ(tr_UartInit(), 25);
}

} // namespace
