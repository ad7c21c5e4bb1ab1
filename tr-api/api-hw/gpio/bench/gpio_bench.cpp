// Calls per second of gpio_write and gpio_read on the emulated gpiochip0,
// each beside libgpiod's context-less call doing the same on the same chip
// and a request kept for the whole run: the ratios are the price of our
// open-act-release-close per call. The emulation's cost is in all three.
//
// Runs on its own: without the emulation preloaded the program restarts
// itself with it (LD_PRELOAD).
#include <gpio.h>

#include <board_emu/board_emu.h>
#include <tr_testing/files.h>

#include <gpiod.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const unsigned kLine = 5;

void board()
{
    // Removed with its directory when the program ends.
    static tr_testing::TempDir dir;
    static board_emu::Board emu(dir / "board");
    static const bool built = [] {
        emu.gpiochip(0, "lines=54");
        emu.activate();
        return true;
    }();
    (void)built;
}

void Write_Library(benchmark::State& state)
{
    board();
    int value = 0;
    for (auto _ : state) {
        if (gpio_write(static_cast<int>(kLine), value ^= 1) != 0) {
            state.SkipWithError("gpio_write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void Write_Contextless(benchmark::State& state)
{
    board();
    int value = 0;
    for (auto _ : state) {
        if (gpiod_ctxless_set_value("gpiochip0", kLine, value ^= 1, false, "bench", nullptr, nullptr) != 0) {
            state.SkipWithError("gpiod_ctxless_set_value failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void Write_KeptRequest(benchmark::State& state)
{
    board();
    gpiod_chip* chip = gpiod_chip_open("/dev/gpiochip0");
    gpiod_line* line = chip ? gpiod_chip_get_line(chip, kLine) : nullptr;
    if (!line || gpiod_line_request_output(line, "bench", 0) != 0) {
        state.SkipWithError("cannot request the line");
        if (chip)
            gpiod_chip_close(chip);
        return;
    }
    int value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(gpiod_line_set_value(line, value ^= 1));
    gpiod_chip_close(chip);
    state.SetItemsProcessed(state.iterations());
}

void Read_Library(benchmark::State& state)
{
    board();
    for (auto _ : state) {
        const int v = gpio_read(static_cast<int>(kLine));
        if (v < 0) {
            state.SkipWithError("gpio_read failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

void Read_Contextless(benchmark::State& state)
{
    board();
    for (auto _ : state) {
        const int v = gpiod_ctxless_get_value("gpiochip0", kLine, false, "bench");
        if (v < 0) {
            state.SkipWithError("gpiod_ctxless_get_value failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Write_KeptRequest);
BENCHMARK(Write_Contextless);
BENCHMARK(Write_Library);
BENCHMARK(Read_Contextless);
BENCHMARK(Read_Library);

} // namespace

int main(int argc, char** argv)
{
    // The emulation must be in the process from its start.
    if (!board_emu::preloadSelf(argv, BOARD_EMU_LIBRARY))
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
