// The DMA ring through tr_dmaOpen on the emulated board: the reserved-memory
// driver's sysfs files and /dev/tr_resmem (a sparse file below the board
// root, mapped shared), the UIO device a 64 KiB file, and the engine model
// working on the same files through mappings of its own.
#include <tr_dma.h>

#include "dma_engine.h"

#include <board_emu/board_emu.h>
#include <tr_testing/files.h>
#include <tr_testing/stderr_capture.h>
#include <tr_testing/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

const char kReadError[] =
    "Error reading /sys/class/misc/tr_resmem/{base,size}: is the tr_resmem driver loaded?\n";

// Each test gets its own board root and UIO file. attachEngine is called by the tests that get as
// far as an open handle; the others need no engine.
class DmaEmu : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.activate();
        uioPath = dir / "uio0";
        tr_testing::writeFile(uioPath, "");
        // Growing the empty file gives 64 KiB of zeros. Without it, touching a mapping of the file
        // would end in SIGBUS, as there would be no page behind it.
        ASSERT_EQ(::truncate(uioPath.c_str(), 0x10000), 0);
    }
    void TearDown() override { board_emu::Board::deactivate(); }

    // An engine on the UIO file, so that the reset of a close ends (without
    // one each close would wait out its time-out).
    void attachEngine()
    {
        m_uioFd = ::open(uioPath.c_str(), O_RDWR);
        ASSERT_GE(m_uioFd, 0);
        m_regs = mmap(nullptr, 0x10000, PROT_READ | PROT_WRITE, MAP_SHARED, m_uioFd, 0);
        ASSERT_NE(m_regs, MAP_FAILED);
        // This engine is there for its registers alone. With base 0 and 4096 bytes the whole of
        // m_none is the descriptor page, which leaves no room for a buffer.
        m_engine = std::make_unique<tr_la_test::DmaEngine>(static_cast<uint32_t*>(m_regs), m_none, 0, 4096);
    }
    ~DmaEmu() override
    {
        // The engine's thread reads m_regs until it is joined, so it has to go before the
        // unmapping.
        m_engine.reset();
        if (m_regs && m_regs != MAP_FAILED)
            munmap(m_regs, 0x10000);
        if (m_uioFd >= 0)
            ::close(m_uioFd);
    }

    // The order of the members matters: board is built from dir, and as members are destroyed in
    // reverse, the directory outlives the board.
    tr_testing::TempDir dir;
    board_emu::Board board{dir / "board"};
    std::string uioPath;
    int m_uioFd = -1;
    void* m_regs = nullptr;
    uint8_t m_none[4096] = {};
    std::unique_ptr<tr_la_test::DmaEngine> m_engine;
};

TEST_F(DmaEmu, ReservedMemory)
{
    struct Case {
        const char* base;
        const char* size; // nullptr: no file
        int result;
        uint32_t wantBase, wantSize;
        std::string message;
    };
    // Numbers are read as hexadecimal with or without the 0x, and a failure gives 0 in both
    // outputs. The end of the region may reach 2^32 but not pass it: 0xFFFFE000 + 0x2000 is
    // exactly 0x100000000 and is taken, while 0xFFFFF000 + 0x2000 is 0x100001000 and is refused.
    const std::vector<Case> cases = {
        {"0x1e000000\n", "0x2000000\n", 0, 0x1E000000, 0x2000000, ""},
        {"1e000000", "2000000", 0, 0x1E000000, 0x2000000, ""},
        {"0x1e000000\n", nullptr, 2, 0, 0, kReadError},
        {"garbage\n", "0x1000\n", 2, 0, 0, kReadError},
        {"0x1000\n", "0x10 00\n", 2, 0, 0, kReadError},
        {"0x1000\n", "\n", 2, 0, 0, kReadError},
        {"0x1000\n", "-0x1000\n", 2, 0, 0, kReadError},
        {"0x100000000\n", "0x1000\n", 2, 0, 0,
         "The reserved region 0x100000000 + 0x1000 is out of the 32-bit DMA range\n"},
        {"0x1000\n", "0x100000000\n", 2, 0, 0,
         "The reserved region 0x1000 + 0x100000000 is out of the 32-bit DMA range\n"},
        {"0xfffff000\n", "0x2000\n", 2, 0, 0,
         "The reserved region 0xFFFFF000 + 0x2000 is out of the 32-bit DMA range\n"},
        {"0xffffe000\n", "0x2000\n", 0, 0xFFFFE000, 0x2000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " / " + (c.size ? c.size : "(none)"));
        // The size file of the case before must go first, or the case without a size would still
        // find one.
        const std::string sys = board.path("sys/class/misc/tr_resmem/");
        ::unlink((sys + "size").c_str());
        board.sysFile("/sys/class/misc/tr_resmem/base", c.base);
        if (c.size)
            board.sysFile("/sys/class/misc/tr_resmem/size", c.size);
        // Starting from 7 shows that a failing call really writes the zeros instead of leaving the
        // outputs alone.
        uint32_t base = 7, size = 7;
        tr_testing::StderrCapture capture;
        EXPECT_EQ(tr_dmaReservedMemory(&base, &size), c.result);
        const std::string err = capture.stop();
        EXPECT_EQ(base, c.wantBase);
        EXPECT_EQ(size, c.wantSize);
        // An empty text is a substring of anything, so silence has to be compared exactly. The
        // other branch asks for ") " before the message, so the message must follow a prefix that
        // ends this way.
        if (c.message.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_THAT(err, HasSubstr(") " + c.message));
    }
    // This relies on the last case of the table being a valid one, since its files are still in
    // place here.
    EXPECT_EQ(tr_dmaReservedMemory(nullptr, nullptr), 0) << "null outputs are not written";
}

TEST_F(DmaEmu, OpenFailures)
{
    attachEngine();
    tr_handle_uio_t uio;
    {
        tr_testing::StderrCapture capture;
        // No reserved memory has been set up yet, so the open fails at the sysfs files although
        // the UIO device is there.
        EXPECT_EQ(tr_dmaOpen(uioPath, &uio), 2);
        EXPECT_THAT(capture.stop(), HasSubstr(kReadError));
    }
    struct Case {
        uint64_t size;
        std::string device;
        int result;
        std::string message;
    };
    // Each row fails at a different step. 4096 bytes would hold the descriptor page and nothing
    // else; a missing device fails at open; /dev/null opens but cannot be mapped, which gives 4
    // instead of 1.
    const std::vector<Case> cases = {
        {4096, uioPath, 2, "The reserved region (0x1000 bytes) is too small\n"},
        {0x10000, dir / "missing", 1, "Error open device: " + (dir / "missing") + "\n"},
        {0x10000, "/dev/null", 4, "Error map /dev/null\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        board.reservedMemory(0x1E000000, c.size);
        // Counted before the capture begins and compared after it has stopped, so that what the
        // capture may hold open in between does not disturb the comparison.
        const int fds = tr_testing::openDescriptors();
        tr_testing::StderrCapture capture;
        EXPECT_EQ(tr_dmaOpen(c.device, &uio), c.result);
        EXPECT_THAT(capture.stop(), HasSubstr(c.message));
        EXPECT_EQ(tr_testing::openDescriptors(), fds);
        // A failed open must leave the handle as a closed one, with nothing half open; the next
        // case uses the same handle again.
        EXPECT_EQ(uio.fd, -1);
        EXPECT_EQ(uio.regs, nullptr);
        EXPECT_EQ(uio.resmem, nullptr);
    }
    // The driver's files without its device.
    board.sysFile("/sys/class/misc/tr_resmem/base", "0x1e000000\n");
    // Both values are valid and large enough, so the missing device is what makes the open fail.
    board.sysFile("/sys/class/misc/tr_resmem/size", "0x20000\n");
    ::unlink(board.path("resmem").c_str());
    tr_testing::StderrCapture capture;
    EXPECT_EQ(tr_dmaOpen(uioPath, &uio), 2);
    EXPECT_THAT(capture.stop(), HasSubstr("Error open device: /dev/tr_resmem\n"));
    EXPECT_EQ(uio.fd, -1);
}

TEST_F(DmaEmu, RegionOf4097BytesTakesNoRing)
{
    attachEngine();
    board.reservedMemory(0x1E000000, 4097);
    tr_handle_uio_t uio;
    ASSERT_EQ(tr_dmaOpen(uioPath, &uio), 0);
    // Past the descriptor page one byte is left, and rounded down to a multiple of 8 that is 0.
    // The open still succeeds, but even the smallest ring of 8 bytes is refused.
    EXPECT_EQ(tr_dmaCapacity(&uio), 0u);
    tr_testing::StderrCapture capture;
    EXPECT_EQ(tr_dmaSetRing(&uio, 8), 6);
    EXPECT_THAT(capture.stop(), HasSubstr("Wrong DMA ring size 0x8 (capacity 0x0)\n"));
    EXPECT_EQ(tr_dmaClose(&uio), 0);
}

TEST_F(DmaEmu, RunReadStopCloseAndReopen)
{
    // Room for 4 MiB and 64 KiB of data, followed by the 4096 bytes of the descriptor page; the
    // capacity expected below is the size without that page.
    const uint32_t base = 0x1E000000, size = 0x400000 + 0x10000 + 4096;
    const std::string resmem = board.reservedMemory(base, size);
    // The engine's own view of the two devices.
    const int uioFd = ::open(uioPath.c_str(), O_RDWR);
    const int memFd = ::open(resmem.c_str(), O_RDWR);
    ASSERT_GE(uioFd, 0);
    ASSERT_GE(memFd, 0);
    void* regs = mmap(nullptr, 0x10000, PROT_READ | PROT_WRITE, MAP_SHARED, uioFd, 0);
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memFd, 0);
    ASSERT_NE(regs, MAP_FAILED);
    ASSERT_NE(mem, MAP_FAILED);
    {
        // The inner block ends the engine, and with it its thread, before the mappings it works on
        // are removed below.
        tr_la_test::DmaEngine engine(static_cast<uint32_t*>(regs), static_cast<uint8_t*>(mem), base, size);
        tr_handle_uio_t uio;
        ASSERT_EQ(tr_dmaOpen(uioPath, &uio), 0);
        EXPECT_EQ(uio.path, uioPath);
        EXPECT_EQ(uio.phys_base, base);
        EXPECT_EQ(uio.size, size);
        EXPECT_EQ(tr_dmaCapacity(&uio), 0x410000u);
        // More than the 4 MiB of one descriptor, so the chain has two, of 0x400000 and 0x8000
        // bytes. It also leaves 0x8000 bytes unused before the descriptor page, where stray writes
        // would show.
        const size_t ring = 0x400000 + 0x8000;
        ASSERT_EQ(tr_dmaSetRing(&uio, ring), 0);
        ASSERT_EQ(tr_dmaStart(&uio), 0);
        // The engine counts a lap after its last byte is written, so the data can be compared
        // without further waiting.
        ASSERT_TRUE(tr_testing::waitFor([&] { return engine.report().laps >= 1; }, 20s, 1ms));
        // What the engine wrote arrives in the caller's mapping.
        for (size_t k = 0; k < ring; k += 997)
            ASSERT_EQ(uio.resmem[k], static_cast<uint8_t>(k)) << k;
        for (size_t k = ring; k < size - 4096; k++)
            ASSERT_EQ(uio.resmem[k], 0) << "written outside the ring at " << k;
        EXPECT_THAT(engine.report().flags, ::testing::IsEmpty());
        EXPECT_EQ(engine.report().chain.size(), 2u);
        EXPECT_EQ(tr_dmaStop(&uio), 0);

        // Open again on the open handle: the old mappings go first.
        const int fds = tr_testing::openDescriptors();
        ASSERT_EQ(tr_dmaOpen(uioPath, &uio), 0);
        // The count before the call already included the open handle's two descriptors. An equal
        // count means the old ones were closed when the new ones were opened.
        EXPECT_EQ(tr_testing::openDescriptors(), fds);
        // Opening again forgets the ring, so tr_dmaSetRing has to be called once more before a
        // start.
        EXPECT_EQ(uio.ring_size, 0u);
        EXPECT_EQ(tr_dmaClose(&uio), 0);
        // The two are the UIO device and the reserved memory.
        EXPECT_EQ(tr_testing::openDescriptors(), fds - 2);
        EXPECT_EQ(uio.fd, -1);
        EXPECT_EQ(uio.resmem_fd, -1);
        EXPECT_EQ(uio.regs, nullptr);
        EXPECT_EQ(uio.resmem, nullptr);
        EXPECT_EQ(uio.size, 0u);
        EXPECT_EQ(uio.ring_size, 0u);
        EXPECT_EQ(tr_dmaClose(&uio), 0) << "close on a closed handle";
    }
    munmap(regs, 0x10000);
    munmap(mem, size);
    ::close(uioFd);
    ::close(memFd);
}

} // namespace
