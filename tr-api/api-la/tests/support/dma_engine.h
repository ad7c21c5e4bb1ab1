// A model of the FPGA's DMA engine (the stream-to-memory channel of an AXI
// DMA in cyclic scatter-gather mode) for the DMA ring's tests: a thread
// watching the register window and the reserved region, wherever the test
// has them (the emulated UIO file and /dev/tr_resmem mapped, or anonymous
// shared memory in a handle the test fills itself).
//
// What it does: a reset (DMACR bit 2) ends after a set delay, leaving the
// engine halted with its registers cleared; run (DMACR bit 0) with CURDESC
// on a descriptor of the region's last page clears halted, otherwise sets
// an error bit; a change of TAILDESC while running makes it walk the chain
// from CURDESC once round, writing a counting byte pattern into each
// buffer. It notes what a real engine would trip over: CURDESC written
// while running, a chain not closing on its first descriptor, a buffer
// outside the region's data part.
//
// Threads: the engine's own thread; report() may be called from any.
#ifndef TR_LA_TESTS_DMA_ENGINE_H
#define TR_LA_TESTS_DMA_ENGINE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tr_la_test {

class DmaEngine {
public:
    struct Options {
        std::chrono::microseconds resetDelay{50};
        bool resetNeverEnds = false;
        bool neverLeavesHalted = false;
        bool errorWhileRunning = false; // DMAIntErr once the ring is written
        bool pattern = true;            // false: walk the chain, write nothing
    };
    struct Report {
        int resets = 0;
        int starts = 0;              // run requests seen on a halted engine
        int laps = 0;                // walks of the chain
        uint32_t nextByte = 0;       // the pattern's next value
        std::vector<uint32_t> chain; // descriptors of the last walk
        std::vector<std::string> flags;
    };

    DmaEngine(volatile uint32_t* regs, uint8_t* region, uint32_t physBase, uint32_t size, Options options);
    DmaEngine(volatile uint32_t* regs, uint8_t* region, uint32_t physBase, uint32_t size)
        : DmaEngine(regs, region, physBase, size, Options{})
    {}
    ~DmaEngine();
    DmaEngine(const DmaEngine&) = delete;
    DmaEngine& operator=(const DmaEngine&) = delete;

    Report report() const;

private:
    uint32_t reg(unsigned offset) const;
    void setReg(unsigned offset, uint32_t value);
    uint32_t word(uint32_t phys, unsigned index) const;
    bool isDescriptor(uint32_t phys) const;
    void walk(uint32_t first);
    void flag(const std::string& text);
    void run();

    volatile uint32_t* m_regs;
    uint8_t* m_region;
    uint32_t m_base, m_size, m_desc;
    Options m_options;
    mutable std::mutex m_mutex;
    Report m_report;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace tr_la_test

#endif
