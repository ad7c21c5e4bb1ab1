// The acquisition math on 16 Ki and 16 Mi samples, each beside a memcpy of
// the same buffer timed in the same iteration on this thread's CPU clock
// (x_memcpy: one call costs that many copies); calculate also beside a loop
// of cosf over the buffer (x_cosf). And one whole search against the
// simulated core: acquisitions used per channel and the search's own CPU
// time per acquisition (the simulated acquisitions timed apart).
#include <acq_math.h>
#include <filter_logic.h>
#include <tr_calib_sim.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

using namespace tr_calib;

namespace {

// CPU time of the calling thread, so time spent preempted or in other threads does not count. Only
// differences between two readings mean anything.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A noisy step: positive and negative samples, flat stretches, crossings.
std::vector<float> signal(int n)
{
    // The fixed seed gives the same samples in every run, so results of different builds can be
    // compared.
    std::vector<float> x(static_cast<std::size_t>(n));
    uint32_t seed = 12345;
    for (int i = 0; i < n; ++i) {
        // The generator relies on unsigned wrap-around at 32 bits. The next line keeps the upper
        // 24 bits, which a float holds exactly, and maps them to -0.5 up to but not including 0.5.
        seed = seed * 1664525u + 1013904223u;
        const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        // The first eighth lies near -0.2 and the rest near 0.9, each within 0.005. For n = 16384
        // the sign therefore changes once, between samples 2047 and 2048.
        x[static_cast<std::size_t>(i)] = (i < n / 8 ? -0.2f : 0.9f) + 0.01f * noise;
    }
    return x;
}

// Sums the thread time of the call and of the copy separately over the iterations and reports the
// ratio of the sums. The library's own time covers both plus the clock reads, so the counter is
// the figure to compare. The call gets the same writable buffer in each iteration, so anything it
// changed would carry over.
template <typename Call>
void againstMemcpy(benchmark::State& state, Call call)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<float> x = signal(n);
    std::vector<float> copy(x.size());
    double own = 0, base = 0;
    for (auto _ : state) {
        const double t0 = threadCpuSeconds();
        call(x.data(), n);
        const double t1 = threadCpuSeconds();
        std::memcpy(copy.data(), x.data(), x.size() * sizeof(float));
        // Makes the copied data count as used; otherwise the compiler could drop the memcpy, whose
        // result nobody reads.
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const double t2 = threadCpuSeconds();
        own += t1 - t0;
        base += t2 - t1;
    }
    state.counters["x_memcpy"] = base > 0 ? own / base : 0;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_filterBuffer(benchmark::State& state)
{
    // filterBuffer returns an array to be released with delete[], which unique_ptr<float[]> does.
    // Allocation and release are part of the measured time.
    againstMemcpy(state, [](float* x, int n) {
        const std::unique_ptr<float[]> out(filterBuffer(x, n));
        benchmark::DoNotOptimize(out.get());
    });
}

void BM_findLastMax(benchmark::State& state)
{
    // n - 1 is the largest start index accepted: findLastMax returns -1 without reading once count
    // reaches bufCount.
    againstMemcpy(state, [](float* x, int n) { benchmark::DoNotOptimize(findLastMax(x, n, n - 1)); });
}

void BM_findRSM(benchmark::State& state)
{
    againstMemcpy(state, [](float* x, int n) { benchmark::DoNotOptimize(findRSM(x, n)); });
}

void BM_findDT(benchmark::State& state)
{
    // The reference is in samples scaled by 10000, so 9000 is the signal's upper level of 0.9.
    againstMemcpy(state, [](float* x, int n) { benchmark::DoNotOptimize(findDT(x, n, 9000)); });
}

void BM_calcCountCrossZero(benchmark::State& state)
{
    againstMemcpy(state, [](float* x, int n) { benchmark::DoNotOptimize(calcCountCrossZero(x, n).size()); });
}

void BM_calculate(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<float> x = signal(n);
    std::vector<float> copy(x.size());
    double own = 0, copyTime = 0, cosTime = 0;
    for (auto _ : state) {
        const double t0 = threadCpuSeconds();
        double mean = 0;
        benchmark::DoNotOptimize(calculate(x.data(), n, 0.9f, 0, n - 1, mean));
        const double t1 = threadCpuSeconds();
        std::memcpy(copy.data(), x.data(), x.size() * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const double t2 = threadCpuSeconds();
        // The sum is handed to DoNotOptimize so that the cosine loop cannot be removed as unused.
        double sum = 0;
        for (float v : x)
            sum += std::cos(v * 1.5708f);
        benchmark::DoNotOptimize(sum);
        const double t3 = threadCpuSeconds();
        own += t1 - t0;
        copyTime += t2 - t1;
        cosTime += t3 - t2;
    }
    state.counters["x_memcpy"] = copyTime > 0 ? own / copyTime : 0;
    state.counters["x_cosf"] = cosTime > 0 ? own / cosTime : 0;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void sizes(benchmark::internal::Benchmark* b)
{
    // 16384 and 16777216 samples, which is 64 KiB and 64 MiB of floats per buffer.
    b->Arg(16 << 10)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_filterBuffer)->Apply(sizes);
BENCHMARK(BM_findLastMax)->Apply(sizes);
BENCHMARK(BM_findRSM)->Apply(sizes);
BENCHMARK(BM_findDT)->Apply(sizes);
BENCHMARK(BM_calcCountCrossZero)->Apply(sizes);
BENCHMARK(BM_calculate)->Apply(sizes);

// One channel, AA/BB and then PP, as an application drives it.
void BM_WholeSearch(benchmark::State& state)
{
    double searchSeconds = 0, acquireSeconds = 0;
    int64_t acquisitions = 0;
    int64_t ppAcquisitions = 0;
    for (auto _ : state) {
        // reset() also restores the default truths and coefficients, so setTruth has to come after
        // it. Each iteration then repeats the same search from the same start.
        tr_calib_sim::reset();
        tr_calib_sim::setTruth(0, {17013, 201377, 100003, 0xd9999a, 0.9f});
        auto f = CFilter_logic::Create(std::make_shared<CCalibMan>());
        // t marks the start of the current stretch of search time. It is taken before init so that
        // building the first grid counts.
        double t = threadCpuSeconds();
        f->init(TR_CH_1);
        bool pp = false;
        for (;;) {
            int result;
            if (!pp) {
                result = f->setCalibParameters();
                // The current grid is used up: prune it and set up the next one, or fix the best
                // candidate and go on to PP. The continue skips the acquisition and leaves t
                // alone, so this work counts as search time.
                if (result == -1) {
                    f->removeHalfCalib();
                    if (f->nextSetupCalibParameters() == -1) {
                        f->setGoodCalibParameter();
                        pp = true;
                    }
                    continue;
                }
            }
            // a0 closes the search stretch and a1 the acquisition; setting t to a1 opens the next
            // stretch.
            const double a0 = threadCpuSeconds();
            const COscilloscope::DataPassAutoFilter record = tr_calib_sim::acquire(0);
            const double a1 = threadCpuSeconds();
            searchSeconds += a0 - t;
            acquireSeconds += a1 - a0;
            ++acquisitions;
            if (pp)
                ++ppAcquisitions;
            t = a1;
            if (pp) {
                if (f->calibPP(record, 0.9f) != 0)
                    break;
            } else {
                f->setCalculatedValue(record);
            }
        }
        // Adds the last stretch, the calibPP call that ended the search, which no later
        // acquisition closes.
        searchSeconds += threadCpuSeconds() - t;
    }
    // The totals run over all iterations: 300 acquisitions in 2 iterations are reported as 150 per
    // search.
    const double n = static_cast<double>(acquisitions);
    state.counters["acquisitions"] = n / static_cast<double>(state.iterations());
    state.counters["of_them_pp"] =
        static_cast<double>(ppAcquisitions) / static_cast<double>(state.iterations());
    state.counters["search_us_per_acq"] = n > 0 ? searchSeconds / n * 1e6 : 0;
    state.counters["search_vs_acq"] = acquireSeconds > 0 ? searchSeconds / acquireSeconds : 0;
}
BENCHMARK(BM_WholeSearch)->Unit(benchmark::kMillisecond);

} // namespace
