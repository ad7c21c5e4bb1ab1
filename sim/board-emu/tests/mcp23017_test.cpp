// The MCP23017 model: i2c-dev read()/write() after I2C_SLAVE, one message
// each, against the data sheet's bank-0 register rules, and the counters it
// shows in ROOT/devices.
#include <board_emu/board_emu.h>
#include <tr_testing/files.h>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test gets a new board with one chip at 0x20 on bus 0. SetUp() itself opens the bus and
// selects the address, so the counters already show one open and one select when the test body
// starts.
class BoardEmuMcp23017 : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.i2cBus(0);
        board.i2cDevice(0, 0x20, "mcp23017");
        board.activate();
        fd = ::open("/dev/i2c-0", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ioctl(fd, I2C_SLAVE, 0x20), 0);
    }
    void TearDown() override
    {
        // TearDown() also runs after a failed assertion in SetUp(), when fd may still be -1.
        if (fd >= 0)
            ::close(fd);
        board_emu::Board::deactivate();
    }
    void put(const std::vector<uint8_t>& bytes)
    {
        // ASSERT_EQ leaves only this helper; the calling test goes on after a failed write.
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // `n` registers from `reg` on: a pointer write, then one read.
    std::string get(uint8_t reg, size_t n)
    {
        put({reg});
        std::vector<uint8_t> out(n);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(::read(fd, out.data(), n), static_cast<ssize_t>(n));
        return board_emu::hex(out);
    }
    std::string state(const std::string& key) { return board.deviceState(0, 0x20)[key]; }

    // Declared before `board`, which is built from its path, and so destroyed after it.
    tr_testing::TempDir dir;
    board_emu::Board board{dir / "board"};
    int fd = -1;
};

TEST_F(BoardEmuMcp23017, PowerOnAllInputsEverythingElseZero)
{
    // 0x16 is 22 registers or 44 hex digits: two direction registers at ff, then 20 zero bytes.
    EXPECT_EQ(get(0x00, 0x16), "ffff" + std::string(40, '0'));
    EXPECT_EQ(state("pins"), "0x0000");
}

TEST_F(BoardEmuMcp23017, RegisterRules)
{
    struct Case {
        std::string name;
        std::vector<uint8_t> write; // one message: pointer, data...
        uint8_t reg;                // then read from here
        std::string expect;         // hex of the registers read
    };
    // In the last row 0x11 goes to 0x15 and 0x22 to 0x00, while 0x01 keeps its power-on ff:
    // "22ff".
    const std::vector<Case> table = {
        {"GPIO writes land in OLAT", {0x12, 0x5a, 0xa5}, 0x14, "5aa5"},
        {"inputs do not show the latch", {0x12, 0x5a, 0xa5}, 0x12, "0000"},
        {"INTF is read-only", {0x0e, 0xff, 0xff}, 0x0e, "0000"},
        {"INTCAP is read-only", {0x10, 0xff, 0xff}, 0x10, "0000"},
        {"IOCON has two addresses", {0x0b, 0x02}, 0x0a, "0202"},
        {"the pointer wraps after OLATB", {0x15, 0x11, 0x22}, 0x00, "22ff"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // Puts the registers back to power-on values between rows; fd stays open and selected.
        board.powerCycle();
        put(c.write);
        EXPECT_EQ(get(c.reg, c.expect.size() / 2), c.expect);
    }
}

TEST_F(BoardEmuMcp23017, OutputsFollowTheLatchInputsTheirPullUp)
{
    // IODIRA: low nibble outputs; GPPUA: every pull-up; IPOLA inverts inputs.
    put({0x00, 0xf0, 0xff});
    put({0x0c, 0xff});
    put({0x14, 0x05});
    // The inputs, bits 4 to 7, are pulled up to f0 and the outputs show latch 05, together f5.
    // Port B has no pull-ups and reads 00.
    EXPECT_EQ(state("pins"), "0x00f5");
    EXPECT_EQ(get(0x12, 1), "f5");
    put({0x02, 0xff}); // IPOLA: only the inputs read inverted
    EXPECT_EQ(get(0x12, 1), "05");
}

TEST_F(BoardEmuMcp23017, ByteModeTogglesWithinThePair)
{
    put({0x0a, 0x20}); // IOCON.SEQOP
    // 0x03 returns to 0x14 and replaces 0x01; the read alternates between the two registers in the
    // same way.
    put({0x14, 0x01, 0x02, 0x03});
    EXPECT_EQ(get(0x14, 4), "03020302");
}

TEST_F(BoardEmuMcp23017, TheShuntMessageOfTheLcrModule)
{
    std::vector<uint8_t> message(23, 0);
    // Byte 0 is the pointer, so byte i lands in register i - 1: 19 in GPIOA (0x12), 21 in OLATA
    // (0x14). Both need the 0x08, as a zero for OLATA would clear the latch just set through
    // GPIOA.
    message[19] = message[21] = 0x08;
    put(message);
    EXPECT_EQ(get(0x00, 0x16), std::string(36, '0') + "08000800");
    EXPECT_EQ(state("pins"), "0x0008");
}

TEST_F(BoardEmuMcp23017, CountersAndTheDoubleOpenFlag)
{
    put(std::vector<uint8_t>(23, 0));
    EXPECT_EQ(state("opens"), "1");
    EXPECT_EQ(state("selects"), "1");
    EXPECT_EQ(state("writes"), "1");
    // The pointer byte counts too: 1 + 22 registers.
    EXPECT_EQ(state("written"), "23");
    EXPECT_EQ(state("double_open"), "0");
    int second = ::open("/dev/i2c-0", O_RDWR);
    ASSERT_GE(second, 0);
    ::close(second);
    EXPECT_EQ(state("opens"), "2");
    // The flag stays set after the second descriptor has closed.
    EXPECT_EQ(state("double_open"), "1");
    board.powerCycle();
    ::close(::open("/dev/i2c-0", O_RDWR)); // fd is still open: two at once again
    // The power cycle restarts the count, and fd's earlier open is not in it.
    EXPECT_EQ(state("opens"), "1");
    EXPECT_EQ(state("double_open"), "1");
}

TEST_F(BoardEmuMcp23017, FaultsReachNothing)
{
    board.fault("i2c-0 addr=0x20 req=write errno=EREMOTEIO once");
    const uint8_t bytes[] = {0x14, 0xff};
    EXPECT_EQ(::write(fd, bytes, sizeof bytes), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    board.fault("i2c-0 addr=0x20 req=read zero");
    uint8_t b = 0;
    EXPECT_EQ(::read(fd, &b, 1), 0);
    // Neither the failed write nor the empty read is counted.
    EXPECT_EQ(state("writes"), "0");
    EXPECT_EQ(state("reads"), "0");
}

} // namespace
