// Calls per second through the C interface to an in-process device: the
// stand-in bridge module answers at once, so what is measured is the cost of
// the interface, the bridge, the interpreter locks and the decoding.
#include <benchmark/benchmark.h>
#include <tr_ptcc.h>

#include <cstdlib>

namespace {

// The stand-in must be importable before the interpreter starts.
const bool g_path = [] {
    setenv("PYTHONPATH", PTCC_STANDIN_DIR, 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    return true;
}();

void open(benchmark::State& state)
{
    if (tr_PtccInitDevice("/dev/ttyStandin0") != TR_PTCC_OK)
        state.SkipWithError("cannot open the stand-in device");
}

void BM_CachedMonitor(benchmark::State& state)
{
    open(state);
    tr_ptcc_monitor_t monitor{};
    tr_PtccReadMonitor(&monitor);
    for (auto _ : state)
        benchmark::DoNotOptimize(tr_PtccGetMonitor(&monitor));
    tr_PtccRelease();
}
BENCHMARK(BM_CachedMonitor);

void BM_FreshMonitor(benchmark::State& state)
{
    open(state);
    tr_ptcc_monitor_t monitor{};
    for (auto _ : state)
        benchmark::DoNotOptimize(tr_PtccReadMonitor(&monitor));
    tr_PtccRelease();
}
BENCHMARK(BM_FreshMonitor);

void BM_SetSetpoint(benchmark::State& state)
{
    open(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(tr_PtccSetSetpoint(230.0f));
    tr_PtccRelease();
}
BENCHMARK(BM_SetSetpoint);

} // namespace
