// Conversion speed in bytes of input per second, next to a plain copy of the
// same data: in memory, and as the program on files against a file copy.
#include "rle_codec.h"

#include <benchmark/benchmark.h>

#include <tr_testing/files.h>
#include <tr_testing/process.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Samples whose value changes after 1 to maxRun samples.
Bytes makeSamples(size_t size, unsigned maxRun)
{
    // The fixed seed gives the same samples in each run of the program, so results can be
    // compared.
    std::mt19937 random(1);
    // Neighbouring runs may draw the same value and merge, so maxRun bounds one draw and not the
    // runs in the result. With maxRun 1 each sample is drawn on its own.
    std::uniform_int_distribution<unsigned> run(1, maxRun);
    std::uniform_int_distribution<unsigned> value(0, 255);
    Bytes samples;
    samples.reserve(size);
    while (samples.size() < size) {
        samples.insert(samples.end(), run(random), static_cast<unsigned char>(value(random)));
    }
    // The last run can reach past the requested size; the excess is cut off.
    samples.resize(size);
    return samples;
}

Bytes pack(const Bytes& samples)
{
    // Worst case: without two equal neighbours each sample takes a pair of its own, two bytes. The
    // buffer is then shortened to the length that rle_encode returns.
    Bytes rle(2 * samples.size());
    rle.resize(rle_encode(samples.data(), samples.size(), 1, rle.data()));
    return rle;
}

// 16 MiB, 16777216 bytes.
constexpr size_t kSize = 16u << 20;

void BM_Copy(benchmark::State& state)
{
    const Bytes in = makeSamples(kSize, 1);
    Bytes out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        // A compiler barrier: writes to memory that other code can reach have to be done by this
        // point in each round.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Pack8(benchmark::State& state)
{
    const Bytes in = makeSamples(kSize, static_cast<unsigned>(state.range(0)));
    Bytes out(2 * in.size());
    for (auto _ : state) {
        // Using the returned length keeps the call from being dropped as having no result.
        benchmark::DoNotOptimize(rle_encode(in.data(), in.size(), 1, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Pack16(benchmark::State& state)
{
    const Bytes in = makeSamples(kSize, static_cast<unsigned>(state.range(0)));
    // Two input bytes make one sample and a sample takes at most one two-byte pair, so the output
    // never outgrows the input.
    Bytes out(in.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(rle_encode(in.data(), in.size(), 2, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Measured in bytes written, the samples, so that it compares with the copy.
void BM_Unpack(benchmark::State& state)
{
    const Bytes samples = makeSamples(kSize, static_cast<unsigned>(state.range(0)));
    const Bytes in = pack(samples);
    // Sized before the loop, so that only the decoding is timed.
    Bytes out(rle_decoded_size(in.data(), in.size()));
    for (auto _ : state) {
        rle_decode(in.data(), in.size(), out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
    // The speed counts unpacked bytes; this counter shows how much packed input they came from.
    state.counters["rle_bytes"] = static_cast<double>(in.size());
}

void BM_Split(benchmark::State& state)
{
    // Splitting only separates the bytes of each pair, so random bytes serve as input without
    // being packed first.
    const Bytes in = makeSamples(kSize, 1);
    Bytes lengths(in.size() / 2);
    Bytes values(in.size() / 2);
    for (auto _ : state) {
        rle_split(in.data(), in.size(), lengths.data(), values.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_Copy);
// The arguments are the maxRun of makeSamples: 1 is close to the worst case of one pair per
// sample, 256 is the longest run that one pair can hold.
BENCHMARK(BM_Pack8)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_Pack16)->Arg(1)->Arg(256);
BENCHMARK(BM_Unpack)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_Split);

// The program on real files, against copying the same file.
class Files {
public:
    // The members are constructed before this body runs, so the directory exists when input() is
    // asked for its path.
    explicit Files(const Bytes& content) { tr_testing::writeFile(input(), content); }
    std::string input() const { return m_dir / "in"; }
    std::string output() const { return m_dir / "out"; }

private:
    tr_testing::TempDir m_dir;
};

void run(const std::vector<std::string>& argv)
{
    if (tr_testing::run(argv).status != 0) {
        throw std::runtime_error("rle failed");
    }
}

void BM_FileCopy(benchmark::State& state)
{
    const Files files(makeSamples(kSize * 4, 1));
    for (auto _ : state) {
        // From the second round on the output exists, and without this option copy_file would
        // fail.
        std::filesystem::copy_file(files.input(), files.output(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize * 4));
}

void BM_ProgramPack8(benchmark::State& state)
{
    const Files files(makeSamples(kSize * 4, static_cast<unsigned>(state.range(0))));
    for (auto _ : state) {
        // Each round times a whole run of the program: process start, reading, packing and
        // writing.
        run({RLE_PROGRAM, "s8-r8", files.input(), files.output()});
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize * 4));
}

void BM_ProgramUnpack(benchmark::State& state)
{
    // Kept beside the packed file because the speed below is counted in unpacked bytes.
    const Bytes samples = makeSamples(kSize * 4, static_cast<unsigned>(state.range(0)));
    const Files files(pack(samples));
    for (auto _ : state) {
        run({RLE_PROGRAM, "r8-s8", files.input(), files.output()});
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples.size()));
}

// Wall-clock time: the work happens in the child process and the kernel.
BENCHMARK(BM_FileCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProgramPack8)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProgramUnpack)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
