/*
 * Checks the one-line bit decoder on short RLE buffers whose bit positions can be worked out by
 * hand. The fixture starts at 10 samples per bit, loads a buffer through use() and compares the
 * level, start and end that getNextBit gives. The decoder keeps its place between calls, so the
 * order of next() calls and of the settings made between them matters. Parameterized suites cover
 * polarity, restart after idle, the sample point and refused calls.
 */
#include "bit_decoder_one_line_rle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tr_testing/stderr_capture.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using bit_decoder::Bit;
using bit_decoder::BitDecoderOneLine;
using Buffer = std::vector<unsigned char>;

// 5 high, 10 low, 10 high samples on line 0.
const Buffer kFrame = {4, 0xFF, 9, 0x00, 9, 0xFF};

// Keeps both answers: a false return with bit.found set is an unfinished bit, without it there was
// nothing in progress.
struct Result {
    bool returned;
    Bit bit;
};

class BitDecoderTest : public ::testing::Test {
protected:
    BitDecoderTest()
    {
        decoder.setSampleRate(1000000);
        decoder.setBoundRate(100000); // 10 samples per bit
    }

    // The copy in the fixture is needed because the decoder only borrows the pointer, and a braced
    // list passed here is gone after the call. Sample counting continues from earlier buffers.
    void use(const Buffer& buffer)
    {
        data = buffer;
        decoder.setData(data.data(), static_cast<unsigned int>(data.size()));
    }

    Result next()
    {
        Result result{};
        result.returned = decoder.getNextBit(&result.bit);
        return result;
    }

    // Complete bits until the end of the buffer.
    std::vector<Bit> completeBits()
    {
        std::vector<Bit> bits;
        // The result that ends the loop is dropped, even when it carries an unfinished bit.
        for (Result r = next(); r.returned; r = next()) {
            bits.push_back(r.bit);
        }
        return bits;
    }

    void expectBit(const Result& r, bool returned, bool value, double start, double end)
    {
        EXPECT_EQ(r.returned, returned);
        EXPECT_TRUE(r.bit.found);
        EXPECT_EQ(r.bit.value, value);
        EXPECT_DOUBLE_EQ(r.bit.start, start);
        EXPECT_DOUBLE_EQ(r.bit.end, end);
    }

    BitDecoderOneLine decoder;
    Buffer data;
};

// The line as the decoder reads it, either plain with start level 0, or
// inverted with start level 1: both see the same bits, with values flipped.
class FramePolarity : public BitDecoderTest, public ::testing::WithParamInterface<bool> {};

// Sample 5 opens the first bit and sample 15 reaches 5 + 10 and ends it. The second bit would need
// sample 25, but the data stops at 24, so it is returned as unfinished with the last sample's
// position as its end.
TEST_P(FramePolarity, BitsOfFixedWidthAndUnfinishedBitAtTheEnd)
{
    const bool inverted = GetParam();
    decoder.setInvertMode(inverted);
    // The start mode is compared with the level after inversion, so both settings change together.
    decoder.setStartMode(inverted ? bit_decoder::HIGH : bit_decoder::LOW);
    use(kFrame);

    expectBit(next(), true, inverted, 5, 15);
    // The ending sample (15) opened the pair at offset 4, left mid-run.
    EXPECT_EQ(decoder.getPosition(), 4u);
    expectBit(next(), false, !inverted, 15, 24);
    EXPECT_EQ(decoder.getPosition(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Polarities, FramePolarity, ::testing::Bool());

TEST_F(BitDecoderTest, NothingFoundAfterTheUnfinishedBitWasDelivered)
{
    use(kFrame);
    next();
    next();
    // Size 0 puts the next call at the end of the buffer at once, with no new samples to give a
    // level.
    decoder.setData(data.data(), 0);
    const Result r = next();
    EXPECT_FALSE(r.returned);
    EXPECT_FALSE(r.bit.found);
}

TEST_F(BitDecoderTest, LeadingStartLevelIsSkippedOnTheSelectedLine)
{
    // Line 5: 5 low, 5 high, 10 low, 10 high; the other lines change freely.
    decoder.setBitIndex(5);
    // Bit 5 is 0 in 0x0F and 0x10, and 1 in 0xE0 and 0x3C. Samples 0 to 4 are already at the start
    // level and are passed over until the line leaves it, so the first bit opens at 10.
    use({4, 0x0F, 4, 0xE0, 9, 0x10, 9, 0x3C});
    const Result first = next();
    expectBit(first, true, false, 10, 20);

    // reset() starts counting at 0 again and skips the leading samples anew.
    decoder.reset();
    const Result again = next();
    expectBit(again, true, false, 10, 20);
}

TEST_F(BitDecoderTest, FractionalBitPositions)
{
    decoder.setBoundRate(115200); // 8.68 samples per bit
    const double width = 1000000.0 / 115200.0;
    use({4, 0xFF, 255, 0x00});
    double start = 5;
    // Each bit starts at the exact end of the one before, not at the whole sample that ended it,
    // so rounding does not add up: the ends are about 13.68, 22.36, 31.04 and 39.72.
    for (int i = 0; i < 4; ++i) {
        const Result r = next();
        expectBit(r, true, false, start, start + width);
        start = r.bit.end;
    }
    EXPECT_NEAR(start, 5 + 4 * width, 1e-9);
}

TEST_F(BitDecoderTest, BitEndsOnTheSampleAtTheWholePartOfItsEnd)
{
    decoder.setBoundRate(115200);
    // The first bit, 5 to 13.68, ends on sample 13: the last of the pair at
    // offset 2, which is therefore still the one being processed.
    use({4, 0xFF, 8, 0x00, 9, 0x00});
    expectBit(next(), true, false, 5, 5 + 1000000.0 / 115200.0);
    EXPECT_EQ(decoder.getPosition(), 2u);
}

TEST_F(BitDecoderTest, BitUnfinishedAtTheEndOfABufferContinuesInTheNext)
{
    // kFrame cut after its 15th sample: the first bit ends in the second piece.
    const Buffer first = {4, 0xFF, 9, 0x00};
    const Buffer second = {9, 0xFF};
    use(first);
    // The same bit is delivered twice: here up to sample 14, the last one seen, and again with its
    // full end from the second buffer.
    expectBit(next(), false, false, 5, 14);
    EXPECT_EQ(decoder.getPosition(), 0u);
    use(second);
    expectBit(next(), true, false, 5, 15);
    expectBit(next(), false, true, 15, 24);
}

TEST_F(BitDecoderTest, SyncLastBitEndsTheBitAtAFallingEdge)
{
    // Low 5-14, high 15-22, low 23-32, high 33-42.
    use({4, 0xFF, 9, 0x00, 7, 0xFF, 9, 0x00, 9, 0xFF});
    expectBit(next(), true, false, 5, 15);
    // Has to follow the first bit, because completing a bit clears the request. The line falls at
    // 23, before the regular end at 25.
    decoder.syncLastBit();
    expectBit(next(), true, true, 15, 23);
    // Only that bit ended on the edge; the next one has the full width again.
    expectBit(next(), true, false, 23, 33);
}

TEST_F(BitDecoderTest, SwitchWidthAppliesToTheNextBitSampledHigh)
{
    // Low 5-14, high 15-29, low 30-39, high 40-49.
    use({4, 0xFF, 9, 0x00, 14, 0xFF, 9, 0x00, 9, 0xFF});
    expectBit(next(), true, false, 5, 15);
    // The bit is high at its sample point (20), so it ends at 15 + 15 = 30. Delivering it clears
    // the width, and the next bit ends at 40.
    decoder.setSwitchBitWidth(15);
    expectBit(next(), true, true, 15, 30);
    expectBit(next(), true, false, 30, 40);
    expectBit(next(), false, true, 40, 49);
}

TEST_F(BitDecoderTest, SwitchWidthIsDroppedByABitSampledLow)
{
    // Low 5-24, high 25-34, low 35-44.
    use({4, 0xFF, 19, 0x00, 9, 0xFF, 9, 0x00});
    expectBit(next(), true, false, 5, 15);
    decoder.setSwitchBitWidth(15);
    // A low bit keeps the normal width of 10, yet its delivery clears the switch width too.
    expectBit(next(), true, false, 15, 25);
    expectBit(next(), true, true, 25, 35);
}

TEST_F(BitDecoderTest, SwitchedWidthSurvivesABufferCutAfterTheSamplePoint)
{
    // As above, with the buffer cut at sample 26, past the sample point (20)
    // of the widened bit but before its end (30).
    const Buffer first = {4, 0xFF, 9, 0x00, 10, 0xFF};
    const Buffer second = {3, 0xFF, 9, 0x00, 9, 0xFF};
    use(first);
    expectBit(next(), true, false, 5, 15);
    decoder.setSwitchBitWidth(15);
    // The end is the last sample of this buffer, not the planned 30. The level and the switch
    // width are cleared only when the bit completes, so sample 26 is still measured against 30;
    // with width 10 it would already be past the end.
    expectBit(next(), false, true, 15, 25);
    use(second);
    expectBit(next(), true, true, 15, 30);
    expectBit(next(), true, false, 30, 40);
}

struct StartCase {
    const char* name;
    bool detectChange;
    double start;
};

class StartAfterIdle : public BitDecoderTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartAfterIdle, StartWhileTheLineStaysAtTheStartLevel)
{
    // Low 5-34, high 35-44, low 45-54, high 55-60.
    use({4, 0xFF, 29, 0x00, 9, 0xFF, 9, 0x00, 5, 0xFF});
    expectBit(next(), true, false, 5, 15);
    expectBit(next(), true, false, 15, 25);
    // Sample 25 was used up in ending the second bit, so the next call begins at 26. Without
    // change detection the low level there moves the start back one sample, to 25. With it the
    // level must differ from the sample before, which for a low level first happens at 45.
    decoder.setIdle();
    if (GetParam().detectChange) {
        decoder.detectBitChange();
    }
    expectBit(next(), true, false, GetParam().start, GetParam().start + 10);
}

INSTANTIATE_TEST_SUITE_P(Modes, StartAfterIdle,
                         ::testing::Values(
                             // The line was already low on the sample that ended the last bit,
                             // which therefore opens the new one.
                             StartCase{"Immediately", false, 25},
                             // Waits for the next change into the start level.
                             StartCase{"OnNextChange", true, 45}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SamplePointCase {
    const char* name;
    std::vector<float> points; // set in this order
    bool value;
    bool refused;
};

class SamplePoint : public BitDecoderTest, public ::testing::WithParamInterface<SamplePointCase> {};

// Settings 0, 0.2, 0.5 and 1 put the point at 5, 7, 10 and 15; the first two still fall on low
// samples.
TEST_P(SamplePoint, LevelIsTakenAtTheLastSampleUpToThePoint)
{
    // Bit 5-15: low 5-7, high from 8 on.
    use({4, 0xFF, 2, 0x00, 16, 0xFF});
    tr_testing::StderrCapture stderrCapture;
    for (float point : GetParam().points) {
        decoder.setSamplePoint(point);
    }
    const std::string err = stderrCapture.stop();
    if (GetParam().refused) {
        EXPECT_THAT(err, ::testing::MatchesRegex(
                             R"(\[E\] \{bit_decoder_one_line_rle\.cpp:void bit_decoder::BitDecoderOneLine::)"
                             R"(setSamplePoint\(float\)\}\([0-9]+\) The sample point value \(.+\) must be )"
                             "in the range from 0 to 1\n"));
    } else {
        EXPECT_EQ(err, "");
    }
    expectBit(next(), true, GetParam().value, 5, 15);
}

// Comparisons with NaN are false, so a test for below 0 or above 1 would let it through.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The refused cases set 0.2 first, which reads low where the default 0.5 reads high, so a fall
// back to the default would show. Likewise 1.5, if taken, would put the point at 20 and read high.
INSTANTIATE_TEST_SUITE_P(Points, SamplePoint,
                         ::testing::Values(SamplePointCase{"Default", {}, true, false},
                                           SamplePointCase{"Start", {0.0f}, false, false},
                                           SamplePointCase{"Early", {0.2f}, false, false},
                                           SamplePointCase{"End", {1.0f}, true, false},
                                           SamplePointCase{"AboveOneKeepsOld", {0.2f, 1.5f}, false, true},
                                           SamplePointCase{"BelowZeroKeepsOld", {0.2f, -0.1f}, false, true},
                                           SamplePointCase{"NaNKeepsOld", {0.2f, kNaN}, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BitDecoderTest, RefusedSamplePointMessageShowsTheValue)
{
    tr_testing::StderrCapture stderrCapture;
    decoder.setSamplePoint(1.5f);
    const std::string err = stderrCapture.stop();
    EXPECT_NE(err.find(") The sample point value (1.500000) must be in the range from 0 to 1\n"),
              std::string::npos)
        << err;
}

TEST_F(BitDecoderTest, SamplePointBeforeTheFirstSampleTakesTheFirstSample)
{
    // Bits of alternating level; with the point at 0 no sample of a later bit
    // lies at or before its start, so its first sample gives the level.
    decoder.setSamplePoint(0.0f);
    // Sample 15 is spent on ending the first bit, so the second bit, which starts at 15, first
    // sees sample 16, already past its point.
    use({4, 0xFF, 9, 0x00, 9, 0xFF, 9, 0x00, 9, 0xFF});
    const std::vector<Bit> bits = completeBits();
    // The bits end on samples 15, 25 and 35; a fourth would need 45, and the data stops at 44.
    ASSERT_EQ(bits.size(), 3u);
    EXPECT_FALSE(bits[0].value);
    EXPECT_TRUE(bits[1].value);
    EXPECT_FALSE(bits[2].value);
}

TEST_F(BitDecoderTest, BitIndexOutOfRangeIsRefusedAndTheOldLineKept)
{
    // Line 2 carries a start bit, line 0 stays high.
    use({4, 0x05, 9, 0x01, 9, 0x05});
    decoder.setBitIndex(2);
    tr_testing::StderrCapture stderrCapture;
    decoder.setBitIndex(8);
    const std::string err = stderrCapture.stop();
    EXPECT_THAT(err, ::testing::MatchesRegex(
                         R"(\[E\] \{bit_decoder_one_line_rle\.cpp:void bit_decoder::BitDecoderOneLine::)"
                         R"(setBitIndex\(uint8_t\)\}\([0-9]+\) )"
                         R"(The bit number \(8\) must be in the range from 0 to 7)"
                         "\n"));
    expectBit(next(), true, false, 5, 15);

    // Line 0 never reaches the start level.
    decoder.reset();
    decoder.setBitIndex(0);
    const Result r = next();
    EXPECT_FALSE(r.returned);
    EXPECT_FALSE(r.bit.found);
}

struct FailureCase {
    const char* name;
    // Runs after kFrame is loaded and breaks one condition of getNextBit; mend then restores it so
    // that the frame can be decoded. Both do nothing when the null result pointer is the cause.
    std::function<void(BitDecoderOneLine&, const Buffer&)> spoil;
    std::function<void(BitDecoderOneLine&, const Buffer&)> mend;
    bool nullOut;
    const char* message;
};

class GetNextBitFailure : public BitDecoderTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(GetNextBitFailure, LogsRefusesAndChangesNothing)
{
    const FailureCase& c = GetParam();
    use(kFrame);
    c.spoil(decoder, data);
    // Set to true beforehand because getNextBit clears found only after its checks have passed.
    Bit bit{true, true, 7, 8};
    tr_testing::StderrCapture stderrCapture;
    EXPECT_FALSE(decoder.getNextBit(c.nullOut ? nullptr : &bit));
    const std::string err = stderrCapture.stop();
    const std::string expected = std::string(") ") + c.message + "\n";
    // Stops the test here, since with a shorter text the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(err.size(), expected.size());
    EXPECT_EQ(err.rfind("[E] {bit_decoder_one_line_rle.cpp:bool bit_decoder::BitDecoderOneLine::"
                        "getNextBit(bit_decoder::Bit*)}(",
                        0),
              0u)
        << err;
    EXPECT_EQ(err.substr(err.size() - expected.size()), expected);
    EXPECT_TRUE(bit.found); // untouched

    c.mend(decoder, data);
    // A first bit at 5 shows that the refused call consumed no samples.
    expectBit(next(), true, false, 5, 15);
}

void noChange(BitDecoderOneLine&, const Buffer&) {}
// Replaces the whole state, buffer pointer included, so mending needs both the rates and the data.
void fresh(BitDecoderOneLine& d, const Buffer&)
{
    d = BitDecoderOneLine();
}
void wholeBuffer(BitDecoderOneLine& d, const Buffer& b)
{
    d.setData(b.data(), static_cast<unsigned int>(b.size()));
}
void nullBuffer(BitDecoderOneLine& d, const Buffer& b)
{
    d.setData(nullptr, static_cast<unsigned int>(b.size()));
}
void oddSize(BitDecoderOneLine& d, const Buffer& b)
{
    d.setData(b.data(), static_cast<unsigned int>(b.size() - 1));
}
void usualRates(BitDecoderOneLine& d, const Buffer&)
{
    d.setSampleRate(1000000);
    d.setBoundRate(100000);
}
void ratesAndBuffer(BitDecoderOneLine& d, const Buffer& b)
{
    usualRates(d, b);
    wholeBuffer(d, b);
}
void halfSamplePerBit(BitDecoderOneLine& d, const Buffer&)
{
    d.setSampleRate(100);
    d.setBoundRate(200);
}

// NoRates has a null buffer as well, but the width is checked before the pointer, so the width
// message is the one logged.
INSTANTIATE_TEST_SUITE_P(
    Checks, GetNextBitFailure,
    ::testing::Values(
        FailureCase{"NullResult", noChange, noChange, true, "The structure must not have a null pointer"},
        FailureCase{"NoRates", fresh, ratesAndBuffer, false, "Bit width must be equal to or greater than 1"},
        FailureCase{"WidthBelowOne", halfSamplePerBit, usualRates, false,
                    "Bit width must be equal to or greater than 1"},
        FailureCase{"NullBuffer", nullBuffer, wholeBuffer, false, "The pointer to the data buffer is null"},
        FailureCase{"OddSize", oddSize, wholeBuffer, false,
                    "The data size must be a multiple of 2 and not equal to zero."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BitDecoderTest, EmptyBufferIsSimplyItsEnd)
{
    use(kFrame);
    // The pointer stays non-null, as a null one is refused whatever the size. Size 0 passes the
    // even-size check and leads straight to the end-of-buffer branch.
    decoder.setData(data.data(), 0);
    tr_testing::StderrCapture stderrCapture;
    const Result r = next();
    EXPECT_EQ(stderrCapture.stop(), "");
    EXPECT_FALSE(r.returned);
    EXPECT_FALSE(r.bit.found);
    EXPECT_EQ(decoder.getPosition(), 0u);
}

} // namespace
