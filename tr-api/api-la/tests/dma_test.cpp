// The DMA ring on memory the test maps itself (the handle filled by hand):
// descriptors word by word, ring sizes judged on the whole size_t, the
// engine model's view of start and stop, time-outs and the handle's life.
// Processor only: also run under qemu-arm (32-bit size_t, the real "dsb sy").
#include <tr_dma.h>

#include "dma_engine.h"

#include <tr_testing/stderr_capture.h>
#include <tr_testing/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tr_la_test::DmaEngine;

namespace {

// A physical address in name only: it goes into the handle and the descriptors, and the engine
// subtracts it again to find its place in the region.
const uint32_t kBase = 0x1E000000;
// The most that one descriptor covers; the engine model flags a greater length.
const size_t MiB4 = 0x400000;

// A register window and a reserved region in shared memory, put into a
// handle as tr_dmaOpen would; the engine and the test see them through
// mappings of their own, which tr_dmaClose leaves alone. The descriptor
// page starts filled with 0xAA (to see what is written where).
class Mapped {
public:
    explicit Mapped(uint32_t size) : size(size)
    {
        regsFd = memfd_create("dma-regs", MFD_CLOEXEC);
        memFd = memfd_create("dma-region", MFD_CLOEXEC);
        // A new memfd is empty, so both need a size before they are mapped. The registers start as
        // zeros.
        if (regsFd < 0 || memFd < 0 || ftruncate(regsFd, 0x10000) != 0 || ftruncate(memFd, size) != 0)
            throw std::runtime_error("no memory for the DMA test");
        regs = static_cast<uint32_t*>(map(regsFd, 0x10000));
        region = static_cast<uint8_t*>(map(memFd, size));
        if (size >= 4096)
            std::memset(region + size - 4096, 0xAA, 4096);
        // Second mappings of the same files: shared, so both views see the same bytes, yet
        // unmapped separately. The handle's own descriptors are left unset, so regsFd and memFd
        // stay this class's to close.
        uio.regs = static_cast<uint32_t*>(map(regsFd, 0x10000));
        uio.resmem = static_cast<uint8_t*>(map(memFd, size));
        uio.phys_base = kBase;
        uio.size = size;
    }
    ~Mapped()
    {
        // The handle's own view may be gone already (tr_dmaClose).
        if (uio.regs)
            munmap(const_cast<uint32_t*>(uio.regs), 0x10000);
        if (uio.resmem)
            munmap(uio.resmem, size);
        munmap(regs, 0x10000);
        munmap(region, size);
        close(regsFd);
        close(memFd);
    }
    static void* map(int fd, size_t length)
    {
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("cannot map the DMA test's memory");
        return p;
    }
    // Reads a 32-bit word of a descriptor, with 64 bytes to a slot: word(1, 2) lies 64 + 8 bytes
    // into the page. It copies with memcpy because a region of odd size puts the page on an
    // unaligned address.
    uint32_t word(uint32_t slot, unsigned index) const
    {
        uint32_t w;
        std::memcpy(&w, region + size - 4096 + slot * 64 + index * 4, 4);
        return w;
    }
    // The physical address of the first descriptor. For a region of 4 MiB + 4096 bytes it is
    // 0x1E000000 + 0x400000 = 0x1E400000.
    uint32_t d() const { return kBase + size - 4096; }
    // Fills the gap between the ring and the descriptor page. It must run before the start, and
    // with the same ring size that untouchedAfterRing is given later.
    void markAfterRing(size_t ring) { std::memset(region + ring, 0x55, size - 4096 - ring); }
    bool untouchedAfterRing(size_t ring) const
    {
        for (size_t i = ring; i < size - 4096u; i++)
            if (region[i] != 0x55)
                return false;
        return true;
    }

    uint32_t size;
    int regsFd = -1, memFd = -1;
    uint32_t* regs = nullptr;
    uint8_t* region = nullptr;
    tr_handle_uio_t uio;
};

// Laps add up over the engine's whole life, so after a second start the caller waits for 2. A
// failing ASSERT in here leaves this function only; the calling test goes on.
void waitLaps(const DmaEngine& engine, int laps)
{
    ASSERT_TRUE(tr_testing::waitFor([&] { return engine.report().laps >= laps; }, 20s, 1ms))
        << "the engine never walked the chain";
}

struct Ring {
    size_t ring;
    uint32_t descriptors;
    uint32_t lastLength;
};

TEST(DmaRing, DescriptorsWordByWord)
{
    // A ring takes one descriptor for each 4 MiB begun, and the last one carries the rest: 2 * 4
    // MiB + 4096 gives lengths of 4 MiB, 4 MiB and 4096.
    const std::vector<Ring> rings = {
        {8, 1, 8},        // a ring of 64 bits
        {MiB4, 1, MiB4},  // one descriptor pointing to itself
        {MiB4 + 8, 2, 8}, // the second of 8 bytes
        {2 * MiB4 + 4096, 3, 4096},
        {63 * MiB4, 63, MiB4}, // every slot but the last
    };
    for (const Ring& r : rings) {
        SCOPED_TRACE(r.ring);
        // 64 KiB more than the ring needs, so that there is a gap in which to notice writes past
        // its end.
        Mapped m(static_cast<uint32_t>(r.ring + 65536 + 4096));
        const bool small = r.ring <= 3 * MiB4;
        if (small)
            m.markAfterRing(r.ring);
        DmaEngine::Options options;
        options.pattern = small; // 252 MiB written is no test of anything
        // Declared after m and so destroyed before it: the thread is joined while its registers
        // and region are still mapped.
        DmaEngine engine(m.regs, m.region, kBase, m.size, options);
        ASSERT_EQ(tr_dmaSetRing(&m.uio, r.ring), 0);
        ASSERT_EQ(tr_dmaStart(&m.uio), 0);
        waitLaps(engine, 1);
        for (uint32_t i = 0; i < r.descriptors; i++) {
            SCOPED_TRACE(i);
            const bool last = i + 1 == r.descriptors;
            // Word 0 is the address of the next descriptor, word 2 that of the buffer and word 6
            // the length. The last descriptor points back to the first, which closes the ring.
            EXPECT_EQ(m.word(i, 0), last ? m.d() : m.d() + (i + 1) * 64);
            EXPECT_EQ(m.word(i, 2), kBase + i * MiB4);
            EXPECT_EQ(m.word(i, 6), last ? r.lastLength : MiB4);
            for (unsigned w : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u})
                EXPECT_EQ(m.word(i, w), 0u) << "word " << w;
        }
        // The slot after the chain is cleared too, as TAILDESC points to it. With 63 descriptors
        // this is slot 63, the last of the page, which is why 64 descriptors do not fit.
        for (unsigned w = 0; w < 16; w++)
            EXPECT_EQ(m.word(r.descriptors, w), 0u) << "the slot after the last, word " << w;
        // The 0xAA of the constructor must survive in the slots beyond. For 63 descriptors there
        // are none and the loop does not run.
        for (uint32_t slot = r.descriptors + 1; slot < 64; slot++)
            EXPECT_EQ(m.word(slot, 0), 0xAAAAAAAAu) << "slot " << slot << " is none of the ring's";
        const DmaEngine::Report rep = engine.report();
        EXPECT_THAT(rep.flags, ::testing::IsEmpty());
        EXPECT_EQ(rep.chain.size(), r.descriptors);
        // The tail lies on the cleared slot, an address that no descriptor of the chain has.
        EXPECT_EQ(m.regs[0x40 / 4], m.d() + r.descriptors * 64) << "TAILDESC past the chain";
        EXPECT_EQ(m.regs[0x38 / 4], m.d());
        if (small) {
            EXPECT_TRUE(m.untouchedAfterRing(r.ring)) << "written outside the ring";
            // The model walks the chain once for each change of TAILDESC, so after one start the
            // pattern still begins at 0 and the byte at k is k modulo 256.
            for (size_t k = 0; k < r.ring; k += 4093)
                ASSERT_EQ(m.region[k], static_cast<uint8_t>(k)) << "the pattern at " << k;
            EXPECT_EQ(m.region[r.ring - 1], static_cast<uint8_t>(r.ring - 1));
        }
        EXPECT_EQ(tr_dmaStop(&m.uio), 0);
    }
}

TEST(DmaRing, RingSizesRefused)
{
    // The region has room for the data of 64 full descriptors, so that the limit on descriptors is
    // met before the limit on capacity.
    Mapped m(static_cast<uint32_t>(64 * MiB4 + 4096));
    const size_t capacity = tr_dmaCapacity(&m.uio);
    ASSERT_EQ(capacity, 64 * MiB4);
    struct Refused {
        size_t ring;
        const char* message;
    };
    // Zero, a size that is no multiple of 8 and one above the capacity get the first message.
    // Sizes that pass those checks can still need too many descriptors: 63 * 4 MiB + 8 takes a
    // 64th for its last 8 bytes, and the cleared slot after it would lie outside the page.
    std::vector<Refused> refused = {
        {0, "Wrong DMA ring size 0x0 (capacity 0x10000000)"},
        {4, "Wrong DMA ring size 0x4 (capacity 0x10000000)"},
        {MiB4 + 12, "Wrong DMA ring size 0x40000C (capacity 0x10000000)"},
        {capacity + 8, "Wrong DMA ring size 0x10000008 (capacity 0x10000000)"},
        {63 * MiB4 + 8, "The DMA ring 0xFC00008 needs more descriptors than fit in 0x1000 bytes"},
        {64 * MiB4, "The DMA ring 0x10000000 needs more descriptors than fit in 0x1000 bytes"},
    };
    if (sizeof(size_t) > 4) {
        // Kept in 32 bits it would be 8: judged whole it is far too big.
        const uint64_t big = (uint64_t{1} << 32) + 8;
        refused.push_back(
            {static_cast<size_t>(big), "Wrong DMA ring size 0x100000008 (capacity 0x10000000)"});
    }
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.message);
        tr_testing::StderrCapture capture;
        EXPECT_EQ(tr_dmaSetRing(&m.uio, r.ring), 6);
        EXPECT_THAT(capture.stop(), HasSubstr(std::string(r.message) + "\n"));
        // A refused size must not be stored, or a later start would run with it.
        EXPECT_EQ(m.uio.ring_size, 0u);
    }
    // The greatest ring there is: 63 descriptors and the cleared slot fill the page exactly.
    EXPECT_EQ(tr_dmaSetRing(&m.uio, 63 * MiB4), 0);
    EXPECT_EQ(m.uio.ring_size, 63 * MiB4);
}

TEST(DmaRing, DescriptorsOfARegionOfOddSizeAreWrittenAtItsEnd)
{
    // The driver's region need not end on a word boundary: the chain does
    // not either, and is written all the same.
    Mapped m(65536 + 4096 + 1);
    DmaEngine engine(m.regs, m.region, kBase, m.size, DmaEngine::Options{});
    ASSERT_EQ(tr_dmaSetRing(&m.uio, 8), 0);
    ASSERT_EQ(tr_dmaStart(&m.uio), 0);
    waitLaps(engine, 1);
    // Here the page begins at 0x1E000000 + 0x10001 = 0x1E010001. The model accepts that address
    // because it measures the 64-byte slots from the start of the page, not from 0.
    EXPECT_EQ(m.word(0, 0), m.d());
    EXPECT_EQ(m.word(0, 2), kBase);
    EXPECT_EQ(m.word(0, 6), 8u);
    EXPECT_EQ(m.word(1, 0), 0u);
    EXPECT_THAT(engine.report().flags, ::testing::IsEmpty());
    EXPECT_EQ(tr_dmaStop(&m.uio), 0);
}

TEST(DmaRing, RingsNearTheTopOf32BitsNeedTooManyDescriptors)
{
    // Counting descriptors as (ring + 4 MiB - 1) / 4 MiB wraps a 32-bit
    // size_t here and would take these rings with no descriptor at all.
    uint8_t byte = 0;
    tr_handle_uio_t uio;
    uio.resmem = &byte; // set ring reads nothing of the region
    uio.size = 0xFFFFF000u;
    // Both sizes are multiples of 8 and within the capacity of 0xFFFFE000, so just the descriptor
    // count can refuse them. In 32 bits, 0xFFC00008 + 0x3FFFFF wraps to 7, and 7 / 4 MiB is 0; the
    // true count is 1024.
    for (const size_t ring : {size_t{0xFFC00008u}, size_t{0xFFFFE000u}}) {
        SCOPED_TRACE(ring);
        tr_testing::StderrCapture capture;
        EXPECT_EQ(tr_dmaSetRing(&uio, ring), 6);
        EXPECT_THAT(capture.stop(), HasSubstr("needs more descriptors than fit in 0x1000 bytes\n"));
        EXPECT_EQ(uio.ring_size, 0u);
    }
    uio.resmem = nullptr;
}

TEST(DmaRing, Capacity)
{
    // The capacity is the size less the 4096 bytes of the descriptor page, rounded down to a
    // multiple of 8: 4111 leaves 15, which gives 8.
    const std::vector<std::pair<uint32_t, unsigned>> sizes = {
        {4096, 0}, {4097, 0}, {4104, 8}, {4111, 8}, {4112, 16}, {0x100000 + 4096, 0x100000}};
    for (const auto& [size, capacity] : sizes) {
        tr_handle_uio_t uio;
        uio.size = size;
        EXPECT_EQ(tr_dmaCapacity(&uio), capacity) << size;
    }
    EXPECT_EQ(tr_dmaCapacity(nullptr), 0u);
}

TEST(DmaRing, ErrorBitsAtStopAndCloseStillSucceeds)
{
    auto m = std::make_unique<Mapped>(static_cast<uint32_t>(MiB4 + 4096));
    DmaEngine::Options options;
    options.errorWhileRunning = true;
    DmaEngine engine(m->regs, m->region, kBase, m->size, options);
    ASSERT_EQ(tr_dmaSetRing(&m->uio, 65536), 0);
    ASSERT_EQ(tr_dmaStart(&m->uio), 0);
    waitLaps(engine, 1);
    // The model sets the error bit after it has counted the lap, so having seen the lap is not
    // enough; a stop in between could miss the error.
    ASSERT_TRUE(tr_testing::waitFor([&] { return (m->regs[0x34 / 4] & 0x770) != 0; }, 5s, 1ms));
    tr_testing::StderrCapture capture;
    EXPECT_EQ(tr_dmaStop(&m->uio), 28);
    // 0x10 alone: the halted bit is clear, since the engine was still running when the status was
    // read.
    EXPECT_THAT(capture.text(), HasSubstr("DMA error: DMASR 0x00000010\n"));
    // The reset cleared the error: a second stop is clean.
    EXPECT_EQ(tr_dmaStop(&m->uio), 0);
    // The ring size outlives a stop, so the start needs no new tr_dmaSetRing.
    ASSERT_EQ(tr_dmaStart(&m->uio), 0);
    waitLaps(engine, 2);
    ASSERT_TRUE(tr_testing::waitFor([&] { return (m->regs[0x34 / 4] & 0x770) != 0; }, 5s, 1ms));
    EXPECT_EQ(tr_dmaClose(&m->uio), 0) << "close reports success after stop's 28";
    EXPECT_THAT(capture.stop(), HasSubstr("DMA error: DMASR"));
    EXPECT_EQ(m->uio.regs, nullptr);
    EXPECT_EQ(m->uio.resmem, nullptr);
}

TEST(DmaRing, StartTwiceResetsBeforeTheSecond)
{
    Mapped m(static_cast<uint32_t>(MiB4 + 4096));
    DmaEngine engine(m.regs, m.region, kBase, m.size);
    ASSERT_EQ(tr_dmaSetRing(&m.uio, 4096), 0);
    ASSERT_EQ(tr_dmaStart(&m.uio), 0);
    waitLaps(engine, 1);
    ASSERT_EQ(tr_dmaStart(&m.uio), 0);
    waitLaps(engine, 2);
    const DmaEngine::Report r = engine.report();
    // Each start begins with a reset. Without the second one, the new CURDESC would reach a
    // running engine, which the model flags.
    EXPECT_EQ(r.resets, 2);
    EXPECT_EQ(r.starts, 2);
    EXPECT_THAT(r.flags, ::testing::IsEmpty()) << "CURDESC written while running?";
    // The pattern counts on over both laps of 4096 bytes instead of starting again at 0.
    EXPECT_EQ(r.nextByte, 2 * 4096u);
    EXPECT_EQ(tr_dmaStop(&m.uio), 0);
    EXPECT_EQ(engine.report().resets, 3);
}

// About a second each: 10000 polls of 1 µs sleeps.
TEST(DmaRing, ResetThatNeverEndsStopsTheStartBeforeTheDescriptors)
{
    Mapped m(static_cast<uint32_t>(MiB4 + 4096));
    DmaEngine::Options options;
    options.resetNeverEnds = true;
    DmaEngine engine(m.regs, m.region, kBase, m.size, options);
    ASSERT_EQ(tr_dmaSetRing(&m.uio, 4096), 0);
    tr_testing::StderrCapture capture;
    EXPECT_EQ(tr_dmaStart(&m.uio), 28);
    // The reset bit, 4, is still set because this engine never clears DMACR.
    EXPECT_THAT(capture.stop(), HasSubstr("The DMA reset does not end: DMACR 0x00000004\n"));
    EXPECT_EQ(m.word(0, 0), 0xAAAAAAAAu) << "descriptors rewritten under a running engine";
    EXPECT_EQ(engine.report().starts, 0);
}

TEST(DmaRing, EngineThatNeverLeavesHalted)
{
    Mapped m(static_cast<uint32_t>(MiB4 + 4096));
    DmaEngine::Options options;
    options.neverLeavesHalted = true;
    DmaEngine engine(m.regs, m.region, kBase, m.size, options);
    ASSERT_EQ(tr_dmaSetRing(&m.uio, 4096), 0);
    tr_testing::StderrCapture capture;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tr_dmaStart(&m.uio), 28);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_THAT(capture.stop(), HasSubstr("The DMA does not start: DMASR 0x00000001\n"));
    // 10000 sleeps of at least 1 µs make 10 ms the lower bound; the real time is longer, and no
    // upper bound is checked.
    EXPECT_GE(took, 10ms) << "10000 polls, each with a sleep";
    EXPECT_EQ(engine.report().resets, 2) << "stopped again after giving up";
    EXPECT_EQ(m.regs[0x40 / 4], 0u) << "no TAILDESC for an engine that did not start";
}

TEST(DmaRing, FreshHandleAndNullHandles)
{
    tr_handle_uio_t uio;
    EXPECT_EQ(uio.fd, -1);
    EXPECT_EQ(uio.resmem_fd, -1);
    EXPECT_EQ(uio.regs, nullptr);
    EXPECT_EQ(uio.resmem, nullptr);
    // Stop and close have nothing to do on a handle that was never opened and report success,
    // while setting a ring and starting are refused with 6.
    EXPECT_EQ(tr_dmaStop(&uio), 0);
    EXPECT_EQ(tr_dmaClose(&uio), 0);
    tr_testing::StderrCapture capture;
    EXPECT_EQ(tr_dmaSetRing(&uio, 8), 6);
    EXPECT_EQ(tr_dmaStart(&uio), 6);
    EXPECT_THAT(capture.stop(), HasSubstr("The DMA is not open\n"));
    EXPECT_EQ(tr_dmaStop(nullptr), 0);
    EXPECT_EQ(tr_dmaClose(nullptr), 0);
    EXPECT_EQ(tr_dmaSetRing(nullptr, 8), 6);
    EXPECT_EQ(tr_dmaStart(nullptr), 6);
    EXPECT_EQ(tr_dmaOpen("/dev/uio0", nullptr), 6);

    Mapped m(static_cast<uint32_t>(MiB4 + 4096));
    // The close below resets the engine, and this model is what lets that reset end.
    DmaEngine engine(m.regs, m.region, kBase, m.size);
    EXPECT_EQ(tr_dmaStart(&m.uio), 6) << "no ring set";
    EXPECT_EQ(tr_dmaClose(&m.uio), 0);
    EXPECT_EQ(m.uio.fd, -1);
    EXPECT_EQ(m.uio.resmem_fd, -1);
    EXPECT_EQ(m.uio.size, 0u);
    EXPECT_EQ(m.uio.ring_size, 0u);
    EXPECT_EQ(m.uio.phys_base, 0u);
}

} // namespace
