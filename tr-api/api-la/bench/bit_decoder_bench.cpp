// Decoding speed in samples per second on long captures, with short runs
// (the line changes every few samples) and long runs (slow serial lines
// sampled fast, runs split at 256 samples).
#include "bit_decoder_one_line_rle.h"
#include "rle_codec.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

struct Capture {
    std::vector<unsigned char> rle;
    size_t samples = 0;
};

// A line whose runs last minRun to maxRun samples; the other lines stay put.
Capture makeCapture(size_t samples, unsigned minRun, unsigned maxRun)
{
    std::mt19937 random(1);
    std::uniform_int_distribution<unsigned> run(minRun, maxRun);
    std::vector<unsigned char> raw;
    raw.reserve(samples);
    unsigned char level = 0x80;
    while (raw.size() < samples) {
        raw.insert(raw.end(), run(random), level);
        level ^= 0x01;
    }
    raw.resize(samples);
    Capture capture;
    capture.rle.resize(2 * raw.size());
    capture.rle.resize(rle_encode(raw.data(), raw.size(), 1, capture.rle.data()));
    capture.samples = raw.size();
    return capture;
}

void decode(benchmark::State& state, unsigned minRun, unsigned maxRun, unsigned long long baud)
{
    const Capture capture = makeCapture(16u << 20, minRun, maxRun);
    bit_decoder::BitDecoderOneLine decoder;
    decoder.setSampleRate(100000000);
    decoder.setBoundRate(baud);
    size_t bits = 0;
    for (auto _ : state) {
        decoder.reset();
        decoder.setData(capture.rle.data(), static_cast<unsigned int>(capture.rle.size()));
        bit_decoder::Bit bit;
        while (decoder.getNextBit(&bit)) {
            ++bits;
        }
        benchmark::DoNotOptimize(bit);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capture.samples));
    state.counters["rle_bytes"] = static_cast<double>(capture.rle.size());
    state.counters["bits/s"] = benchmark::Counter(static_cast<double>(bits), benchmark::Counter::kIsRate);
}

// Runs of 1-3 samples, about 4 samples per bit.
void BM_DecodeShortRuns(benchmark::State& state)
{
    decode(state, 1, 3, 25000000);
}

// Runs of 200-2000 samples, about 1000 samples per bit.
void BM_DecodeLongRuns(benchmark::State& state)
{
    decode(state, 200, 2000, 100000);
}

BENCHMARK(BM_DecodeShortRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLongRuns)->Unit(benchmark::kMillisecond);

} // namespace
