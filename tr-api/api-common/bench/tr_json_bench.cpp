// JSON node library: parsing and writing a generated document of about 1 MB
// (an array of records with nested objects and arrays, strings with escapes
// and numbers of every kind). Throughput is reported in bytes per second:
// bytes of JSON text read for parsing, bytes written for the writers.
// rapidjson's own DOM parses the same document as the baseline, and
// BM_ParseVsRapidjsonDom reports the node parser's speed as a fraction of it.
#include "tr_json.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

namespace {

// Deterministic pseudo-random numbers (no dependence on the C library's rand).
struct Lcg {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint32_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    }
};

std::string makeDocument(std::size_t targetBytes)
{
    static const char* const texts[] = {
        "plain text",
        "quote \\\" and backslash \\\\ inside",
        "path/to/file.bin",
        "tab\\tnew line\\nreturn\\r",
        "unicode \\u00e9\\u20ac and raw \xC3\xA9",
        "",
    };
    Lcg rng;
    std::string doc = "[";
    char buf[64];
    for (unsigned id = 0; doc.size() < targetBytes; ++id) {
        if (id)
            doc += ',';
        doc += "{\"id\":" + std::to_string(id);
        doc += ",\"name\":\"";
        doc += texts[rng.next() % 6];
        doc += "\",\"enabled\":";
        doc += (rng.next() & 1) ? "true" : "false";
        doc += ",\"values\":[";
        for (int i = 0; i < 8; ++i) {
            if (i)
                doc += ',';
            const std::uint32_t r = rng.next();
            switch (r % 4) {
            case 0: std::snprintf(buf, sizeof buf, "%d", static_cast<int>(r % 20000) - 10000); break;
            case 1: std::snprintf(buf, sizeof buf, "%.6f", (r % 1000000) / 1000.0 - 500.0); break;
            case 2: std::snprintf(buf, sizeof buf, "%.3e", (r % 10000) * 1.0e-7); break;
            default: std::snprintf(buf, sizeof buf, "%u", r); break;
            }
            doc += buf;
        }
        doc += "],\"meta\":{\"unit\":\"mV\",\"scale\":0.001,\"tags\":[\"adc\",\"ch";
        doc += std::to_string(rng.next() % 4 + 1);
        doc += "\"],\"note\":null,\"nested\":{\"level\":2,\"empty\":[],\"obj\":{}}}}";
    }
    doc += ']';
    return doc;
}

const std::string& document()
{
    static const std::string doc = makeDocument(1u << 20);
    return doc;
}

void BM_Parse(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        JSONNode root = libjson::parse(text);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["doc_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// The baseline: rapidjson's DOM with its default settings, document built and
// freed as in BM_Parse.
void parseRapidjsonDom(const std::string& text)
{
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError())
        throw std::runtime_error("rapidjson refused the benchmark document");
    benchmark::DoNotOptimize(doc);
}

void BM_ParseRapidjsonDom(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state)
        parseRapidjsonDom(text);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseRapidjsonDom)->Unit(benchmark::kMillisecond);

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both parsers in turn in every iteration, each timed on this thread's CPU
// clock, so that a busy machine slows both alike. vs_rapidjson_dom is the
// node parser's speed as a fraction of rapidjson's DOM (1 = as fast).
void BM_ParseVsRapidjsonDom(benchmark::State& state)
{
    const std::string& text = document();
    double nodeSeconds = 0.0, domSeconds = 0.0;
    for (auto _ : state) {
        const double t0 = threadCpuSeconds();
        {
            JSONNode root = libjson::parse(text);
            benchmark::DoNotOptimize(root);
        }
        const double t1 = threadCpuSeconds();
        parseRapidjsonDom(text);
        const double t2 = threadCpuSeconds();
        nodeSeconds += t1 - t0;
        domSeconds += t2 - t1;
    }
    state.counters["vs_rapidjson_dom"] = nodeSeconds > 0.0 ? domSeconds / nodeSeconds : 0.0;
}
BENCHMARK(BM_ParseVsRapidjsonDom)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state)
{
    const JSONNode root = libjson::parse(document());
    std::size_t written = 0;
    for (auto _ : state) {
        const std::string out = root.write();
        written = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(written));
    state.counters["out_bytes"] = static_cast<double>(written);
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_WriteFormatted(benchmark::State& state)
{
    const JSONNode root = libjson::parse(document());
    std::size_t written = 0;
    for (auto _ : state) {
        const std::string out = root.write_formatted();
        written = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(written));
    state.counters["out_bytes"] = static_cast<double>(written);
}
BENCHMARK(BM_WriteFormatted)->Unit(benchmark::kMillisecond);

// The round trip: parse the text and write it back compactly; bytes are the
// input text's.
void BM_ParseAndWriteCompact(benchmark::State& state)
{
    const std::string& text = document();
    for (auto _ : state) {
        const std::string out = libjson::parse(text).write();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseAndWriteCompact)->Unit(benchmark::kMillisecond);

} // namespace
