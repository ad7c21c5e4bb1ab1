// Frames per second through socket_Send and socket_Read on the emulated
// bus, each as a ratio to Debian's can-utils doing the same on the same bus
// in the same run: cangen sending, candump receiving. The bus runs can0 at
// 10 Mbit/s so that the drain of its queue weighs little beside the
// programs' own work.
//
// Runs on its own: without the emulation preloaded the program restarts
// itself with it (LD_PRELOAD).
#include <tr_can.h>

#include <board_emu/board_emu.h>
#include <board_emu/canbus.h>
#include <tr_testing/files.h>
#include <tr_testing/process.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kFrames = 2000;

struct Bus {
    tr_testing::TempDir dir;
    std::string path = dir / "bus.sock";
    std::optional<tr_testing::Process> program;

    Bus()
    {
        tr_testing::RunOptions o;
        o.env = {"LD_PRELOAD="};
        program.emplace(std::vector<std::string>{TR_BOARD_EMU_CANBUS, path}, o);
        if (!program->readLine(std::chrono::seconds(10))) {
            std::fprintf(stderr, "the bus simulator did not start\n");
            std::exit(1);
        }
        setenv("TR_CAN_BUS", path.c_str(), 1);
        if (control_Stop("can0") || control_SetBitrateAndSamplePoint("can0", 10000000, -1) ||
            control_Start("can0") || socket_Open(TR_CAN_0)) {
            std::fprintf(stderr, "cannot set up can0 on the emulated bus\n");
            std::exit(1);
        }
    }

    tr_testing::RunOptions peer() const
    {
        tr_testing::RunOptions o;
        o.env = {std::string("LD_PRELOAD=") + BOARD_EMU_LIBRARY, "TR_CAN_BUS=" + path};
        return o;
    }
};

Bus& bus()
{
    static Bus b;
    return b;
}

double g_cangenRate = 0, g_candumpRate = 0;

double rate(const benchmark::State& state, std::chrono::steady_clock::duration spent)
{
    const double s = std::chrono::duration<double>(spent).count();
    return s > 0 ? double(state.iterations()) * kFrames / s : 0;
}

uint8_t g_payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};

void sendFrames()
{
    for (int i = 0; i < kFrames; i++)
        if (socket_Send(TR_CAN_0, unsigned(i) & 0x7ff, g_payload, 8, false, false, 1000) != TR_CAN_OK) {
            std::fprintf(stderr, "socket_Send failed\n");
            std::exit(1);
        }
}

// Baseline: cangen puts the same number of 8-byte frames on can0, waiting
// on a full queue as the library does (-p).
void BM_SendCangen(benchmark::State& state)
{
    Bus& b = bus();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto r = tr_testing::run(
            {"cangen", "can0", "-g", "0", "-p", "1000", "-L", "8", "-n", std::to_string(kFrames)}, b.peer());
        if (r.status != 0)
            state.SkipWithError(("cangen: " + r.err).c_str());
    }
    g_cangenRate = rate(state, std::chrono::steady_clock::now() - start);
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_SendCangen)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_SendLibrary(benchmark::State& state)
{
    bus();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        sendFrames();
    const double r = rate(state, std::chrono::steady_clock::now() - start);
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["vs_cangen"] = g_cangenRate > 0 ? r / g_cangenRate : 0;
}
BENCHMARK(BM_SendLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Baseline: candump takes kFrames frames that this process sends.
void BM_ReadCandump(benchmark::State& state)
{
    Bus& b = bus();
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        tr_testing::Process dump({"candump", "-n", std::to_string(kFrames), "can0"}, b.peer());
        // candump listens once a first frame reaches it; not counted.
        state.PauseTiming();
        while (!dump.readLine(std::chrono::milliseconds(20)))
            socket_Send(TR_CAN_0, 0x7ff, g_payload, 1, false, false, 100);
        state.ResumeTiming();
        // Lines are read while the frames go out: a full pipe would stall
        // candump and lose frames.
        const auto start = std::chrono::steady_clock::now();
        std::thread sender(sendFrames);
        int lines = 1;
        while (lines < kFrames && dump.readLine(std::chrono::seconds(10)))
            lines++;
        sender.join();
        spent += std::chrono::steady_clock::now() - start;
        if (lines < kFrames)
            state.SkipWithError("candump missed frames");
        dump.kill(SIGTERM);
    }
    g_candumpRate = rate(state, spent);
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ReadCandump)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// socket_Read takes what cangen sends.
void BM_ReadLibrary(benchmark::State& state)
{
    Bus& b = bus();
    std::chrono::steady_clock::duration spent{};
    tr_can_frame_t f;
    for (auto _ : state) {
        while (socket_Read(TR_CAN_0, 1, &f) == TR_CAN_OK) {
        }
        const auto start = std::chrono::steady_clock::now();
        tr_testing::Process gen(
            {"cangen", "can0", "-g", "0", "-p", "1000", "-L", "8", "-n", std::to_string(kFrames)}, b.peer());
        int got = 0;
        while (got < kFrames && socket_Read(TR_CAN_0, 10000, &f) == TR_CAN_OK)
            got++;
        spent += std::chrono::steady_clock::now() - start;
        gen.finish(std::chrono::seconds(5));
        if (got < kFrames)
            state.SkipWithError("socket_Read missed frames");
    }
    const double r = rate(state, spent);
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["vs_candump"] = g_candumpRate > 0 ? r / g_candumpRate : 0;
}
BENCHMARK(BM_ReadLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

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
