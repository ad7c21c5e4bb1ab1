// How long the DMA ring's time-outs really last: 10000 polls with 1 µs
// sleeps, nominally 10 ms, beside a plain 10 ms sleep measured in the same
// run (the ratio is the figure). The engine model stands for the FPGA: one
// that never leaves halted (start gives up), one whose reset never ends
// (stop gives up).
#include <tr_dma.h>

#include "dma_engine.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sys/mman.h>
#include <thread>

namespace {

const uint32_t kBase = 0x1E000000, kSize = 0x10000 + 4096;

struct Mapped {
    Mapped()
    {
        regs = static_cast<uint32_t*>(
            mmap(nullptr, 0x10000, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        region = static_cast<uint8_t*>(
            mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        uio.regs = regs;
        uio.resmem = region;
        uio.phys_base = kBase;
        uio.size = kSize;
    }
    ~Mapped()
    {
        munmap(regs, 0x10000);
        munmap(region, kSize);
    }
    uint32_t* regs;
    uint8_t* region;
    tr_handle_uio_t uio;
};

void Sleep10ms_Nominal(benchmark::State& state)
{
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void StartTimeout(benchmark::State& state)
{
    Mapped m;
    tr_la_test::DmaEngine::Options options;
    options.neverLeavesHalted = true;
    tr_la_test::DmaEngine engine(m.regs, m.region, kBase, kSize, options);
    tr_dmaSetRing(&m.uio, 4096);
    std::fflush(stderr);
    for (auto _ : state)
        if (tr_dmaStart(&m.uio) != 28)
            state.SkipWithError("the start did not time out");
}

void ResetTimeout(benchmark::State& state)
{
    Mapped m;
    tr_la_test::DmaEngine::Options options;
    options.resetNeverEnds = true;
    tr_la_test::DmaEngine engine(m.regs, m.region, kBase, kSize, options);
    for (auto _ : state)
        if (tr_dmaStop(&m.uio) != 28)
            state.SkipWithError("the reset did not time out");
}

BENCHMARK(Sleep10ms_Nominal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(StartTimeout)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ResetTimeout)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
