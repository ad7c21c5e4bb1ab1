/*
 * Checks the bytes that CWaveWriter produces from an SBufferPack: the 44-byte header followed by
 * interleaved samples. The expected output is built from header() plus samples appended by hand.
 * The channel types in the first block decide the sample width and format, which then hold for the
 * whole output; later blocks append samples and raise the size fields in place. The tests also
 * cover integer scaling to float, channels that are left out, the byte order of the header, and
 * blocks that must be refused without changing the output.
 */
#include "tr_wav_writer.h"

#include <gtest/gtest.h>
#include <tr_testing/stderr_capture.h>

#include <cstring>
#include <string>
#include <vector>

#include "formatter_test_support.h"

using namespace tr_formatter_api;
using tr_formatter_test::Bytes;
using tr_formatter_test::memoryStream;

namespace {

// Stores a pointer and an element count, so the vector must stay alive and keep its size until the
// write is done. The type given in bits must match T, which nothing here checks.
template <typename T>
void put(SBufferPack& pack, tr_channel_t channel, tr_bits_t bits, std::vector<T>& buffer)
{
    pack.bits[channel] = bits;
    pack.samples[channel] = static_cast<std::uint32_t>(buffer.size());
    pack.data[channel] = buffer.data();
    pack.channelNames[channel] = "";
}

// The 44-byte header with its numeric fields in the given order.
Bytes header(bool big, std::uint32_t dataSize, std::uint16_t format, std::uint16_t channels,
             std::uint32_t rate, std::uint16_t bits)
{
    Bytes b;
    // Applies the chosen byte order to the numbers only. The four-letter tags are byte sequences
    // and read the same in both orders.
    const auto field = [&](std::uint64_t value, int size) -> Bytes& {
        return big ? b.be(value, size) : b.le(value, size);
    };
    b.tag("RIFF");
    // The RIFF size leaves out its own tag and size field, so it is 44 - 8 = 36 plus the data.
    field(36 + dataSize, 4);
    b.tag("WAVE").tag("fmt ");
    field(16, 4);
    // Format code 1 is integer PCM and 3 is IEEE float.
    field(format, 2);
    field(channels, 2);
    field(rate, 4);
    // Bytes per second, widened first so that the product is formed in 64 bits. Four 32-bit
    // channels at 48000 give 768000.
    field(static_cast<std::uint64_t>(rate) * channels * bits / 8, 4);
    field(bits / 8 * channels, 2);
    field(bits, 2);
    b.tag("data");
    field(dataSize, 4);
    return b;
}

TEST(FormatterWav, FloatFixtureBlockGivesExactBytes)
{
    // The writer takes these as signed: 0x8001 is -32767 and becomes exactly -1, while 0x8000 is
    // -32768 and lands slightly below -1 without being clipped.
    std::vector<std::uint16_t> ch1 = {0, 32767, 0x8001, 0xFFFF, 0x8000};
    std::vector<std::int32_t> ch2 = {1, 2, 3, 4, 5, 6};
    std::vector<float> ch3 = {0.25f, -0.5f, 1.0f};
    std::vector<std::uint8_t> ch4 = {0x7F, 0x80, 0xFF, 0x00, 0x01};
    std::vector<double> ch6 = {0.1, -1e-3, 2.0, 1.0 / 3.0};
    // Eight entries, more than any CH channel, yet the output has five frames: INDEX is not part
    // of WAV output and does not count towards the length.
    std::vector<std::uint32_t> index = {0, 1, 2, 3, 4, 5, 6, 7};
    SBufferPack pack;
    put(pack, INDEX, UI32, index);
    put(pack, CH_6, DOUBLE, ch6);
    put(pack, CH_4, UI8, ch4);
    put(pack, CH_3, FLOAT, ch3);
    put(pack, CH_2, I32, ch2);
    put(pack, CH_1, UI16, ch1);

    // 4 channels (CH_2 is refused), 5 frames of 32-bit float.
    Bytes expected = header(false, 5 * 4 * 4, 3, 4, 48000, 32);
    // The columns are CH_1, CH_3, CH_4 and CH_6, in channel order whatever the order of the put()
    // calls. Channels that end early are filled with zeros, such as CH_3 after three samples.
    const float frames[5][4] = {
        {0.0f, 0.25f, 1.0f, 0.1f},
        {1.0f, -0.5f, static_cast<float>(-128 / 127.0), -1e-3f},
        {-1.0f, 1.0f, static_cast<float>(-1 / 127.0), 2.0f},
        {static_cast<float>(-1 / 32767.0), 0.0f, 0.0f, static_cast<float>(1.0 / 3.0)},
        {static_cast<float>(-32768 / 32767.0), 0.0f, static_cast<float>(1 / 127.0), 0.0f},
    };
    for (const auto& frame : frames) {
        for (float sample : frame) {
            expected.f32(sample);
        }
    }

    CWaveWriter writer(48000);
    auto stream = memoryStream();
    tr_testing::StderrCapture stderrCapture;
    // An unsupported channel does not fail the write: it is reported, with its number counted from
    // 1, and the others are written. Its six samples do not lengthen the block.
    EXPECT_TRUE(writer.writeToStream(&pack, &stream));
    EXPECT_EQ(stderrCapture.stop(), "Unsupported format int32 for channel 2\n");
    EXPECT_EQ(stream.str(), expected.str());
}

// Every 16-bit and 8-bit value, over several conversion chunks, against the
// conversion done in double and rounded to float.
TEST(FormatterWav, EveryIntegerValueToFloat)
{
    std::vector<std::uint16_t> words(65536);
    // Each byte value occurs 40 times, 10240 samples in all, so this channel ends inside the block
    // and the rest must be zeros.
    std::vector<std::uint8_t> bytes(256 * 40);
    std::vector<float> floats(1, 0.5f);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(i);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    SBufferPack pack;
    put(pack, CH_1, UI16, words);
    put(pack, CH_2, UI8, bytes);
    put(pack, CH_3, FLOAT, floats);
    // 12 bytes per frame: three channels of 32-bit float.
    Bytes expected = header(false, 65536 * 12, 3, 3, 1000, 32);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The cast to signed comes before the division, so 40000 counts as -25536. Dividing by the
        // double 32767.0 and rounding once gives the reference value that the writer has to match
        // bit for bit.
        expected.f32(static_cast<float>(static_cast<std::int16_t>(words[i]) / 32767.0));
        expected.f32(i < bytes.size() ? static_cast<float>(static_cast<std::int8_t>(bytes[i]) / 127.0)
                                      : 0.0f);
        expected.f32(i == 0 ? 0.5f : 0.0f);
    }
    CWaveWriter writer(1000);
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&pack, &stream));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of more than
    // 780000 bytes.
    EXPECT_TRUE(stream.str() == expected.str());
}

// Buffers need not be aligned for their element type (packed records).
TEST(FormatterWav, UnalignedBuffers)
{
    const Bytes left = Bytes().f32(0.5f).f32(-0.25f).f32(1.0f);
    const Bytes right = Bytes().u16(0x7FFF).u16(0x8001).u16(2);
    // One leading byte shifts the elements off the start of the string's storage. The writer must
    // fetch them bytewise, as reading through a float or 16-bit pointer is undefined at a
    // misaligned address.
    std::string leftStorage = "x" + left.str();
    std::string rightStorage = "y" + right.str();
    SBufferPack pack;
    pack.bits[CH_1] = FLOAT;
    pack.samples[CH_1] = 3;
    pack.data[CH_1] = &leftStorage[1];
    pack.bits[CH_2] = UI16;
    pack.samples[CH_2] = 3;
    pack.data[CH_2] = &rightStorage[1];
    CWaveWriter writer(10);
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&pack, &stream));
    // 24 bytes of data are 3 frames of 2 channels with 4 bytes each. The words 0x7FFF and 0x8001
    // become 1 and -1.
    const Bytes expected = header(false, 24, 3, 2, 10, 32)
                               .f32(0.5f)
                               .f32(1.0f)
                               .f32(-0.25f)
                               .f32(-1.0f)
                               .f32(1.0f)
                               .f32(static_cast<float>(2 / 32767.0));
    EXPECT_EQ(stream.str(), expected.str());
}

struct Choice {
    const char* what;
    std::vector<tr_bits_t> types; // on CH_1, CH_2, ...
    std::uint16_t format;
    std::uint16_t bits;
    std::string samples; // the data chunk for the elements below
};

// Every channel holds the two elements 0x12 and 0xABCD / 0xAB / -0.75 (by type).
class FormatterWavChoice : public ::testing::TestWithParam<Choice> {};

TEST_P(FormatterWavChoice, WidthFormatAndSamples)
{
    const Choice& choice = GetParam();
    std::vector<std::uint8_t> u8 = {0x12, 0xAB};
    std::vector<std::uint16_t> u16 = {0x12, 0xABCD};
    std::vector<std::int32_t> i32 = {0x12, -1};
    std::vector<float> f32 = {0.5f, -0.75f};
    SBufferPack pack;
    for (std::size_t c = 0; c < choice.types.size(); ++c) {
        // The position in types is used directly as the channel value, so the first entry lands on
        // CH_1.
        const auto channel = static_cast<tr_channel_t>(c);
        switch (choice.types[c]) {
        case UI8: put(pack, channel, UI8, u8); break;
        case UI16: put(pack, channel, UI16, u16); break;
        case I32: put(pack, channel, I32, i32); break;
        default: put(pack, channel, FLOAT, f32); break;
        }
    }
    std::size_t accepted = 0;
    for (tr_bits_t type : choice.types) {
        // Counts the channels the header should announce; I32 is the one type in these cases that
        // the writer leaves out. For only_unsupported the result is 0.
        accepted += type != I32;
    }
    const auto dataSize = static_cast<std::uint32_t>(choice.samples.size());
    const Bytes expected =
        header(false, dataSize, choice.format, static_cast<std::uint16_t>(accepted), 8000, choice.bits)
            .raw(choice.samples);
    CWaveWriter writer(8000);
    auto stream = memoryStream();
    tr_testing::StderrCapture stderrCapture;
    EXPECT_TRUE(writer.writeToStream(&pack, &stream));
    // The text is dropped here: cases with I32 print a message, which
    // FloatFixtureBlockGivesExactBytes already compares.
    stderrCapture.stop();
    EXPECT_EQ(stream.str(), expected.str());
}

// The widest accepted type decides for all channels. A byte beside 16-bit data moves to the high
// byte, so 0xAB becomes 0xAB00 and keeps its relative level. Any float turns everything into
// 32-bit float, where 0xABCD is read as -0x5433. If no channel is accepted, the write still
// succeeds and leaves a header with zero channels and no data.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatterWavChoice,
    ::testing::Values(
        Choice{"bytes_stay_8_bit", {UI8, UI8}, 1, 8, Bytes().u8(0x12).u8(0x12).u8(0xAB).u8(0xAB).str()},
        Choice{"byte_moves_to_high_byte",
               {UI8, UI16},
               1,
               16,
               Bytes().u16(0x1200).u16(0x12).u16(0xAB00).u16(0xABCD).str()},
        Choice{"16_bit_alone", {UI16}, 1, 16, Bytes().u16(0x12).u16(0xABCD).str()},
        Choice{"float_makes_32_bit_float",
               {UI16, FLOAT},
               3,
               32,
               Bytes()
                   .f32(static_cast<float>(0x12 / 32767.0))
                   .f32(0.5f)
                   .f32(static_cast<float>(-0x5433 / 32767.0))
                   .f32(-0.75f)
                   .str()},
        Choice{"unsupported_left_out", {I32, UI8}, 1, 8, Bytes().u8(0x12).u8(0xAB).str()},
        Choice{"only_unsupported", {I32}, 1, 8, ""}),
    [](const ::testing::TestParamInfo<Choice>& info) { return std::string(info.param.what); });

class FormatterWavOrder : public ::testing::TestWithParam<tr_endianness_t> {};

// Sizes grow after every block in the header's byte order; samples stay little-endian.
TEST_P(FormatterWavOrder, TwoBlocksUpdateSizes)
{
    // Any value other than LITTLE counts as big-endian, which the case with the value 7 covers.
    const bool big = GetParam() != LITTLE;
    std::vector<std::uint16_t> left(1000), right(1000);
    Bytes samples;
    for (std::uint16_t i = 0; i < 1000; ++i) {
        // At most 999 * 37 = 36963, so nothing wraps. The right channel starts at 0xF000, which
        // makes swapped channels or bytes visible.
        left[i] = static_cast<std::uint16_t>(i * 37);
        right[i] = static_cast<std::uint16_t>(0xF000 + i);
        samples.u16(left[i]).u16(right[i]);
    }
    SBufferPack pack;
    put(pack, CH_1, UI16, left);
    put(pack, CH_2, UI16, right);
    CWaveWriter writer(96000);
    // Set before the first write, because that write lays down the header.
    writer.setEndiannes(GetParam());
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&pack, &stream));
    EXPECT_EQ(stream.str(), header(big, 4000, 1, 2, 96000, 16).raw(samples.str()).str());
    ASSERT_TRUE(writer.writeToStream(&pack, &stream));
    // The second block adds samples but no second header. Both size fields are rewritten: 8000 for
    // the data and 8036 for the RIFF size.
    EXPECT_EQ(stream.str(), header(big, 8000, 1, 2, 96000, 16).raw(samples.str()).raw(samples.str()).str());
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, FormatterWavOrder,
                         ::testing::Values(LITTLE, BIG, static_cast<tr_endianness_t>(7)));

TEST(FormatterWav, RateAndByteRateOfTheHeader)
{
    std::vector<std::uint8_t> a(1000, 0x80), b(1000, 0x7F);
    SBufferPack pack;
    put(pack, CH_1, UI8, a);
    put(pack, CH_2, UI8, b);
    CWaveWriter writer(125000);
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&pack, &stream));
    const std::string bytes = stream.str();
    // The fields are read at fixed offsets instead of through header(), as an independent check:
    // 1000 frames of 2 one-byte channels give 2000 bytes of data, 2036 in the RIFF size and 125000
    // * 2 = 250000 bytes per second.
    EXPECT_EQ(tr_formatter_test::readLE(bytes, 4, 4), 2036u);
    EXPECT_EQ(tr_formatter_test::readLE(bytes, 20, 2), 1u);
    EXPECT_EQ(tr_formatter_test::readLE(bytes, 22, 2), 2u);
    EXPECT_EQ(tr_formatter_test::readLE(bytes, 28, 4), 250000u);
    EXPECT_EQ(tr_formatter_test::readLE(bytes, 32, 2), 2u);
    EXPECT_EQ(tr_formatter_test::readLE(bytes, 40, 4), 2000u);
}

// A block the header cannot describe is refused, so the file stays readable.
TEST(FormatterWav, BlockOfAnotherShapeIsRejected)
{
    std::vector<std::uint16_t> u16 = {1, 2, 3};
    std::vector<float> f32 = {0.5f};
    SBufferPack first;
    // This block fixes the shape at one channel of 16 bits. The next pack differs in width and
    // format, the one after it in channel count.
    put(first, CH_1, UI16, u16);
    SBufferPack wider;
    put(wider, CH_1, FLOAT, f32);
    SBufferPack more;
    put(more, CH_1, UI16, u16);
    put(more, CH_2, UI16, u16);
    CWaveWriter writer(1000);
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&first, &stream));
    const std::string before = stream.str();
    for (SBufferPack* pack : {&wider, &more}) {
        // Created anew for each pack, so both refusals must print their own message.
        tr_testing::StderrCapture stderrCapture;
        EXPECT_FALSE(writer.writeToStream(pack, &stream));
        EXPECT_NE(stderrCapture.stop().find("[ERROR] CWaveWriter: block of"), std::string::npos);
        EXPECT_EQ(stream.str(), before);
    }
    EXPECT_TRUE(writer.writeToStream(&first, &stream));
    // Two accepted blocks of 3 samples with 2 bytes each. The refused ones neither counted towards
    // the size nor stopped later writes.
    EXPECT_EQ(tr_formatter_test::readLE(stream.str(), 40, 4), 12u);
}

// The size fields are 32 bits: data past 4 GiB would wrap them.
TEST(FormatterWav, BlockPastTheSizeLimitIsRejectedBeforeWriting)
{
    std::vector<std::uint16_t> small = {1};
    SBufferPack pack;
    put(pack, CH_1, UI16, small);
    // 0x80000000 * 2 bytes is 2^32, one more than a 32-bit field can hold. The buffer has a single
    // element, so the size check must come before any sample is read.
    pack.samples[CH_1] = 0x80000000u; // 4 GiB of 16-bit samples; never read
    CWaveWriter writer(1000);
    auto stream = memoryStream();
    tr_testing::StderrCapture stderrCapture;
    EXPECT_FALSE(writer.writeToStream(&pack, &stream));
    EXPECT_NE(stderrCapture.stop().find("4 GiB"), std::string::npos);
    // Not even the header may be written, so the stream can still take a valid first block.
    EXPECT_TRUE(stream.str().empty());
}

} // namespace
