// Calls per second of libtr-hw through the emulated board kernel, each beside
// a baseline that does the same device traffic on a descriptor kept open (and
// the address selected once): the difference is what opening per call, the
// locks and the library's own work cost. The emulation's cost is in both.
//
// Runs on its own: without the emulation preloaded the program restarts
// itself with it (LD_PRELOAD).
#include "../tests/emu_board.h"

#include <i2c-helper.h>
#include <mcp47x6.h>
#include <sensors.h>
#include <spi-helper.h>
#include <tr_hw.h>

extern "C" {
#include <i2c/smbus.h>
}
#include <linux/i2c-dev.h>
#include <linux/spi/spidev.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const char* const bus0 = "/dev/i2c-0";

// Each benchmark calls this before its timed loop, so building the board falls outside the
// measurement. The function-local statics build it once, on the first call, and later calls return
// the same board.
tr_hw_test::EmuBoard& board()
{
    // Removed with its directory when the program ends.
    static tr_hw_test::EmuBoard emu;
    static const bool built = [] {
        emu->i2cBus(0);
        emu->i2cDevice(0, 0x50, "regs");
        emu->i2cDevice(0, 0x60, "mcp4716");
        emu->spidev(1, 0);
        emu->sysFile(TR_XADC_DIR "in_voltage0_vccint_raw", "1365\n");
        emu->sysFile(TR_XADC_DIR "in_voltage0_vccint_scale", "0.732421875\n");
        return true;
    }();
    (void)built;
    return emu;
}

// Binds the address to the descriptor once, so the kept-open loops send only their transfers.
// FORCE takes the address even when a kernel driver has claimed it. A failure ends the whole
// program, as no baseline could be measured; the caller closes the descriptor.
int openSelected(uint8_t address)
{
    const int fd = open(bus0, O_RDWR);
    if (fd < 0 || ioctl(fd, I2C_SLAVE_FORCE, static_cast<unsigned long>(address)) < 0) {
        std::fprintf(stderr, "cannot open the emulated %s\n", bus0);
        std::exit(1);
    }
    return fd;
}

void I2CByteRead_Library(benchmark::State& state)
{
    board();
    uint8_t value = 0;
    for (auto _ : state) {
        if (i2c_SMBUS_read_byte(bus0, 0x50, 0x10, &value, 0) != 0) {
            // SkipWithError only marks the run as failed; the loop goes on unless it is left
            // explicitly, hence the break.
            state.SkipWithError("read failed");
            break;
        }
        // Makes the compiler treat the result as used, so the work that produces it is not
        // optimised away.
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

void I2CByteRead_KeptOpen(benchmark::State& state)
{
    board();
    const int fd = openSelected(0x50);
    for (auto _ : state) {
        benchmark::DoNotOptimize(i2c_smbus_read_byte_data(fd, 0x10));
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}

// Bytes not listed are zero: the third part sends 0xAA, 0x55 and fourteen zeros. With the lengths
// below, one message carries 1 + 4 + 16 = 21 bytes.
const uint8_t spi_tx[3][16] = {{0x9F}, {0x01, 0x02, 0x03, 0x04}, {0xAA, 0x55}};
const uint32_t spi_len[3] = {1, 4, 16};

void Spi3Part_Library(benchmark::State& state)
{
    board();
    // Device and message are set up once, outside the timed loop; tr_SPI_Release after the loop
    // undoes this.
    if (tr_SPI_InitDevice("/dev/spidev1.0") != 0 || tr_SPI_CreateMessage(3) != 0) {
        state.SkipWithError("no spidev");
        return;
    }
    for (auto _ : state) {
        // The buffers are handed over again in each iteration, so this cost counts towards the
        // library's figure, while the baseline fills its transfers once.
        for (uint32_t i = 0; i < 3; ++i) {
            tr_SPI_SetBufferForMessage(i, spi_tx[i], true, spi_len[i], false);
        }
        if (tr_SPI_ReadWrite() != 0) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    tr_SPI_Release();
    state.SetItemsProcessed(state.iterations());
}

void Spi3Part_KeptOpen(benchmark::State& state)
{
    board();
    const int fd = open("/dev/spidev1.0", O_RDWR);
    uint8_t rx[3][16];
    // Zeroed first, since the fields not set below are read by the kernel too: a speed or word
    // size of 0 selects the device's default.
    spi_ioc_transfer transfers[3] = {};
    for (int i = 0; i < 3; ++i) {
        transfers[i].tx_buf = reinterpret_cast<uintptr_t>(spi_tx[i]);
        transfers[i].rx_buf = reinterpret_cast<uintptr_t>(rx[i]);
        transfers[i].len = spi_len[i];
    }
    for (auto _ : state) {
        // The 3 is part of the request number and tells the driver how many transfers to read from
        // the array. Success returns the byte count, so only a negative result is a failure.
        if (ioctl(fd, SPI_IOC_MESSAGE(3), transfers) < 0) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}

void RailRead_Library(benchmark::State& state)
{
    board();
    uint32_t raw = 0;
    float volts = 0;
    for (auto _ : state) {
        if (tr_GetPowerVCCINT(&raw, &volts) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(volts);
    }
    state.SetItemsProcessed(state.iterations());
}

// Both files kept open, read again from the start and parsed.
void RailRead_KeptOpen(benchmark::State& state)
{
    board();
    FILE* raw_file = std::fopen(TR_XADC_DIR "in_voltage0_vccint_raw", "r");
    FILE* scale_file = std::fopen(TR_XADC_DIR "in_voltage0_vccint_scale", "r");
    if (!raw_file || !scale_file) {
        state.SkipWithError("no XADC files");
        return;
    }
    for (auto _ : state) {
        unsigned raw = 0;
        float scale = 0;
        // Without going back to the start, the second iteration would find only the newline, reach
        // the end of the file and parse nothing.
        std::rewind(raw_file);
        std::rewind(scale_file);
        if (std::fscanf(raw_file, "%u", &raw) != 1 || std::fscanf(scale_file, "%f", &scale) != 1) {
            state.SkipWithError("read failed");
            break;
        }
        // The scale is in millivolts per step: 1365 * 0.732421875 is about 999.76 mV, and dividing
        // by 1000 gives about 0.99976 V.
        benchmark::DoNotOptimize(static_cast<float>(raw) * scale / 1000.0f);
    }
    std::fclose(raw_file);
    std::fclose(scale_file);
    state.SetItemsProcessed(state.iterations());
}

void TriggerLevel_Library(benchmark::State& state)
{
    board();
    float volts = 1.0f;
    for (auto _ : state) {
        if (tr_setExtTriggerLevel(volts) != 0) {
            state.SkipWithError("set failed");
            break;
        }
        // Steps through 1.0, 1.5 and so on up to 9.5, then starts again at 1.0, so successive
        // calls ask for different levels.
        volts = volts > 9.0f ? 1.0f : volts + 0.5f;
    }
    state.SetItemsProcessed(state.iterations());
}

// The same traffic: the 8-byte read, the fast write and the configuration.
void TriggerLevel_KeptOpen(benchmark::State& state)
{
    board();
    const int fd = openSelected(0x60);
    uint8_t reply[8];
    uint16_t code = 100;
    for (auto _ : state) {
        // The 10-bit code goes out shifted left by two, split over two bytes: 100 becomes 400, or
        // 0x190, sent as 0x01 and 0x90. The modulo below keeps the code under 1024, so the first
        // byte stays at 15 or less and its upper four bits are zero. The chain stops at the first
        // transfer that fails.
        if (i2c_smbus_read_i2c_block_data(fd, 0, 8, reply) != 8 ||
            i2c_smbus_write_byte_data(fd, static_cast<uint8_t>(code >> 6), static_cast<uint8_t>(code << 2)) <
                0 ||
            i2c_smbus_write_byte(fd, 0x80) < 0) {
            state.SkipWithError("transfer failed");
            break;
        }
        code = static_cast<uint16_t>((code + 50) % 1024);
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}

// Benchmarks run in the order registered, so each baseline is printed directly above the library
// call it is compared with.
BENCHMARK(I2CByteRead_KeptOpen);
BENCHMARK(I2CByteRead_Library);
BENCHMARK(Spi3Part_KeptOpen);
BENCHMARK(Spi3Part_Library);
BENCHMARK(RailRead_KeptOpen);
BENCHMARK(RailRead_Library);
BENCHMARK(TriggerLevel_KeptOpen);
BENCHMARK(TriggerLevel_Library);

} // namespace

// The preload step comes before Initialize, because Initialize removes the benchmark flags it
// knows from argv and a restarted program needs them all. Whatever is left after Initialize is an
// unknown argument and ends the run with 1.
int main(int argc, char** argv)
{
    // The emulation must be in the process from its start.
    if (!board_emu::preloadSelf(argv, BOARD_EMU_LIBRARY)) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
