// Write speed of the three writers for blocks of 4 channels x 1 Mi samples of
// each element type, to an in-memory stream and to a file, beside a plain
// baseline: snprintf per cell for CSV (checked to give the same text), one
// copy of the same bytes for WAV and TDMS.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tr_csv_writer.h"
#include "tr_tdms_writer.h"
#include "tr_wav_writer.h"

using namespace tr_formatter_api;

namespace {

// csvBaseline spells out its header line for exactly four channels, so changing this count means
// changing that text as well.
constexpr std::size_t kChannels = 4;
constexpr std::size_t kSamples = std::size_t{1} << 20;

// A seekable, readable in-memory stream buffer that keeps its storage between
// runs, so that growth is not measured.
class MemoryBuffer : public std::streambuf {
public:
    explicit MemoryBuffer(std::size_t capacity) : m_store(capacity) { clear(); }

    // The storage keeps its size and its old bytes, but reading stops at m_high, so after this
    // call nothing from the previous run can be read.
    void clear()
    {
        m_high = 0;
        setp(m_store.data(), m_store.data() + m_store.size());
        setg(m_store.data(), m_store.data(), m_store.data());
    }
    std::size_t size() { return mark(); }
    std::string contents() { return std::string(m_store.data(), size()); }

protected:
    // Runs when the put area is full. The storage doubles, for instance from 1 MiB to 2 MiB, and
    // an empty one starts at 4096 bytes. Both positions are kept as offsets because resize may
    // move the storage and leave the old pointers dangling.
    int_type overflow(int_type ch) override
    {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return traits_type::not_eof(ch);
        }
        const std::size_t put = static_cast<std::size_t>(pptr() - pbase());
        const std::size_t get = static_cast<std::size_t>(gptr() - eback());
        // Has to come before setp, which puts the write pointer back at the start and would lose
        // how far the data reaches.
        mark();
        m_store.resize(std::max<std::size_t>(m_store.size() * 2, 4096));
        setp(m_store.data(), m_store.data() + m_store.size());
        advancePut(put);
        setg(m_store.data(), m_store.data() + get, m_store.data() + m_high);
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
        return ch;
    }

    // The get area ends where the data ended at the last refresh. Reaching that end extends it to
    // the current mark, so bytes written since then become readable, and eof is returned only if
    // there are none.
    int_type underflow() override
    {
        const std::size_t get = static_cast<std::size_t>(gptr() - eback());
        setg(m_store.data(), m_store.data() + get, m_store.data() + mark());
        return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

    // The end is the last byte ever written, not the size of the storage: with 100 bytes written,
    // end - 4 gives 96. For cur, the write position is the base whenever out is requested, even if
    // in is set too.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        const std::size_t high = mark();
        off_type base = 0;
        if (dir == std::ios_base::cur) {
            base = (which & std::ios_base::out) ? pptr() - pbase() : gptr() - eback();
        } else if (dir == std::ios_base::end) {
            base = static_cast<off_type>(high);
        }
        return seekpos(pos_type(base + off), which);
    }

    // A position equal to the mark is valid and appends; one beyond it fails, so no gap of
    // unwritten bytes can arise. Calling mark() here also records the data's end before the write
    // pointer moves back, so rewriting a header at 0 does not shorten the contents.
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        const off_type at = pos;
        if (at < 0 || static_cast<std::size_t>(at) > mark()) {
            return pos_type(off_type(-1));
        }
        if (which & std::ios_base::out) {
            setp(m_store.data(), m_store.data() + m_store.size());
            advancePut(static_cast<std::size_t>(at));
        }
        if (which & std::ios_base::in) {
            setg(m_store.data(), m_store.data() + at, m_store.data() + m_high);
        }
        return pos;
    }

private:
    // Brings the high-water mark up to date with the write pointer. The maximum is needed because,
    // after a seek backwards, that pointer stands below data already written.
    std::size_t mark()
    {
        m_high = std::max(m_high, static_cast<std::size_t>(pptr() - pbase()));
        return m_high;
    }
    void advancePut(std::size_t count)
    {
        // pbump takes an int, so a large offset is covered in steps of at most 2^30: 3 GiB takes
        // three.
        while (count > 0) {
            const int step = static_cast<int>(std::min<std::size_t>(count, 1u << 30));
            pbump(step);
            count -= static_cast<std::size_t>(step);
        }
    }

    std::vector<char> m_store;
    std::size_t m_high = 0;
};

struct TypeInfo {
    tr_bits_t bits;
    const char* name;
    std::size_t size;
    const char* format; // printf conversion of one element for the CSV baseline
};

// block() uses the bits value as an index into as many slots as there are rows here, so every
// value must stay below the row count: eight rows, with DOUBLE = 7 the highest.
const TypeInfo kTypes[] = {
    {UI8, "UI8", 1, "%u"},     {UI16, "UI16", 2, "%u"},       {UI32, "UI32", 4, "%u"},
    {I32, "I32", 4, "%d"},     {UI64, "UI64", 8, "%" PRIu64}, {I64, "I64", 8, "%" PRId64},
    {FLOAT, "FLOAT", 4, "%f"}, {DOUBLE, "DOUBLE", 8, "%f"},
};

// 4 channels of one type: integers of every length the type allows (so the
// text's length varies from cell to cell), floating values of a few volts.
struct Block {
    TypeInfo type;
    std::vector<std::vector<unsigned char>> buffers;
    SBufferPack pack;

    explicit Block(const TypeInfo& t) : type(t)
    {
        // The fixed seed makes every run with the same standard library measure the same data.
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> volts(-10.0, 10.0);
        for (std::size_t c = 0; c < kChannels; ++c) {
            buffers.emplace_back(kSamples * type.size);
            unsigned char* out = buffers.back().data();
            for (std::size_t i = 0; i < kSamples; ++i, out += type.size) {
                if (type.bits == FLOAT) {
                    const float v = static_cast<float>(volts(random));
                    std::memcpy(out, &v, sizeof(v));
                } else if (type.bits == DOUBLE) {
                    const double v = volts(random);
                    std::memcpy(out, &v, sizeof(v));
                } else {
                    // For the 8-byte types the shift runs from 0 to 63, so values range from 64
                    // significant bits down to one. The memcpy then takes the first type.size
                    // bytes of the word.
                    const std::uint64_t v = random() >> (random() % (8 * type.size));
                    std::memcpy(out, &v, type.size);
                }
            }
            const auto channel = static_cast<tr_channel_t>(c);
            pack.bits[channel] = type.bits;
            pack.samples[channel] = static_cast<std::uint32_t>(kSamples);
            // Adding further channels may move the vectors inside buffers, but a moved vector
            // keeps its heap storage, so this pointer stays valid as long as the Block lives.
            pack.data[channel] = buffers.back().data();
            pack.channelNames[channel] = "";
        }
    }
};

// Builds a type's block on first use and keeps it until the program ends, so all benchmarks of a
// type share the same data. With all eight types built, that holds 39 bytes x 4 Mi = 156 MiB.
// Callers fetch the block before their timed loop starts.
Block& block(const TypeInfo& type)
{
    static std::vector<std::unique_ptr<Block>> blocks(sizeof(kTypes) / sizeof(kTypes[0]));
    auto& slot = blocks[static_cast<std::size_t>(type.bits)];
    if (!slot) {
        slot = std::make_unique<Block>(type);
    }
    return *slot;
}

template <typename T>
T element(const unsigned char* data, std::size_t i)
{
    // Copying avoids reading a byte buffer through a pointer of another type.
    T v;
    std::memcpy(&v, data + i * sizeof(T), sizeof(T));
    return v;
}

// The plain way to the same CSV text: one snprintf per cell.
void csvBaseline(const Block& b, std::iostream& out)
{
    std::string line = "CH1,CH2,CH3,CH4\r\n";
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    // The fill level is checked only after a whole row, so a row starts with less than 64 KiB used
    // and has over 4096 bytes left. Four cells of at most 317 characters, with their separators,
    // need under 1300.
    std::vector<char> chunk(64 * 1024 + 4096);
    std::size_t used = 0;
    for (std::size_t i = 0; i < kSamples; ++i) {
        for (std::size_t c = 0; c < kChannels; ++c) {
            const unsigned char* d = b.buffers[c].data();
            char* at = chunk.data() + used;
            const std::size_t room = chunk.size() - used;
            int n = 0;
            switch (b.type.bits) {
            case UI8:
                n = std::snprintf(at, room, "%u", static_cast<unsigned>(element<std::uint8_t>(d, i)));
                break;
            case UI16:
                n = std::snprintf(at, room, "%u", static_cast<unsigned>(element<std::uint16_t>(d, i)));
                break;
            case UI32: n = std::snprintf(at, room, "%" PRIu32, element<std::uint32_t>(d, i)); break;
            case I32: n = std::snprintf(at, room, "%" PRId32, element<std::int32_t>(d, i)); break;
            case UI64: n = std::snprintf(at, room, "%" PRIu64, element<std::uint64_t>(d, i)); break;
            case I64: n = std::snprintf(at, room, "%" PRId64, element<std::int64_t>(d, i)); break;
            case FLOAT: n = std::snprintf(at, room, "%f", static_cast<double>(element<float>(d, i))); break;
            case DOUBLE: n = std::snprintf(at, room, "%f", element<double>(d, i)); break;
            }
            used += static_cast<std::size_t>(n);
            // Overwrites the terminator snprintf left. After the last channel it is the first half
            // of the row's CRLF.
            chunk[used++] = c + 1 < kChannels ? ',' : '\r';
        }
        chunk[used++] = '\n';
        if (used >= 64 * 1024) {
            out.write(chunk.data(), static_cast<std::streamsize>(used));
            used = 0;
        }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(used));
}

// One block through a writer into a fresh in-memory stream.
template <typename Writer>
std::string writerBytes(unsigned rate, Block& b)
{
    Writer writer(rate);
    MemoryBuffer buffer(1 << 20);
    std::iostream stream(&buffer);
    writer.writeToStream(&b.pack, &stream);
    return buffer.contents();
}

// The stream a benchmark writes to, emptied before every iteration outside the timing.
class Sink {
public:
    Sink(bool toFile, std::size_t capacity) : m_memory(capacity)
    {
        if (toFile) {
            m_path = (std::filesystem::temp_directory_path() / "tr_formatter_bench.out").string();
        }
        reopen();
    }
    ~Sink()
    {
        // Closing first writes out what is still buffered and lets the file be removed on
        // platforms that refuse to delete an open one.
        m_file.reset();
        if (!m_path.empty()) {
            std::filesystem::remove(m_path);
        }
    }
    std::iostream& stream() { return m_file ? static_cast<std::iostream&>(*m_file) : *m_memoryStream; }
    // Builds a new stream object each time, so no error flag or position carries over from the
    // previous iteration.
    void reopen()
    {
        if (!m_path.empty()) {
            // Without this, the old stream would stay open until after the new one had truncated
            // the same path.
            m_file.reset();
            m_file = std::make_unique<std::fstream>(m_path, std::ios::in | std::ios::out | std::ios::binary |
                                                                std::ios::trunc);
        } else {
            m_memory.clear();
            m_memoryStream = std::make_unique<std::iostream>(&m_memory);
        }
    }
    // Called inside the timing, so that handing the stream's buffered bytes to the system counts
    // towards the file figures.
    void finish()
    {
        if (m_file) {
            m_file->flush();
        }
    }

private:
    // Empty for the memory sink; the other methods tell the two kinds apart by this or by m_file.
    std::string m_path;
    MemoryBuffer m_memory;
    std::unique_ptr<std::iostream> m_memoryStream;
    std::unique_ptr<std::fstream> m_file;
};

// `bytes` must be the exact output of one `run`, as the throughput is derived from it. The spare
// 4096 bytes keep the memory sink from growing during a measurement.
template <typename Run>
void measure(benchmark::State& state, bool toFile, std::size_t bytes, Run run)
{
    Sink sink(toFile, bytes + 4096);
    for (auto _ : state) {
        state.PauseTiming();
        sink.reopen();
        state.ResumeTiming();
        run(sink.stream());
        sink.finish();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * bytes), benchmark::Counter::kIsRate);
}

template <typename Writer>
void writerBenchmark(benchmark::State& state, const TypeInfo& type, bool toFile, unsigned rate)
{
    Block& b = block(type);
    const std::size_t bytes = writerBytes<Writer>(rate, b).size();
    Writer writer(rate);
    measure(state, toFile, bytes, [&](std::iostream& stream) {
        // One writer serves all iterations while each gets a newly opened stream, so the writer
        // has to start a new output with its header every time.
        writer.resetHeaderInit();
        writer.writeToStream(&b.pack, &stream);
    });
}

void copyBaseline(benchmark::State& state, const std::string& bytes, bool toFile)
{
    measure(state, toFile, bytes.size(), [&](std::iostream& stream) {
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    });
}

// Registers 80 benchmarks: CSV and TDMS pairs for eight types and two sinks (64), and WAV pairs
// for four types (16). A name reads like "CSV/UI16/memory/writer". The lambdas run after this
// function has returned, hence the captures by value.
void registerAll()
{
    for (const TypeInfo& type : kTypes) {
        for (bool toFile : {false, true}) {
            const std::string sink = toFile ? "file" : "memory";
            const std::string suffix = std::string("/") + type.name + "/" + sink;
            benchmark::RegisterBenchmark(("CSV" + suffix + "/writer").c_str(), [=](benchmark::State& s) {
                writerBenchmark<CCSVWriter>(s, type, toFile, 1000);
            });
            benchmark::RegisterBenchmark(("CSV" + suffix + "/snprintf").c_str(), [=](benchmark::State& s) {
                Block& b = block(type);
                MemoryBuffer check(1 << 20);
                std::iostream checkStream(&check);
                csvBaseline(b, checkStream);
                // Comparing speeds means something only for identical output, so a mismatch ends
                // this benchmark with an error before anything is measured.
                if (check.contents() != writerBytes<CCSVWriter>(1000, b)) {
                    s.SkipWithError("baseline text differs from the writer's");
                    return;
                }
                measure(s, toFile, check.size(), [&](std::iostream& stream) { csvBaseline(b, stream); });
            });
            if (type.bits == UI8 || type.bits == UI16 || type.bits == FLOAT || type.bits == DOUBLE) {
                benchmark::RegisterBenchmark(("WAV" + suffix + "/writer").c_str(), [=](benchmark::State& s) {
                    writerBenchmark<CWaveWriter>(s, type, toFile, 125000);
                });
                benchmark::RegisterBenchmark(("WAV" + suffix + "/memcpy").c_str(), [=](benchmark::State& s) {
                    // The temporary string lives until copyBaseline returns, so its reference
                    // parameter stays valid through all iterations.
                    copyBaseline(s, writerBytes<CWaveWriter>(125000, block(type)), toFile);
                });
            }
            benchmark::RegisterBenchmark(("TDMS" + suffix + "/writer").c_str(), [=](benchmark::State& s) {
                writerBenchmark<CTDMSWriter>(s, type, toFile, 125000);
            });
            benchmark::RegisterBenchmark(("TDMS" + suffix + "/memcpy").c_str(), [=](benchmark::State& s) {
                copyBaseline(s, writerBytes<CTDMSWriter>(125000, block(type)), toFile);
            });
        }
    }
}

// The comma expression runs the registration during static initialisation; the 0 only gives the
// constant a value.
const int kRegistered = (registerAll(), 0);

} // namespace
