/*
 * Writes channel buffers as a WAV stream of interleaved frames, at 8 or 16 bits PCM or 32-bit
 * float. writeToStream picks the usable channels and one common width, refuses a block that does
 * not fit the header or the size limit, and writes the header if it is pending. The samples follow
 * in chunks, and the two size fields in the header are raised at the end. The header therefore
 * sits at offset 0 of a stream that can be read and repositioned. Channel count, width and data
 * size are remembered from block to block.
 */
#include "tr_wav_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "writer_contract.h"

namespace tr_formatter_api {

namespace {

const char kWriterName[] = "CWaveWriter";
constexpr std::size_t kHeaderSize = 44;
// RIFF size of a file without samples: the 44 header bytes less the 8 of the RIFF tag and the size
// field itself.
constexpr std::uint32_t kInitialChunkSize = 36;
// Leaves room for the 36 header bytes, since the RIFF size is the data size plus 36 and has to fit
// in 32 bits as well.
constexpr std::uint64_t kMaxDataSize = 0xFFFFFFFFu - kInitialChunkSize;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatIeeeFloat = 3;

const std::vector<tr_channel_t>& signalChannels()
{
    static const std::vector<tr_channel_t> order = {CH_1, CH_2, CH_3, CH_4, CH_5,
                                                    CH_6, CH_7, CH_8, CH_9, CH_10};
    return order;
}

// Header fields in the configured order; any non-zero order is big-endian.
void putField(unsigned char* at, std::uint32_t value, std::size_t size, tr_endianness_t order)
{
    for (std::size_t i = 0; i < size; ++i) {
        // A rate of 44100 (0xAC44) in four bytes becomes 44 AC 00 00 in little-endian order and 00
        // 00 AC 44 otherwise. With size 2 the upper half of the value is dropped.
        const std::size_t shift = 8 * (order != LITTLE ? size - 1 - i : i);
        at[i] = static_cast<unsigned char>(value >> shift);
    }
}

// Inverse of putField for four-byte fields, provided the order is the same.
std::uint32_t getField(const unsigned char* at, tr_endianness_t order)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t shift = 8 * (order != LITTLE ? 3 - i : i);
        value |= static_cast<std::uint32_t>(at[i]) << shift;
    }
    return value;
}

// Frames are built a chunk at a time: each channel's samples of the chunk as
// one contiguous lane (converted where needed), then the lanes interleaved
// and written. Chunks of this many bytes keep the number of writes to a file
// low while lanes and frames still fit in the cache.
constexpr std::size_t kChunkBytes = 256 * 1024;

template <typename In, typename Out, typename Convert>
void convertLane(Out* lane, const unsigned char* in, std::size_t count, Convert convert)
{
    for (std::size_t i = 0; i < count; ++i) {
        In value;
        // The source need not be aligned for In, so each value is copied out.
        std::memcpy(&value, in + i * sizeof(In), sizeof(In));
        lane[i] = convert(value);
    }
}

// Sample i of the lane is frame first + i of the channel at the block's
// width; past the channel's samples, and for types the width does not take, 0.
// Returns the lane: the caller's buffer itself when it needs no conversion.
template <typename Out>
const Out* channelLane(const ChannelView& channel, unsigned bitsPerSample, std::uint64_t first,
                       std::size_t count, Out* scratch)
{
    // With 1000 samples, first 900 and count 256, 100 are available and the other 156 become
    // zeros. The comparison comes first because the unsigned subtraction would wrap for a channel
    // that has already ended.
    const std::size_t available =
        first < channel.samples
            ? static_cast<std::size_t>(std::min<std::uint64_t>(count, channel.samples - first))
            : 0;
    const unsigned char* in = channel.data;
    const bool same = (bitsPerSample == 8 && channel.bits == UI8) ||
                      (bitsPerSample == 16 && channel.bits == UI16) ||
                      (bitsPerSample == 32 && channel.bits == FLOAT);
    if (available == 0) {
        // nothing of this channel in the chunk
    } else if (same) {
        const unsigned char* from = in + first * sizeof(Out);
        // The caller's memory serves as the lane when it covers the whole chunk and is aligned for
        // Out. A short lane needs zeros behind it, so it is copied to scratch instead.
        if (available == count && reinterpret_cast<std::uintptr_t>(from) % alignof(Out) == 0) {
            return reinterpret_cast<const Out*>(from);
        }
        std::memcpy(scratch, from, available * sizeof(Out));
    } else {
        if constexpr (std::is_same<Out, std::uint16_t>::value) {
            if (channel.bits == UI8) {
                // An 8-bit sample moves to the high byte of the 16-bit one: 200 becomes 51200.
                convertLane<std::uint8_t>(scratch, in + first, available,
                                          [](std::uint8_t v) { return static_cast<std::uint16_t>(v << 8); });
            } else {
                std::fill(scratch, scratch + available, Out{});
            }
        } else if constexpr (std::is_same<Out, float>::value) {
            // Float division gives the same float as dividing in double and
            // rounding: the double keeps more than twice the float's precision.
            switch (channel.bits) {
            case UI8:
                // The bytes are read as signed here: 0x7F gives 1.0 and 0xFF gives about -0.008.
                convertLane<std::int8_t>(scratch, in + first, available,
                                         [](std::int8_t v) { return static_cast<float>(v) / 127.0f; });
                break;
            case UI16:
                // Signed as well, and first * 2 turns the frame number into a byte offset.
                convertLane<std::int16_t>(scratch, in + first * 2, available,
                                          [](std::int16_t v) { return static_cast<float>(v) / 32767.0f; });
                break;
            case DOUBLE:
                convertLane<double>(scratch, in + first * 8, available,
                                    [](double v) { return static_cast<float>(v); });
                break;
            // The 32-bit and 64-bit integer types end here, but writeToStream drops such channels
            // beforehand.
            default: std::fill(scratch, scratch + available, Out{});
            }
        } else {
            std::fill(scratch, scratch + available, Out{});
        }
    }
    // Pads a channel that ends inside the chunk, and fills the whole lane when it ended earlier.
    std::fill(scratch + available, scratch + count, Out{});
    return scratch;
}

// The channel count is a template argument so that the inner loop has a fixed length. __restrict
// promises that out overlaps no lane; writeFrames keeps the frames and the scratch lanes in
// separate parts of its buffer.
template <typename Out, std::size_t N>
void interleaveFixed(Out* __restrict out, const Out* const* lanes, std::size_t count)
{
    const Out* __restrict in[N];
    for (std::size_t c = 0; c < N; ++c) {
        in[c] = lanes[c];
    }
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < N; ++c) {
            out[i * N + c] = in[c][i];
        }
    }
}

template <typename Out>
void interleave(Out* out, const Out* const* lanes, std::size_t channels, std::size_t count)
{
    // Lanes a0 a1 and b0 b1 become a0 b0 a1 b1. A single lane is already in frame order and is
    // copied as it is.
    switch (channels) {
    case 1: std::memcpy(out, lanes[0], count * sizeof(Out)); return;
    case 2: return interleaveFixed<Out, 2>(out, lanes, count);
    case 3: return interleaveFixed<Out, 3>(out, lanes, count);
    case 4: return interleaveFixed<Out, 4>(out, lanes, count);
    default:
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t c = 0; c < channels; ++c) {
                out[i * channels + c] = lanes[c][i];
            }
        }
    }
}

// The null result marks a type the writer accepts; writeToStream uses it as the test.
const char* unsupportedTypeWord(tr_bits_t bits)
{
    switch (bits) {
    case UI32: return "uint32";
    case I32: return "int32";
    case UI64: return "uint64";
    case I64: return "int64";
    default: return nullptr;
    }
}

// Width a channel asks for; the widest one decides for the block. DOUBLE asks for 64, which
// writeToStream caps at 32.
unsigned typeWidth(tr_bits_t bits)
{
    switch (bits) {
    case UI16: return 16;
    case FLOAT: return 32;
    case DOUBLE: return 64;
    default: return 8;
    }
}

} // namespace

struct CWaveWriter::Impl {
    bool headerPending = true;
    std::uint32_t rate;
    // Used for writing the header and for reading its sizes back, so it has to be settled before
    // the first block of a file.
    tr_endianness_t order = LITTLE;
    StreamBinding binding;
    // What the header written to the bound stream announces.
    std::uint32_t headerChannels = 0;
    unsigned headerBits = 0;
    // Sample bytes written since the last header; the size limit is checked against it.
    std::uint64_t dataBytes = 0;
    std::vector<unsigned char> scratch; // kept between blocks

    explicit Impl(std::uint32_t r) : rate(r) {}

    void writeHeader(std::iostream& stream, std::uint32_t channels, unsigned bits)
    {
        std::array<unsigned char, kHeaderSize> header{};
        // Computed in 64 bits: 125000000 Hz with 2 channels of 32 bits gives a product of
        // 8000000000, past 32 bits, though the result of 1000000000 bytes per second fits.
        const std::uint64_t byteRate = std::uint64_t{rate} * channels * bits / 8;
        std::memcpy(&header[0], "RIFF", 4);
        // Starts as the size of an empty file, like the 0 in the data size; addToSizes raises both
        // after each block.
        putField(&header[4], kInitialChunkSize, 4, order);
        std::memcpy(&header[8], "WAVE", 4);
        std::memcpy(&header[12], "fmt ", 4);
        putField(&header[16], 16, 4, order);
        // A 32-bit block holds floats, because 32-bit integers are not accepted.
        putField(&header[20], bits == 32 ? kFormatIeeeFloat : kFormatPcm, 2, order);
        putField(&header[22], channels, 2, order);
        putField(&header[24], rate, 4, order);
        putField(&header[28], static_cast<std::uint32_t>(byteRate), 4, order);
        // Bytes per frame: two channels of 16 bits give 4.
        putField(&header[32], bits / 8 * channels, 2, order);
        putField(&header[34], bits, 2, order);
        std::memcpy(&header[36], "data", 4);
        putField(&header[40], 0, 4, order);
        stream.write(reinterpret_cast<const char*>(header.data()), kHeaderSize);
        headerPending = false;
        headerChannels = channels;
        headerBits = bits;
        dataBytes = 0;
    }

    void writeSamples(std::iostream& stream, const std::vector<ChannelView>& channels, unsigned bits,
                      std::uint64_t frames)
    {
        switch (bits) {
        case 8: return writeFrames<std::uint8_t>(stream, channels, bits, frames);
        case 16: return writeFrames<std::uint16_t>(stream, channels, bits, frames);
        default: return writeFrames<float>(stream, channels, bits, frames);
        }
    }

    template <typename Out>
    void writeFrames(std::iostream& stream, const std::vector<ChannelView>& channels, unsigned bits,
                     std::uint64_t frames)
    {
        const std::size_t count = channels.size();
        // Without channels the chunk size below would divide by zero.
        if (count == 0 || frames == 0) {
            return;
        }
        // Whole frames per chunk, at least one and no more than the block has. Four float channels
        // take 16 bytes a frame, which makes 16384 frames.
        const std::size_t chunkFrames = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::size_t>(1, kChunkBytes / (count * sizeof(Out))), frames));
        // The frames of a chunk, then one lane per channel.
        scratch.resize(2 * count * chunkFrames * sizeof(Out));
        Out* frameBuffer = reinterpret_cast<Out*>(scratch.data());
        std::vector<const Out*> lanes(count);
        for (std::uint64_t first = 0; first < frames; first += chunkFrames) {
            // The last chunk may be shorter; the lanes keep their spacing of chunkFrames all the
            // same.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunkFrames, frames - first));
            for (std::size_t c = 0; c < count; ++c) {
                // With 2 channels and 100 frames per chunk, the frames take elements 0 to 199 and
                // the lanes start at 200 and 300, which fills the 400 elements reserved.
                Out* laneScratch = frameBuffer + chunkFrames * (count + c);
                lanes[c] = channelLane<Out>(channels[c], bits, first, n, laneScratch);
            }
            interleave(frameBuffer, lanes.data(), count, n);
            stream.write(reinterpret_cast<const char*>(frameBuffer),
                         static_cast<std::streamsize>(n * count * sizeof(Out)));
        }
    }

    void addToSizes(std::iostream& stream, std::uint32_t blockBytes)
    {
        // Remembered so that the next block continues after this one and not behind the data size
        // field.
        const std::streampos get = stream.tellg();
        const std::streampos put = stream.tellp();
        // Offset 4 holds the RIFF size and offset 40 the data size. After blocks of 1000 and 500
        // bytes they read 1536 and 1500.
        for (std::streamoff offset : {std::streamoff{4}, std::streamoff{40}}) {
            unsigned char field[4] = {0, 0, 0, 0};
            stream.seekg(offset);
            stream.read(reinterpret_cast<char*>(field), 4);
            putField(field, getField(field, order) + blockBytes, 4, order);
            // The read moved the position past the field. A file stream also needs repositioning
            // between a read and a write.
            stream.seekp(offset);
            stream.write(reinterpret_cast<const char*>(field), 4);
        }
        if (get != std::streampos(-1)) {
            stream.seekg(get);
        }
        // Restored last because a file stream has one position for both directions, and it is the
        // put position that matters for the next block.
        if (put != std::streampos(-1)) {
            stream.seekp(put);
        }
    }
};

CWaveWriter::CWaveWriter(unsigned int rate) : m_impl(new Impl(rate)) {}
CWaveWriter::~CWaveWriter() = default;

void CWaveWriter::setEndiannes(tr_endianness_t order)
{
    m_impl->order = order;
}

bool CWaveWriter::writeToStream(SBufferPack* pack, std::iostream* stream)
{
    std::vector<ChannelView> present;
    if (!admitWrite(m_impl->binding, pack, stream, signalChannels(), kWriterName, present)) {
        return false;
    }
    std::vector<ChannelView> accepted;
    unsigned width = 8;
    std::uint64_t frames = 0;
    for (const ChannelView& channel : present) {
        if (const char* word = unsupportedTypeWord(channel.bits)) {
            std::fprintf(stderr, "Unsupported format %s for channel %d\n", word,
                         static_cast<int>(channel.channel) + 1);
            // An unsupported channel is left out with a message, and the others are still written.
            continue;
        }
        width = std::max(width, typeWidth(channel.bits));
        frames = std::max<std::uint64_t>(frames, channel.samples);
        accepted.push_back(channel);
    }
    // Doubles are stored as 32-bit floats.
    const unsigned bits = std::min(width, 32u);
    const auto channels = static_cast<std::uint32_t>(accepted.size());
    // Each channel counts with the length of the longest one, since shorter ones are padded. A
    // size of 0 passes the layout check below because no samples would be written.
    const std::uint64_t blockBytes = frames * channels * (bits / 8);

    // Refused before anything is written: data the header cannot describe
    // would leave a file that no reader decodes correctly.
    if (!m_impl->headerPending && blockBytes != 0 &&
        (channels != m_impl->headerChannels || bits != m_impl->headerBits)) {
        std::fprintf(stderr,
                     "[ERROR] CWaveWriter: block of %u channels at %u bits does not match the "
                     "header's %u channels at %u bits, write rejected\n",
                     static_cast<unsigned>(channels), bits, static_cast<unsigned>(m_impl->headerChannels),
                     m_impl->headerBits);
        return false;
    }
    // While a header is pending, dataBytes may still hold the total of the previous output.
    // Accepted totals stay within kMaxDataSize, so the subtraction below cannot wrap.
    const std::uint64_t written = m_impl->headerPending ? 0 : m_impl->dataBytes;
    if (blockBytes > kMaxDataSize - written) {
        std::fprintf(stderr,
                     "[ERROR] CWaveWriter::write block of %llu bytes would pass the 4 GiB size "
                     "limit of the file, write rejected\n",
                     static_cast<unsigned long long>(blockBytes));
        return false;
    }

    // Comes after all the checks, so a rejected block neither binds the stream nor writes to it.
    m_impl->binding.bind(stream);
    try {
        if (m_impl->headerPending) {
            m_impl->writeHeader(*stream, channels, bits);
        }
        m_impl->writeSamples(*stream, accepted, bits, frames);
        // The samples leave the stream's buffer before the header starts to count them.
        stream->flush();
        m_impl->addToSizes(*stream, static_cast<std::uint32_t>(blockBytes));
        m_impl->dataBytes += blockBytes;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ERROR] CWaveWriter::write %s\n", e.what());
        return false;
    }
    return true;
}

void CWaveWriter::resetHeaderInit()
{
    // dataBytes and the announced layout are left alone here; writeHeader replaces them with the
    // next block.
    m_impl->headerPending = true;
    m_impl->binding.reset();
}

void CWaveWriter::notifyStreamClosed(std::iostream* stream)
{
    m_impl->binding.notifyClosed(stream);
}

} // namespace tr_formatter_api
