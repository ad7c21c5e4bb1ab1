/*
 * Checks the TDMS output of CTDMSWriter byte for byte, and the tdms encoder functions directly.
 * Most writer tests fill an SBufferPack with put(), write it to a memory stream and compare the
 * result with segment(), which builds the expected bytes by hand. The time in each segment comes
 * from the clock, so storedSeconds() reads it back from the output and feeds it into the
 * expectation. The remaining concern is state across calls: the object list and channel types that
 * the writer remembers decide the flags of the next segment and whether a block is refused.
 */
#include "tr_tdms_writer.h"

#include <gtest/gtest.h>
#include <tr_testing/stderr_capture.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "formatter_test_support.h"
#include "tdms_writer.h"

using namespace tr_formatter_api;
using tr_formatter_test::Bytes;
using tr_formatter_test::memoryStream;
using tr_formatter_test::readLE;

namespace {

// Whole seconds from the start of 1904, the epoch of TDMS time stamps, to the Unix epoch: 66 years
// with 17 leap days are 24107 days, times 86400.
constexpr std::int64_t k1904To1970 = 2082844800;

// Stores a pointer into the caller's vector, which must outlive the pack's use and must not be
// resized meanwhile. Nothing ties bits to T, so the caller has to pass a matching pair. An empty
// name makes the writer use the channel's own, such as CH1.
template <typename T>
void put(SBufferPack& pack, tr_channel_t channel, tr_bits_t bits, std::vector<T>& buffer,
         const std::string& name = "")
{
    pack.bits[channel] = bits;
    pack.samples[channel] = static_cast<std::uint32_t>(buffer.size());
    pack.data[channel] = buffer.data();
    pack.channelNames[channel] = name;
}

std::int64_t nowSince1904()
{
    // Cut to whole seconds like the value it is compared with, so the range check in the first
    // test must include both ends.
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           k1904To1970;
}

// One expected channel object. The path is already quoted and escaped, type is the numeric code as
// stored, count is in elements rather than bytes, and raw holds the little-endian sample bytes.
struct ChannelBytes {
    std::string path;
    std::uint32_t type;
    std::uint64_t count;
    std::string raw;
};

// One segment as the format lays it out: lead-in, metadata (group object with
// its two properties, then the channels), raw data.
Bytes segment(std::uint32_t toc, std::uint64_t rate, std::int64_t seconds,
              const std::vector<ChannelBytes>& channels)
{
    Bytes meta;
    // The group counts as an object too, hence the 1.
    meta.u32(1 + static_cast<std::uint32_t>(channels.size()));
    // 0xFFFFFFFF in place of an index length says that the object has no raw data; the 2 announces
    // the two properties that follow.
    meta.str("/'Group'").u32(0xFFFFFFFF).u32(2);
    meta.str("osc_rate").u32(8).u64(rate);
    // Type code 68 is a time stamp of 16 bytes: first the 64-bit fraction, here zero, then the
    // signed seconds.
    meta.str("time").u32(68).u64(0).le(static_cast<std::uint64_t>(seconds), 8);
    std::string raw;
    for (const ChannelBytes& c : channels) {
        // The index length 20 covers itself, the type, the dimension 1 (4 bytes each) and the
        // 8-byte count. The closing 0 means no properties.
        meta.str(c.path).u32(20).u32(c.type).u32(1).u64(c.count).u32(0);
        // Raw data is collected in the same order as the metadata, because readers locate each
        // channel's bytes by that order alone.
        raw += c.raw;
    }
    Bytes out;
    // Both 64-bit sizes count from the end of the 28-byte lead-in: the first leads to the next
    // segment, the second to the raw data.
    out.tag("TDSm").u32(toc).u32(4713).u64(meta.size() + raw.size()).u64(meta.size());
    return out.raw(meta.str()).raw(raw);
}

// Seconds stored in the "time" property of the segment at `offset` (group first).
std::int64_t storedSeconds(const std::string& bytes, std::size_t offset)
{
    // lead-in 28, object count 4, path 4 + 8, no-raw 4, property count 4,
    // "osc_rate" 4 + 8 + type 4 + value 8, "time" 4 + 4 + type 4, fraction 8
    return static_cast<std::int64_t>(readLE(bytes, offset + 28 + 4 + 12 + 4 + 4 + 24 + 12 + 8, 8));
}

TEST(FormatterTdms, FloatChannelFixtureGivesExactSegment)
{
    std::vector<float> samples(1000);
    Bytes raw;
    for (int i = 0; i < 1000; ++i) {
        // Multiples of 0.5 between -100 and 399.5 are exact in a float, so no rounding can blur
        // the comparison.
        samples[i] = static_cast<float>(i) * 0.5f - 100.0f;
        raw.f32(samples[i]);
    }
    SBufferPack pack;
    put(pack, CH_1, FLOAT, samples);
    CTDMSWriter writer(125000000);
    auto stream = memoryStream();
    // The clock is read on both sides of the write, so the stored second must lie between them
    // even if the second changes meanwhile.
    const std::int64_t before = nowSince1904();
    ASSERT_TRUE(writer.writeToStream(&pack, &stream));
    const std::int64_t after = nowSince1904();
    const std::string bytes = stream.str();
    // 28 bytes of lead-in, 118 of metadata and 1000 * 4 of samples. The metadata is 4 for the
    // object count, 72 for the group with its properties and 42 for the channel.
    ASSERT_EQ(bytes.size(), 4146u);
    // The offsets summed in storedSeconds() give 96, so the value sits in bytes 96 to 103. This
    // holds only while the group is the first object and its properties keep their order.
    const std::int64_t seconds = storedSeconds(bytes, 0);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    const Bytes expected = segment(0x0A, 125000000, seconds, {{"/'Group'/'CH1'", 9, 1000, raw.str()}});
    // Checked apart from the full comparison, so a wrong size field is reported as a number: 118 +
    // 4000 = 4118 to the next segment, and 118 to the raw data.
    EXPECT_EQ(readLE(bytes, 12, 8), 4118u);
    EXPECT_EQ(readLE(bytes, 20, 8), 118u);
    EXPECT_EQ(bytes, expected.str());
}

struct TypeCase {
    tr_bits_t bits;
    std::uint32_t code;
    std::string elements; // two elements as stored
};

class FormatterTdmsTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(FormatterTdmsTypes, TypeCodeAndRawBytes)
{
    const TypeCase& c = GetParam();
    std::string buffer = c.elements;
    SBufferPack pack;
    pack.bits[INDEX] = c.bits;
    // A count of elements, not bytes: 2 stands for 2 bytes of UI8 and for 16 bytes of DOUBLE
    // alike.
    pack.samples[INDEX] = 2;
    pack.data[INDEX] = &buffer[0];
    pack.channelNames[INDEX] = "n";
    CTDMSWriter writer(7);
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&pack, &stream));
    const std::string bytes = stream.str();
    EXPECT_EQ(bytes,
              segment(0x0A, 7, storedSeconds(bytes, 0), {{"/'Group'/'n'", c.code, 2, c.elements}}).str());
}

// The elements include extremes such as all bits set, the lone sign bit and negative zero, which a
// detour through another type could alter. The last entry uses a value outside the known types: it
// is stored like UI8, with code 1 and one byte per element.
INSTANTIATE_TEST_SUITE_P(ElementTypes, FormatterTdmsTypes,
                         ::testing::Values(TypeCase{UI8, 1, Bytes().u8(0xFF).u8(1).str()},
                                           TypeCase{UI16, 2, Bytes().u16(0xFFFF).u16(2).str()},
                                           TypeCase{UI32, 7, Bytes().u32(0xFFFFFFFF).u32(3).str()},
                                           TypeCase{I32, 3, Bytes().u32(0x80000000).u32(4).str()},
                                           TypeCase{UI64, 8, Bytes().u64(~0ull).u64(5).str()},
                                           TypeCase{I64, 4, Bytes().u64(1ull << 63).u64(6).str()},
                                           TypeCase{FLOAT, 9, Bytes().f32(-0.0f).f32(1.5f).str()},
                                           TypeCase{DOUBLE, 10, Bytes().f64(1e300).f64(-2.25).str()},
                                           TypeCase{static_cast<tr_bits_t>(42), 1,
                                                    Bytes().u8(9).u8(8).str()}));

TEST(FormatterTdms, EmptyPackGivesMetadataOnlySegment)
{
    SBufferPack pack;
    CTDMSWriter writer(1000);
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&pack, &stream));
    const std::string bytes = stream.str();
    // The contents word is 0x02 instead of 0x0A, because the bit for raw data is left out when
    // there is none. The group with its properties is still written.
    EXPECT_EQ(bytes, segment(0x02, 1000, storedSeconds(bytes, 0), {}).str());
}

TEST(FormatterTdms, ChannelsInOrderWithNamesAndDuplicateNamesMerged)
{
    std::vector<std::uint8_t> a = {1, 2};
    std::vector<std::int32_t> b = {-3};
    std::vector<double> t = {0.5, 1.5, 2.5};
    std::vector<std::uint32_t> idx = {0, 1, 2};
    SBufferPack pack;
    // The order of the put() calls has no effect. The output lists the CH channels by number, then
    // TIME, then INDEX.
    put(pack, INDEX, UI32, idx);
    put(pack, TIME, DOUBLE, t);
    put(pack, CH_3, I32, b, "same");
    put(pack, CH_2, UI8, a, "same"); // earlier channel, replaced by CH_3's data
    put(pack, CH_5, UI8, a, "it's");
    CTDMSWriter writer(10);
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&pack, &stream));
    const std::string bytes = stream.str();
    // The merged object stands in CH_2's place but carries CH_3's type, count and sample;
    // 0xFFFFFFFD is -3. CH_2's two bytes must vanish from the raw data as well, or the channels
    // behind it would be read from the wrong position.
    const Bytes expected = segment(0x0A, 10, storedSeconds(bytes, 0),
                                   {{"/'Group'/'same'", 3, 1, Bytes().u32(0xFFFFFFFD).str()},
                                    {"/'Group'/'it''s'", 1, 2, Bytes().u8(1).u8(2).str()},
                                    {"/'Group'/'TIME'", 10, 3, Bytes().f64(0.5).f64(1.5).f64(2.5).str()},
                                    {"/'Group'/'INDEX'", 7, 3, Bytes().u32(0).u32(1).u32(2).str()}});
    EXPECT_EQ(bytes, expected.str());
}

// Every block is a complete segment; a changed object list is flagged as new
// so that readers do not carry the previous list over.
TEST(FormatterTdms, BlocksAppendSegments)
{
    std::vector<std::uint16_t> one = {1, 2, 3};
    std::vector<std::uint16_t> two = {4, 5};
    SBufferPack both;
    put(both, CH_1, UI16, one);
    put(both, CH_2, UI16, two);
    SBufferPack single;
    put(single, CH_1, UI16, two);
    CTDMSWriter writer(50);
    auto stream = memoryStream();
    stream << ""; // the writer appends at the end whatever the put position
    ASSERT_TRUE(writer.writeToStream(&both, &stream));
    const std::size_t first = stream.str().size();
    // With the put position at 0, a writer that relied on it would overwrite the first segment
    // here.
    stream.seekp(0);
    ASSERT_TRUE(writer.writeToStream(&both, &stream));
    const std::size_t second = stream.str().size();
    ASSERT_TRUE(writer.writeToStream(&single, &stream));
    const std::string bytes = stream.str();

    // Every segment carries its own time stamp, so the lambda needs the offset at which its
    // segment starts. The sizes noted above supply it: first is 198, from 28 + 160 + 10.
    const auto bothSegment = [&](std::size_t at) {
        return segment(0x0A, 50, storedSeconds(bytes, at),
                       {{"/'Group'/'CH1'", 2, 3, Bytes().u16(1).u16(2).u16(3).str()},
                        {"/'Group'/'CH2'", 2, 2, Bytes().u16(4).u16(5).str()}})
            .str();
    };
    // The repeated list keeps 0x0A. Dropping CH2 adds the bit 4 for a new object list, giving
    // 0x0E.
    const std::string expected = bothSegment(0) + bothSegment(first) +
                                 segment(0x0E, 50, storedSeconds(bytes, second),
                                         {{"/'Group'/'CH1'", 2, 2, Bytes().u16(4).u16(5).str()}})
                                     .str();
    EXPECT_EQ(bytes, expected);
}

// A reset writer has no record of what the stream already holds: a segment
// appended there declares its list new, or readers would carry the earlier
// segments' channels over (and read phantom values for them). The first
// segment of an empty stream stays as before.
TEST(FormatterTdms, ResetOnFilledStreamDeclaresNewObjectList)
{
    std::vector<std::uint16_t> one = {1, 2, 3};
    std::vector<std::uint16_t> two = {4, 5};
    SBufferPack both;
    put(both, CH_1, UI16, one);
    put(both, CH_2, UI16, two);
    SBufferPack single;
    put(single, CH_1, UI16, two);
    CTDMSWriter writer(50);
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&both, &stream));
    const std::size_t first = stream.str().size();
    // Forgets the object list but leaves the stream alone, so the next write meets 150 or more
    // bytes that the writer can no longer relate to.
    writer.resetHeaderInit();
    ASSERT_TRUE(writer.writeToStream(&single, &stream));
    const std::size_t second = stream.str().size();
    writer.resetHeaderInit();
    ASSERT_TRUE(writer.writeToStream(&single, &stream)); // the same list, yet unknown to the writer
    const std::string bytes = stream.str();
    const auto singleSegment = [&](std::uint32_t toc, std::size_t at) {
        return segment(toc, 50, storedSeconds(bytes, at),
                       {{"/'Group'/'CH1'", 2, 2, Bytes().u16(4).u16(5).str()}})
            .str();
    };
    EXPECT_EQ(bytes.substr(first), singleSegment(0x0E, first) + singleSegment(0x0E, second));
    // The contents word of the first segment, at offset 4 behind the tag, must not have been
    // changed by the later writes.
    EXPECT_EQ(readLE(bytes, 4, 4), 0x0Au);

    // Same reset, but with an empty stream: the flag is back to 0x0A, so what the stream holds
    // decides it and not the reset alone.
    writer.resetHeaderInit();
    auto fresh = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&single, &fresh));
    EXPECT_EQ(fresh.str(), segment(0x0A, 50, storedSeconds(fresh.str(), 0),
                                   {{"/'Group'/'CH1'", 2, 2, Bytes().u16(4).u16(5).str()}})
                               .str());
}

// Readers refuse a whole file in which a channel's data type changes, so such
// a block is refused instead, for as long as the file lasts.
TEST(FormatterTdms, ChannelTypeChangeIsRejected)
{
    std::vector<float> floats = {1.5f};
    std::vector<double> doubles = {2.5};
    std::vector<std::int32_t> ints = {-1};
    SBufferPack asFloat;
    put(asFloat, CH_1, FLOAT, floats);
    SBufferPack asDouble;
    put(asDouble, CH_1, DOUBLE, doubles);
    SBufferPack other;
    put(other, CH_2, I32, ints);
    CTDMSWriter writer(1);
    auto stream = memoryStream();
    ASSERT_TRUE(writer.writeToStream(&asFloat, &stream));
    const std::string written = stream.str();
    const std::string refused =
        "[ERROR] CTDMSWriter: channel CH1 changed its sample type within one output, write rejected\n";

    tr_testing::StderrCapture stderrCapture;
    EXPECT_FALSE(writer.writeToStream(&asDouble, &stream));
    EXPECT_EQ(stderrCapture.stop(), refused);
    // The type check comes before any output, so a refused block leaves no partial segment behind.
    EXPECT_EQ(stream.str(), written);
    ASSERT_TRUE(writer.writeToStream(&other, &stream)); // CH1 absent: its type is still known
    tr_testing::StderrCapture stderrCapture2;
    EXPECT_FALSE(writer.writeToStream(&asDouble, &stream));
    EXPECT_EQ(stderrCapture2.stop(), refused);
    // A refusal changes no remembered state: the original type is still accepted.
    EXPECT_TRUE(writer.writeToStream(&asFloat, &stream));

    // Two channels of one name: the later one's data, and type, is what the
    // segment holds and what is compared.
    SBufferPack sameName;
    // CH_1 takes the name that CH_2 has by default. The DOUBLE data is therefore replaced by the
    // I32 data, which matches the type that CH2 already has in this stream.
    put(sameName, CH_1, DOUBLE, doubles, "CH2");
    put(sameName, CH_2, I32, ints);
    EXPECT_TRUE(writer.writeToStream(&sameName, &stream));

    // A reset starts no new file: on the same stream, still filled, the
    // types written stay; emptied, it holds a new file.
    writer.resetHeaderInit();
    tr_testing::StderrCapture stderrCapture3;
    EXPECT_FALSE(writer.writeToStream(&asDouble, &stream));
    EXPECT_EQ(stderrCapture3.stop(), refused);
    // Emptying the stream is enough after the reset above, as the refused write in between did not
    // bring back the old state.
    stream.str("");
    EXPECT_TRUE(writer.writeToStream(&asDouble, &stream));

    writer.resetHeaderInit();
    auto next = memoryStream();
    EXPECT_TRUE(writer.writeToStream(&asDouble, &next));
}

TEST(FormatterTdmsEncoder, PathsDoubleQuotes)
{
    EXPECT_EQ(tdms::GroupPath("Group"), "/'Group'");
    EXPECT_EQ(tdms::ChannelPath("Group", "CH1"), "/'Group'/'CH1'");
    // Each quote inside a name is doubled, so the two in the second name become four between the
    // enclosing ones. Without this, a quote in a name would read as its end.
    EXPECT_EQ(tdms::ChannelPath("a'b", "c''"), "/'a''b'/'c'''''");
}

TEST(FormatterTdmsEncoder, StringRawDataIsRefused)
{
    tdms::Segment segment;
    const char text[] = "abc";
    try {
        // Type code 32 is the TDMS string type, whose raw data has a layout of its own rather than
        // fixed-size elements.
        segment.AddChannel("g", "c", tdms::RawView{32, text, 3});
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "[ERROR] tdms: string raw data is not supported");
    }
    // The exception leaves the segment as it was, with no half-added channel object.
    EXPECT_TRUE(segment.objects().empty());
}

TEST(FormatterTdmsEncoder, PropertiesReplacedAndOrderedByName)
{
    tdms::Segment segment;
    const auto group = segment.AddGroup("g");
    // Adding a group that exists returns the same handle, so callers need not keep track of it.
    EXPECT_EQ(segment.AddGroup("g"), group);
    segment.SetProperty(group, "b", tdms::U64Value(1));
    segment.SetProperty(group, "B", tdms::U64Value(2));
    segment.SetProperty(group, "b", tdms::U64Value(3));
    // Handles refer to existing objects; the one after the only group belongs to none and throws.
    EXPECT_THROW(segment.SetProperty(group + 1, "x", tdms::U64Value(0)), std::out_of_range);
    // Encodes the metadata alone, without the lead-in, so the expected bytes start with the object
    // count. The second value for "b" replaced the first, and "B" sorts ahead of "b" by byte
    // value.
    const auto metadata = tdms::EncodeMetadata(segment);
    const Bytes expected =
        Bytes().u32(1).str("/'g'").u32(0xFFFFFFFF).u32(2).str("B").u32(8).u64(2).str("b").u32(8).u64(3);
    EXPECT_EQ(std::string(metadata.begin(), metadata.end()), expected.str());
    EXPECT_FALSE(segment.hasRawData());
    EXPECT_EQ(segment.rawDataByteCount(), 0u);
}

} // namespace
