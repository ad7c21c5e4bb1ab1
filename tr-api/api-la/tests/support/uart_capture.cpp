/*
 * Builds synthetic serial captures and decodes them again. Frames are first laid out as level
 * changes at fractional sample positions, which makeSamples walks once to emit the sampled bytes.
 * In the other direction, receive drives the bit decoder over run-length data and assembles bytes
 * with a three-state machine. The random generators are seeded explicitly, so a case repeats from
 * run to run.
 */
#include "uart_capture.h"

#include "bit_decoder_one_line_rle.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace la_test {

namespace {

// A level that holds from its start until the start of the next segment; the list is in ascending
// order of start.
struct Segment {
    double start; // in samples
    bool level;   // logical UART level: 1 = mark (idle), 0 = space
};

std::vector<Segment> frames(const Capture& capture, const std::vector<uint8_t>& bytes, std::mt19937& random)
{
    // Kept fractional so that rounding does not add up over the frames: 1000000 / 115200 is about
    // 8.68 samples per bit.
    const double width = static_cast<double>(capture.sampleRate) / capture.baudRate;
    std::uniform_int_distribution<int> gapBits(0, 3);
    std::uniform_real_distribution<double> gapFraction(0.0, 1.0);
    std::vector<Segment> segments{{0, true}};
    double t = 3 * width + capture.phase;
    for (uint8_t byte : bytes) {
        segments.push_back({t, false});
        for (int i = 0; i < 8; ++i) {
            // Data goes out lowest bit first, and bit i begins i + 1 widths in because the start
            // bit takes the first width.
            segments.push_back({t + (i + 1) * width, ((byte >> i) & 1) != 0});
        }
        segments.push_back({t + 9 * width, true});
        t += 10 * width;
        // A third of the frames follow back to back.
        const int gap = gapBits(random);
        if (gap != 0) {
            // A nonzero draw adds between 1 and just under 4 bit widths of idle line.
            t += (gap + gapFraction(random)) * width;
        }
    }
    // This segment changes no level; its start fixes the length of the capture and leaves idle
    // time after the last stop bit.
    segments.push_back({t + 3 * width, true});
    return segments;
}

} // namespace

std::vector<uint8_t> makeSamples(const Capture& capture, const std::vector<uint8_t>& bytes, uint32_t seed)
{
    std::mt19937 random(seed);
    const std::vector<Segment> segments = frames(capture, bytes, random);
    const size_t count = static_cast<size_t>(std::ceil(segments.back().start));
    // Another line toggles slowly, so that runs end for reasons other than the
    // UART line; the high byte of 16-bit samples is noise the packer drops.
    const unsigned other = (capture.line + 3) % 8;
    std::uniform_int_distribution<int> noise(0, 255);
    std::vector<uint8_t> samples;
    samples.reserve(count * capture.sampleBytes);
    size_t segment = 0;
    for (size_t k = 0; k < count; ++k) {
        // A sample takes the level of the last segment starting at or before it, so an edge at
        // 26.04 first shows in sample 27.
        while (segment + 1 < segments.size() && segments[segment + 1].start <= k) {
            ++segment;
        }
        const bool level = segments[segment].level != capture.inverted;
        uint8_t value = static_cast<uint8_t>(level << capture.line);
        // The second line is low for samples 0 to 96, high for 97 to 193, and so on. Its offset of
        // 3 modulo 8 keeps it off the UART line.
        if ((k / 97) % 2 != 0) {
            value |= static_cast<uint8_t>(1u << other);
        }
        samples.push_back(value);
        if (capture.sampleBytes == 2) {
            samples.push_back(static_cast<uint8_t>(noise(random)));
        }
    }
    return samples;
}

// The decoder and the frame state live outside the loop over pieces, so a frame may span several
// of them.
Decoded receive(const std::vector<uint8_t>& rle, const Receiver& receiver, size_t chunk)
{
    bit_decoder::BitDecoderOneLine decoder;
    decoder.setSampleRate(receiver.sampleRate);
    decoder.setBoundRate(receiver.baudRate);
    decoder.setSamplePoint(receiver.samplePoint);
    decoder.setBitIndex(static_cast<uint8_t>(receiver.line));
    // The level a start bit has as the decoder sees it; data bits at that
    // level are 0.
    bool space = false;
    // Polarity is undone once: either by the decoder in invert mode, or here, where a high start
    // bit makes high the space level.
    if (receiver.inverted && receiver.useInvertMode) {
        decoder.setInvertMode(true);
    } else if (receiver.inverted) {
        decoder.setStartMode(bit_decoder::HIGH);
        space = true;
    }

    Decoded decoded;
    enum class Expect {
        Start,
        Data,
        Stop
    } expect = Expect::Start;
    unsigned dataBits = 0;
    unsigned value = 0;
    // Empty input gives a step of 0, which is harmless because the loop body is then not entered.
    const size_t step = chunk == 0 ? rle.size() : chunk;
    for (size_t offset = 0; offset < rle.size(); offset += step) {
        const size_t size = std::min(step, rle.size() - offset);
        decoder.setData(rle.data() + offset, static_cast<unsigned int>(size));
        bit_decoder::Bit bit;
        // A bit left unfinished at the end of a piece is completed by the
        // next one, so only complete bits count.
        while (decoder.getNextBit(&bit)) {
            const bool one = bit.value != space;
            switch (expect) {
            case Expect::Start:
                if (one) {
                    decoder.setIdle(); // a glitch, not a start bit
                } else {
                    expect = Expect::Data;
                    dataBits = 0;
                    value = 0;
                }
                break;
            case Expect::Data:
                value |= static_cast<unsigned>(one) << dataBits;
                if (++dataBits == 8) {
                    expect = Expect::Stop;
                }
                break;
            case Expect::Stop:
                // A stop bit at space level drops the byte and counts an error. Either way the
                // decoder goes idle, to look for the next start bit.
                if (one) {
                    decoded.bytes.push_back(static_cast<uint8_t>(value));
                } else {
                    ++decoded.framingErrors;
                }
                decoder.setIdle();
                expect = Expect::Start;
                break;
            }
        }
    }
    return decoded;
}

const std::vector<UartCase>& uartCases()
{
    //                        rate      baud    line inverted phase bytes
    static const std::vector<UartCase> cases = {
        {"Rate1MBaud115200", {1000000, 115200, 0, false, 0.0, 1}, 0.5f, true},
        {"Inverted", {1000000, 115200, 3, true, 0.37, 1}, 0.5f, true},
        {"InvertedByStartMode", {1000000, 115200, 6, true, 0.61, 1}, 0.5f, false},
        {"SlowSampling", {250000, 9600, 7, false, 0.8, 1}, 0.3f, true},
        {"FastBaud", {10000000, 921600, 1, false, 0.5, 1}, 0.7f, true},
        {"RunsOver256", {4000000, 9600, 2, true, 0.25, 1}, 0.4f, true},
        {"Samples16Bit", {3000000, 57600, 5, false, 0.13, 2}, 0.6f, true},
        {"Samples16BitInverted", {2000000, 38400, 4, true, 0.9, 2}, 0.5f, false},
    };
    return cases;
}

// The 256 shuffled values and 44 random ones make 300 bytes. The fixed seed gives separate callers
// the same message to compare against.
std::vector<uint8_t> uartMessage()
{
    std::vector<uint8_t> bytes(256);
    for (unsigned i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    std::mt19937 random(7);
    std::shuffle(bytes.begin(), bytes.end(), random);
    std::uniform_int_distribution<int> value(0, 255);
    for (int i = 0; i < 44; ++i) {
        bytes.push_back(static_cast<uint8_t>(value(random)));
    }
    return bytes;
}

} // namespace la_test
