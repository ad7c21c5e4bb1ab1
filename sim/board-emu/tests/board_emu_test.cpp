// The emulated board seen from inside a process that has board-emu
// preloaded: the kernel's answers to each request, the wire messages, the
// DAC model, /sys and LED triggers, faults, in-flight records and a board
// shared with a second process.
#include "board_emu/board_emu.h"
#include "tr_testing/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <linux/spi/spidev.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern "C" {
#include <i2c/smbus.h>
// Declared by hand with C linkage, because glibc's headers declare it only in fortified builds and
// a mangled name would not link.
int __open_2(const char* path, int flags);
}

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets its own board in its own temporary directory. SetUp declares the devices first
// and activates the board last; tests may still add /sys files, triggers, ptys and faults to the
// running board.
class BoardEmu : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.i2cBus(0);
        board.i2cDevice(0, 0x60, "mcp4716");
        // A start other than zero: level 0x123 left-justified in 16 bits reads back as 12 30, and
        // config 0x08 shows up in the first byte as c8.
        board.i2cDevice(0, 0x61, "mcp4726", "level=0x123 config=0x08");
        board.i2cDevice(0, 0x62, "mcp4706");
        // The bytes fill registers 0 to 3, so register 1 reads 0x0b; registers nobody has written
        // read 0.
        board.i2cDevice(0, 0x20, "regs", "data=0a0b0c0d");
        // Two canned replies, handed out in order, one for each read.
        board.i2cDevice(0, 0x30, "script", "reply=0102,030405");
        // Bus 0 keeps the default errno for an absent address (ENXIO), this one answers EREMOTEIO.
        // A claimed address refuses I2C_SLAVE with EBUSY but still lets I2C_SLAVE_FORCE through.
        board.i2cBus(1, "nack=eremoteio claimed=0x50");
        board.i2cDevice(1, 0x50, "recorder");
        // modes is a mask of the mode bits the controller accepts: 0x27 and 0x2f fit in 0x2f, 0x40
        // does not.
        board.spidev(1, 0, "modes=0x2f bits=8,16");
        board.phy("eth0", "addr=1 reg27=0x0f00");
        board.activate();
    }
    // The descriptors are closed while the board is still active, and only then is it switched off
    // for the next test.
    void TearDown() override
    {
        for (int fd : fds)
            ::close(fd);
        board_emu::Board::deactivate();
    }

    // Hands a failure back to the caller instead of asserting, so errno can still be checked. Only
    // valid descriptors are recorded for TearDown; a test must not close one of these itself, or
    // its number would be closed twice.
    int openDev(const char* path)
    {
        const int fd = ::open(path, O_RDWR | O_CLOEXEC);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    // Opens the bus and binds the address. Binding does not probe the device, so this also
    // succeeds for an address where nothing answers; the error comes with the first transfer.
    int i2c(int bus, int addr, bool force = false)
    {
        const int fd = openDev(("/dev/i2c-" + std::to_string(bus)).c_str());
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::ioctl(fd, force ? I2C_SLAVE_FORCE : I2C_SLAVE, addr), 0) << std::strerror(errno);
        return fd;
    }
    // Wire messages of one request kind, as "r:hex" / "w:hex".
    std::vector<std::string> wire(const std::string& request, const std::string& resource = "i2c-0")
    {
        std::vector<std::string> out;
        // Events with direction '-' carry no wire message and are skipped. A message without data
        // still counts and gives a bare "w:".
        for (const board_emu::Event& e : board.trace(resource, request))
            if (e.dir != '-')
                out.push_back(std::string(1, e.dir) + ":" + board_emu::hex(e.data));
        return out;
    }

    // Must stay above board: members are built in declaration order and board takes its path from
    // dir. In reverse order, the directory also outlives the board.
    tr_testing::TempDir dir;
    board_emu::Board board{dir.path()};
    std::vector<int> fds;
};

// ---- I2C ------------------------------------------------------------------

TEST_F(BoardEmu, LibI2cSmbusCallsBecomeTheKernelsWireMessages)
{
    const int fd = i2c(0, 0x20);
    EXPECT_EQ(i2c_smbus_write_byte_data(fd, 0x10, 0xab), 0);
    EXPECT_EQ(i2c_smbus_write_word_data(fd, 0x11, 0x1234), 0);
    const uint8_t block[3] = {1, 2, 3};
    // The count byte is data to the device, so 03 lands in register 0x40 and the block itself in
    // 0x41 to 0x43. The I2C block write below has no count and fills 0x50 to 0x52.
    EXPECT_EQ(i2c_smbus_write_block_data(fd, 0x40, 3, block), 0);
    EXPECT_EQ(i2c_smbus_write_i2c_block_data(fd, 0x50, 3, block), 0);
    // A quick write is the address alone, with no data byte; it leaves the empty "w:" in the
    // trace.
    EXPECT_EQ(i2c_smbus_write_quick(fd, I2C_SMBUS_WRITE), 0);
    // A lone byte only sets the register pointer. It points at 0x50, where the block write stored
    // 1, so the read below returns 0x01.
    EXPECT_EQ(i2c_smbus_write_byte(fd, 0x50), 0);
    EXPECT_EQ(i2c_smbus_read_byte(fd), 0x01);
    EXPECT_EQ(i2c_smbus_process_call(fd, 0x60, 0x0201), 0); // reads on after 0x61
    EXPECT_EQ(i2c_smbus_read_byte_data(fd, 0x10), 0xab);
    EXPECT_EQ(i2c_smbus_read_word_data(fd, 0x11), 0x1234); // low byte first
    uint8_t buf[32] = {};
    EXPECT_EQ(i2c_smbus_read_i2c_block_data(fd, 0x00, 4, buf), 4);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x0a, 0x0b, 0x0c, 0x0d}));
    // 32 bytes go as size 6, which the kernel turns into a 32-byte read.
    EXPECT_EQ(i2c_smbus_read_i2c_block_data(fd, 0x00, 32, buf), 32);
    // The expected image of registers 0x00 to 0x1f: the four declared bytes, then the byte at 0x10
    // and the word at 0x11 written above. The other writes start at 0x40, outside this window.
    Bytes first32(32);
    for (int i = 0; i < 4; i++)
        first32[i] = static_cast<uint8_t>(0x0a + i);
    first32[0x10] = 0xab;
    first32[0x11] = 0x34;
    first32[0x12] = 0x12;
    EXPECT_EQ(Bytes(buf, buf + 32), first32);
    // Block write with its count byte, I2C-block write without, words low
    // byte first, one write and one read message per SMBus read.
    EXPECT_EQ(wire("i2c_smbus"),
              (std::vector<std::string>{"w:10ab", "w:113412", "w:4003010203", "w:50010203", "w:", "w:50",
                                        "r:01", "w:600102", "r:0000", "w:10", "r:ab", "w:11", "r:3412",
                                        "w:00", "r:0a0b0c0d", "w:00", "r:" + board_emu::hex(first32)}));
}

TEST_F(BoardEmu, SmbusBlockReadTakesTheCountFromTheDevice)
{
    const int fd = i2c(0, 0x30);
    uint8_t buf[32] = {};
    EXPECT_EQ(i2c_smbus_read_block_data(fd, 0x05, buf), 1); // reply 01 02: count 1
    EXPECT_EQ(buf[0], 0x02);
    // The count 3 is returned as the device gave it, though the reply holds just two bytes after
    // it; only those two are compared.
    EXPECT_EQ(i2c_smbus_read_block_data(fd, 0x05, buf), 3); // reply 03 04 05
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0x04, 0x05}));
}

struct IoctlCase {
    // Becomes part of the test's name, so only letters, digits and underscores will do.
    const char* name;
    int bus;
    unsigned long request;
    unsigned long arg;
    int result;
    // 0 stands for a request that succeeds and must leave errno alone.
    int err;
};

class BoardEmuIoctl : public BoardEmu, public ::testing::WithParamInterface<IoctlCase> {};

TEST_P(BoardEmuIoctl, AnswersAsTheKernel)
{
    const IoctlCase& c = GetParam();
    // Uses openDev() and not i2c(), so that the request under test is the first one on the
    // descriptor.
    const int fd = openDev(("/dev/i2c-" + std::to_string(c.bus)).c_str());
    ASSERT_GE(fd, 0);
    // A value no call would set, so a successful request that touches errno is noticed.
    errno = 12345;
    EXPECT_EQ(::ioctl(fd, c.request, c.arg), c.result);
    EXPECT_EQ(errno, c.err ? c.err : 12345) << "errno is kept on success";
}

// 0x7f is the highest 7-bit address and is accepted although no device is declared there. Force
// only skips the check for a claimed address, not the range check, so 0x80 fails both ways.
INSTANTIATE_TEST_SUITE_P(Requests, BoardEmuIoctl,
                         ::testing::Values(IoctlCase{"slave_0x7f", 0, I2C_SLAVE, 0x7f, 0, 0},
                                           IoctlCase{"slave_0x80", 0, I2C_SLAVE, 0x80, -1, EINVAL},
                                           IoctlCase{"force_0x80", 0, I2C_SLAVE_FORCE, 0x80, -1, EINVAL},
                                           IoctlCase{"claimed", 1, I2C_SLAVE, 0x50, -1, EBUSY},
                                           IoctlCase{"claimed_forced", 1, I2C_SLAVE_FORCE, 0x50, 0, 0},
                                           IoctlCase{"unknown_request", 0, 0x0799, 0, -1, ENOTTY}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardEmu, FuncsAnnounceI2cAndSmbus)
{
    const int fd = openDev("/dev/i2c-0");
    unsigned long funcs = 0;
    ASSERT_EQ(::ioctl(fd, I2C_FUNCS, &funcs), 0);
    EXPECT_TRUE(funcs & I2C_FUNC_I2C);
    EXPECT_TRUE(funcs & I2C_FUNC_SMBUS_READ_I2C_BLOCK);
    EXPECT_TRUE(funcs & I2C_FUNC_SMBUS_WRITE_BLOCK_DATA);
}

TEST_F(BoardEmu, RdwrReturnsTheMessageCountAndKeepsItsLimits)
{
    const int fd = openDev("/dev/i2c-0");
    uint8_t reg = 0x01, data[3] = {};
    i2c_msg msgs[43];
    // All 43 messages start as the same one-byte write that sets the register pointer to 1. No
    // I2C_SLAVE is needed, as each message carries its own address.
    for (i2c_msg& m : msgs)
        m = {0x20, 0, 1, &reg};
    // Write then read in one transfer: the pointer stands at 1, so three bytes give registers 1 to
    // 3.
    msgs[1] = {0x20, I2C_M_RD, 3, data};
    i2c_rdwr_ioctl_data rdwr{msgs, 2};
    EXPECT_EQ(::ioctl(fd, I2C_RDWR, &rdwr), 2);
    EXPECT_EQ(Bytes(data, data + 3), (Bytes{0x0b, 0x0c, 0x0d}));

    // 42 messages are the most one call may carry; 43 are refused as a whole.
    rdwr.nmsgs = 42;
    msgs[1] = msgs[0];
    EXPECT_EQ(::ioctl(fd, I2C_RDWR, &rdwr), 42);
    rdwr.nmsgs = 43;
    errno = 0;
    EXPECT_EQ(::ioctl(fd, I2C_RDWR, &rdwr), -1);
    EXPECT_EQ(errno, EINVAL);
    // The limit for one message is 8192 bytes, so the first try is one byte over it and the second
    // exactly on it.
    std::vector<uint8_t> big(8193);
    msgs[0] = {0x20, 0, 8193, big.data()};
    rdwr.nmsgs = 1;
    EXPECT_EQ(::ioctl(fd, I2C_RDWR, &rdwr), -1);
    EXPECT_EQ(errno, EINVAL);
    msgs[0].len = 8192;
    EXPECT_EQ(::ioctl(fd, I2C_RDWR, &rdwr), 1);
}

TEST_F(BoardEmu, AbsentAddressNacksWithTheBusErrno)
{
    struct Case {
        int bus, addr, err;
    };
    // The same miss is reported in two ways: the libi2c helper returns the negative errno, while
    // read() returns -1 and sets errno.
    for (const Case& c : {Case{0, 0x21, ENXIO}, Case{1, 0x51, EREMOTEIO}}) {
        const int fd = i2c(c.bus, c.addr);
        errno = 0;
        EXPECT_EQ(i2c_smbus_read_byte_data(fd, 0), -c.err);
        uint8_t b = 0;
        EXPECT_EQ(::read(fd, &b, 1), -1);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(board.trace("i2c-1", "read").at(0).result, "EREMOTEIO");
}

TEST_F(BoardEmu, ReadAndWriteAreSingleMessages)
{
    const int fd = i2c(0, 0x20);
    const uint8_t out[2] = {0x02, 0x77};
    EXPECT_EQ(::write(fd, out, 2), 2);
    // The write above moved the pointer on past register 2. This single byte sets it back, so the
    // read returns the new 0x77 and then the untouched 0x0d of register 3.
    EXPECT_EQ(::write(fd, out, 1), 1);
    uint8_t in[2] = {};
    EXPECT_EQ(::read(fd, in, 2), 2);
    EXPECT_EQ(Bytes(in, in + 2), (Bytes{0x77, 0x0d}));
    EXPECT_EQ(wire("write"), (std::vector<std::string>{"w:0277", "w:02"}));
}

TEST_F(BoardEmu, UndeclaredDevicesDoNotExist)
{
    for (const char* path : {"/dev/i2c-7", "/dev/spidev0.0"}) {
        errno = 0;
        EXPECT_EQ(::open(path, O_RDWR), -1) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
}

// ---- the DAC model --------------------------------------------------------

TEST_F(BoardEmu, Mcp47x6CommandsFollowTheDataSheet)
{
    struct Case {
        int addr;
        Bytes command;
        // For the 10 and 12-bit parts: the volatile configuration and two level bytes, then the
        // same three from EEPROM. The configuration byte reads with its top two bits set: command
        // 0x59 carries 0x19 in its low five bits and reads back as 0xd9.
        Bytes read; // what a 6-byte read returns afterwards
    };
    // Worked example for the second case: 0x2f holds PD = 2 in bits 5-4, which the configuration
    // byte shows in bits 2-1, hence 0xc4. Its low nibble 0xf and the top six bits of 0xfc make
    // level 0x3ff, left-justified to ff c0.
    const Case cases[] = {
        // Fast write, 10 bits: PD in bits 5-4, D9-D6 then D5-D0 left-justified.
        {0x60, {0x0f, 0xfc}, {0xc0, 0xff, 0xc0, 0xc0, 0x00, 0x00}},
        {0x60, {0x2f, 0xfc}, {0xc4, 0xff, 0xc0, 0xc0, 0x00, 0x00}},
        // Volatile memory (010): configuration bits and the left-justified level.
        {0x60, {0x59, 0x55, 0x40}, {0xd9, 0x55, 0x40, 0xc0, 0x00, 0x00}},
        // Volatile configuration only (100).
        {0x60, {0x81}, {0xc1, 0x00, 0x00, 0xc0, 0x00, 0x00}},
        // Write all (011): EEPROM too, high byte first.
        {0x60, {0x60, 0xff, 0xc0}, {0xc0, 0xff, 0xc0, 0xc0, 0xff, 0xc0}},
        // An incomplete command changes nothing.
        {0x60, {0x60, 0xff}, {0xc0, 0x00, 0x00, 0xc0, 0x00, 0x00}},
        // 12 bits, from its declared start (level 0x123, Vref 01).
        {0x61, {}, {0xc8, 0x12, 0x30, 0xc0, 0x00, 0x00}},
        {0x61, {0x0f, 0xff}, {0xc8, 0xff, 0xf0, 0xc0, 0x00, 0x00}},
        // 8 bits: four bytes, repeated by a longer read.
        {0x62, {0x00, 0x80}, {0xc0, 0x80, 0xc0, 0x00, 0xc0, 0x80}},
        {0x62, {0x70, 0x42}, {0xd0, 0x42, 0xd0, 0x42, 0xd0, 0x42}},
    };
    // Each case activates a new board in place of the fixture's, so no level or EEPROM content
    // carries over from the case before.
    for (const Case& c : cases) {
        tr_testing::TempDir caseDir;
        board_emu::Board b(caseDir.path());
        b.i2cDevice(0, 0x60, "mcp4716");
        b.i2cDevice(0, 0x61, "mcp4726", "level=0x123 config=0x08");
        b.i2cDevice(0, 0x62, "mcp4706");
        b.activate();
        const int fd = ::open("/dev/i2c-0", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ioctl(fd, I2C_SLAVE, c.addr), 0);
        // An empty command means the device is read in its declared start state.
        if (!c.command.empty()) {
            // The bus takes every byte even when the command is incomplete: the write of 60 ff
            // returns 2 and yet changes nothing.
            EXPECT_EQ(::write(fd, c.command.data(), c.command.size()),
                      static_cast<ssize_t>(c.command.size()));
        }
        uint8_t in[6] = {};
        EXPECT_EQ(::read(fd, in, 6), 6);
        EXPECT_EQ(board_emu::hex(Bytes(in, in + 6)), board_emu::hex(c.read))
            << std::hex << c.addr << " after " << board_emu::hex(c.command);
        ::close(fd);
    }
}

// ---- SPI ------------------------------------------------------------------

TEST_F(BoardEmu, SpiMessagesFollowTheKernelsRules)
{
    const int fd = openDev("/dev/spidev1.0");
    ASSERT_GE(fd, 0);
    uint8_t tx1[3] = {1, 2, 3}, tx2[2] = {4, 5}, rx1[3] = {}, rx2[2] = {};
    // Must be zeroed: a zero buffer address means the transfer has no such buffer, and zero speed
    // and word size mean the device's own settings.
    spi_ioc_transfer t[3] = {};
    t[0].tx_buf = reinterpret_cast<uintptr_t>(tx1);
    t[0].rx_buf = reinterpret_cast<uintptr_t>(rx1);
    t[0].len = 3;
    t[1].tx_buf = reinterpret_cast<uintptr_t>(tx2);
    t[1].len = 2;
    t[2].rx_buf = reinterpret_cast<uintptr_t>(rx2);
    t[2].len = 2;
    errno = 777;
    // The result is the sum of all lengths, 3 + 2 + 2 = 7, including the transfer that has no
    // receive buffer.
    EXPECT_EQ(::ioctl(fd, SPI_IOC_MESSAGE(3), t), 7);
    EXPECT_EQ(errno, 777);
    EXPECT_EQ(Bytes(rx1, rx1 + 3), (Bytes{1, 2, 3})); // loopback
    EXPECT_EQ(Bytes(rx2, rx2 + 2), (Bytes{0, 0}));    // nothing sent

    struct Case {
        const char* name;
        unsigned long request;
        uint32_t len;
        int result, err;
    };
    // As long as the longest case, so that every length stays inside the buffer.
    std::vector<uint8_t> big(4097);
    const Case cases[] = {
        {"size 0 does nothing", SPI_IOC_MESSAGE(0), 1, 0, 0},
        {"size not a multiple of 32", _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, 33), 1, -1, EINVAL},
        {"4096 bytes", SPI_IOC_MESSAGE(1), 4096, 4096, 0},
        {"4097 bytes", SPI_IOC_MESSAGE(1), 4097, -1, EMSGSIZE},
        {"other number", _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 9, 32), 1, -1, ENOTTY},
    };
    for (const Case& c : cases) {
        spi_ioc_transfer one{};
        one.tx_buf = reinterpret_cast<uintptr_t>(big.data());
        one.len = c.len;
        errno = 0;
        EXPECT_EQ(::ioctl(fd, c.request, &one), c.result) << c.name;
        if (c.err) {
            EXPECT_EQ(errno, c.err) << c.name;
        }
    }
}

TEST_F(BoardEmu, SpiSettingsRefuseWhatTheControllerLacks)
{
    const int fd = openDev("/dev/spidev1.0"); // modes 0x2f, 8 and 16 bits
    ASSERT_GE(fd, 0);
    uint8_t mode = 0x27, lsb = 1, bits = 16, got = 0;
    uint32_t speed = 1000000, gotSpeed = 0;
    EXPECT_EQ(::ioctl(fd, SPI_IOC_WR_MODE, &mode), 0);
    EXPECT_EQ(::ioctl(fd, SPI_IOC_RD_MODE, &got), 0);
    EXPECT_EQ(got, 0x27);
    // LSB first is also mode bit 0x08, so setting it turns the 0x27 written above into 0x2f in the
    // next mode read.
    EXPECT_EQ(::ioctl(fd, SPI_IOC_WR_LSB_FIRST, &lsb), 0);
    EXPECT_EQ(::ioctl(fd, SPI_IOC_RD_LSB_FIRST, &got), 0);
    EXPECT_EQ(got, 1) << "the kernel reports 1, not the mode bit";
    EXPECT_EQ(::ioctl(fd, SPI_IOC_RD_MODE, &got), 0);
    EXPECT_EQ(got, 0x2f);
    EXPECT_EQ(::ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits), 0);
    EXPECT_EQ(::ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &got), 0);
    EXPECT_EQ(got, 16);
    EXPECT_EQ(::ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
    EXPECT_EQ(::ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &gotSpeed), 0);
    EXPECT_EQ(gotSpeed, speed);

    // Neither value is in the declared set: 0x40 lies outside the mask 0x2f, and only 8 and 16
    // bits per word are allowed.
    uint8_t badMode = 0x40, badBits = 12;
    EXPECT_EQ(::ioctl(fd, SPI_IOC_WR_MODE, &badMode), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &badBits), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::ioctl(fd, SPI_IOC_RD_MODE, &got), 0);
    EXPECT_EQ(got, 0x2f) << "a refused setting changes nothing";
    EXPECT_EQ(board.trace("spidev1.0", "spi_wr_mode").back().result, "EINVAL");
}

// ---- MII ------------------------------------------------------------------

TEST_F(BoardEmu, MiiRequestsOnDeclaredInterfacesOnly)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    fds.push_back(s);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "eth0");
    // The MII requests keep their data in the ifreq's union itself, not behind a pointer.
    auto* mii = reinterpret_cast<mii_ioctl_data*>(&ifr.ifr_ifru);
    mii->reg_num = 27;
    // This request does two things: it fills in the PHY's address and also reads the register in
    // reg_num. The requests below rely on the phy_id it leaves there.
    ASSERT_EQ(::ioctl(s, SIOCGMIIPHY, &ifr), 0);
    EXPECT_EQ(mii->phy_id, 1);
    EXPECT_EQ(mii->val_out, 0x0f00);
    mii->val_in = 0;
    ASSERT_EQ(::ioctl(s, SIOCSMIIREG, &ifr), 0);
    ASSERT_EQ(::ioctl(s, SIOCGMIIREG, &ifr), 0);
    // val_out still held 0x0f00 from the first request, so 0 proves that the write arrived and was
    // read back.
    EXPECT_EQ(mii->val_out, 0);
    mii->phy_id = 2; // nobody there
    ASSERT_EQ(::ioctl(s, SIOCGMIIREG, &ifr), 0);
    // A read from an absent PHY is no error: it succeeds and gives all ones, as an idle MDIO bus
    // reads high.
    EXPECT_EQ(mii->val_out, 0xffff);
    // 1b is register 27, followed by the 16-bit value.
    EXPECT_EQ(wire("mii_write", "eth0"), (std::vector<std::string>{"w:1b0000"}));

    // Other interfaces are the real kernel's.
    std::strcpy(ifr.ifr_name, "emu-absent0");
    EXPECT_EQ(::ioctl(s, SIOCGMIIREG, &ifr), -1);
    EXPECT_EQ(errno, ENODEV);
}

// ---- /sys and LED triggers ------------------------------------------------

constexpr const char* kTrigger = "/sys/devices/platform/led-system/leds/led8/trigger";

TEST_F(BoardEmu, SysIsReadBelowTheRootThroughEveryOpen)
{
    board.sysFile("/sys/devices/soc0/axi/xadc/in_temp0_raw", "2500\n");
    const char* path = "/sys/devices/soc0/axi/xadc/in_temp0_raw";
    char buf[16] = {};
    const int fd = ::openat(AT_FDCWD, path, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::read(fd, buf, sizeof buf), 5);
    ::close(fd);
    FILE* f = std::fopen(path, "r");
    ASSERT_NE(f, nullptr);
    unsigned value = 0;
    EXPECT_EQ(std::fscanf(f, "%u", &value), 1);
    EXPECT_EQ(value, 2500u);
    std::fclose(f);
    std::ifstream in(path);
    in >> value;
    EXPECT_EQ(value, 2500u);
    struct stat st {};
    EXPECT_EQ(::stat(path, &st), 0);
    // The fortified forms that -D_FORTIFY_SOURCE builds call.
    const int fortified = __open_2(path, O_RDONLY);
    EXPECT_GE(fortified, 0);
    ::close(fortified);
    errno = 0;
    // O_CREAT must not make the file in the directory that stands in for /sys.
    EXPECT_EQ(::open("/sys/devices/absent", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ENOENT) << "sysfs makes no files";
}

TEST_F(BoardEmu, LedTriggersActAsTheKernels)
{
    board.ledTrigger(kTrigger, {"none", "mmc0", "heartbeat", "timer"}, "mmc0");
    // write(): a listed name becomes active, anything else fails there.
    const int fd = ::open(kTrigger, O_WRONLY | O_TRUNC);
    // O_TRUNC must not empty the file: after the write the whole list of names is still there.
    ASSERT_GE(fd, 0);
    // The newline is not part of the name, but it counts in the result.
    EXPECT_EQ(::write(fd, "none\n", 5), 5);
    EXPECT_EQ(board.sysText(kTrigger), "[none] mmc0 heartbeat timer");
    errno = 0;
    EXPECT_EQ(::write(fd, "disco", 5), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(fd);
    EXPECT_EQ(board.sysText(kTrigger), "[none] mmc0 heartbeat timer");

    // stdio: the error comes at fclose().
    FILE* f = std::fopen(kTrigger, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_GT(std::fputs("heartbeat", f), 0);
    // fputs() only filled the stdio buffer; the write itself happens here.
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(board.sysText(kTrigger), "none mmc0 [heartbeat] timer");
    f = std::fopen(kTrigger, "w");
    // Only a whole name matches: "mmc" is the start of mmc0 and is still refused.
    std::fputs("mmc", f);
    errno = 0;
    EXPECT_EQ(std::fclose(f), EOF);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(board.sysText(kTrigger), "none mmc0 [heartbeat] timer");

    // std::fstream, as C++ callers write it.
    std::ofstream out(kTrigger);
    // std::endl flushes, so the write has been made by the time good() is checked.
    out << "timer" << std::endl;
    EXPECT_TRUE(out.good());
    out.close();
    EXPECT_EQ(board.sysText(kTrigger), "none mmc0 heartbeat [timer]");
    std::ifstream back(kTrigger);
    std::string line;
    std::getline(back, line);
    EXPECT_EQ(line, "none mmc0 heartbeat [timer]");
}

TEST_F(BoardEmu, MappedDeviceOpensThePty)
{
    // The test gets the master side and has to close it, so it goes into fds.
    const int master = board.pty("/dev/ttyPS1");
    fds.push_back(master);
    const int tty = openDev("/dev/ttyPS1");
    ASSERT_GE(tty, 0) << std::strerror(errno);
    EXPECT_EQ(::write(master, "ok\n", 3), 3);
    char buf[8] = {};
    EXPECT_EQ(::read(tty, buf, sizeof buf), 3);
    // The buffer was zeroed, so the three bytes read are a terminated string.
    EXPECT_STREQ(buf, "ok\n");
}

// ---- faults, limits, in flight --------------------------------------------

TEST_F(BoardEmu, FaultsFireOnceAlwaysOrAfterN)
{
    struct Case {
        const char* fault;
        std::vector<int> results; // of five byte reads at 0x20
    };
    // "once" fails the first match only, "after=3" lets three requests pass and fails the rest,
    // and without either each match fails. Another address does not match, errno may be a name or
    // a number, and a delay alone changes no result.
    const Case cases[] = {
        {"i2c-0 addr=0x20 req=i2c_smbus errno=ETIMEDOUT once", {-ETIMEDOUT, 0x0a, 0x0a, 0x0a, 0x0a}},
        {"i2c-0 errno=EIO after=3", {0x0a, 0x0a, 0x0a, -EIO, -EIO}},
        {"i2c-0 addr=0x21 errno=EIO", {0x0a, 0x0a, 0x0a, 0x0a, 0x0a}},
        {"i2c-0 req=i2c_smbus errno=121", {-121, -121, -121, -121, -121}},
        {"i2c-0 delay_us=1000", {0x0a, 0x0a, 0x0a, 0x0a, 0x0a}},
    };
    // Opened and bound before any fault is set, so that neither step can meet a fault or use one
    // up.
    const int fd = i2c(0, 0x20);
    for (const Case& c : cases) {
        board.clearFaults();
        board.fault(c.fault);
        std::vector<int> got;
        for (int i = 0; i < 5; i++)
            got.push_back(i2c_smbus_read_byte_data(fd, 0));
        EXPECT_EQ(got, c.results) << c.fault;
    }
    // A combined transfer is matched by its first message's address, and a
    // fault comes before the device (0x21 would NACK).
    board.clearFaults();
    // The descriptor is bound to 0x20, but the message says 0x21, and that is what matches. EAGAIN
    // instead of ENXIO shows that the fault is checked first.
    board.fault("i2c-0 addr=0x21 req=i2c_rdwr errno=EAGAIN");
    uint8_t byte = 0;
    i2c_msg msg{0x21, I2C_M_RD, 1, &byte};
    i2c_rdwr_ioctl_data rdwr{&msg, 1};
    errno = 0;
    EXPECT_EQ(::ioctl(fd, I2C_RDWR, &rdwr), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The fault is still set but no longer matches, so the transfer reaches the device.
    msg.addr = 0x20;
    EXPECT_EQ(::ioctl(fd, I2C_RDWR, &rdwr), 1);

    board.clearFaults();
    board.fault("i2c-0 req=open errno=EBUSY");
    errno = 0;
    EXPECT_EQ(::open("/dev/i2c-0", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
}

TEST_F(BoardEmu, InflightRecordShowsConcurrentRequests)
{
    tr_testing::TempDir d2;
    board_emu::Board slow(d2.path());
    slow.i2cDevice(0, 0x20, "regs", "");
    // Each request takes 2 ms, long enough for the three threads' requests to overlap.
    slow.i2cBus(0, "latency_us=2000");
    slow.line("limit i2c-0 open=3");
    slow.line("trace off");
    slow.activate();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&] {
            const int fd = ::open("/dev/i2c-0", O_RDWR);
            if (fd < 0 || ::ioctl(fd, I2C_SLAVE, 0x20) != 0) {
                failures++;
                return;
            }
            for (int i = 0; i < 20; i++)
                if (i2c_smbus_read_byte_data(fd, 0) < 0)
                    failures++;
            ::close(fd);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    const auto peaks = slow.inflight();
    ASSERT_EQ(peaks.count("i2c-0"), 1u);
    // At least 2 and not exactly 3, because the scheduler decides how many threads really overlap.
    EXPECT_GE(peaks.at("i2c-0").inflight, 2) << "unserialised threads overlap on the bus";
    EXPECT_GE(peaks.at("i2c-0").open, 2);
    EXPECT_TRUE(slow.trace().empty()) << "peaks are kept with the trace off";

    // The limit refuses a fourth descriptor.
    int held[3];
    // The threads have closed their descriptors, so the limit of three is free again.
    for (int& h : held)
        ASSERT_GE(h = ::open("/dev/i2c-0", O_RDWR), 0);
    errno = 0;
    EXPECT_EQ(::open("/dev/i2c-0", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    for (int h : held)
        ::close(h);
    // The peak stays at 3: the refused open was not counted.
    EXPECT_EQ(slow.inflight().at("i2c-0").open, 3);
}

TEST_F(BoardEmu, TwoProcessesShareOneBoard)
{
    const int fd = i2c(0, 0x60);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child writes the DAC through its own descriptor.
        const int c = ::open("/dev/i2c-0", O_RDWR);
        // PD is 0, the low nibble 0xa gives D9-D6, and 0xbc >> 2 = 0x2f gives D5-D0: level 0x2af,
        // which reads back as ab c0.
        const uint8_t fast[2] = {0x0a, 0xbc};
        const bool ok = c >= 0 && ::ioctl(c, I2C_SLAVE, 0x60) == 0 && ::write(c, fast, 2) == 2;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting for the child puts its write before the parent's read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    uint8_t in[3] = {};
    ASSERT_EQ(::read(fd, in, 3), 3);
    EXPECT_EQ(board_emu::hex(Bytes(in, in + 3)), "c0abc0"); // level 0x2af, 10 bits left-justified
    const auto events = board.trace("i2c-0", "write");
    // The parent only reads, so the one write in the shared trace must carry the child's pid.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].pid, child);
}

// A plain TEST without the fixture, so no board is set up. ENOENT below takes for granted that the
// machine has no /dev/i2c-0 of its own.
TEST(BoardEmuOff, WithoutTheVariableEverythingIsLibcs)
{
    board_emu::Board::deactivate();
    errno = 0;
    EXPECT_EQ(::open("/dev/i2c-0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    struct stat st {};
    EXPECT_EQ(::stat("/sys/class", &st), 0); // the machine's own /sys
}

} // namespace
