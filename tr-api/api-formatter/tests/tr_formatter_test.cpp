/*
 * Drives CFormatter through its public calls and checks return values, error text on stderr and
 * the bytes that reach a stream or file. The parameterised suite runs the same steps for the WAV,
 * TDMS and CSV writers: the first successful write ties the writer to its output, a write to
 * another output is then refused, and resetWriter() lifts the tie. The FormatterFront tests cover
 * mode handling, opening and closing files, channel registration and sample counts. Data flows
 * from setChannel() into writeToStream(), or through openFile(), writeToFile() and closeFile().
 */
#include "tr_formatter.h"

#include <gtest/gtest.h>
#include <tr_testing/files.h>
#include <tr_testing/stderr_capture.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "formatter_test_support.h"

using namespace tr_formatter_api;
using tr_formatter_test::memoryStream;

namespace {

// The tail of the message, newline included, because the tests compare the captured text for
// equality; rejected() puts the level and the writer's name in front.
const std::string kReplaced = ": output stream replaced without resetWriter(), write rejected\n";

// The writer string serves three purposes: prefix of the expected error text, stem of the
// temporary file names and suffix of the test name. It may therefore hold only characters that are
// valid in all three.
struct Mode {
    tr_mode_t mode;
    const char* writer;
};

class FormatterBinding : public ::testing::TestWithParam<Mode> {
protected:
    // Owned by the fixture, so the buffer outlives the formatter that each test creates locally.
    std::vector<std::uint16_t> samples{100, 200, 300};
    std::string rejected() const { return std::string("[ERROR] ") + GetParam().writer + kReplaced; }
};

TEST_P(FormatterBinding, SecondStreamIsRejectedUntilReset)
{
    CFormatter formatter(GetParam().mode, 1000);
    formatter.setChannel(CH_1, samples.data(), 3, "");
    auto first = memoryStream();
    auto second = memoryStream();
    ASSERT_TRUE(formatter.writeToStream(&first));
    // Snapshot taken before the refused write, so that the later comparison shows neither that
    // write nor the one to the second stream touched the first.
    const std::string written = first.str();

    // Capturing starts after the successful write, so the equality check covers the refused write
    // alone.
    tr_testing::StderrCapture stderrCapture;
    EXPECT_FALSE(formatter.writeToStream(&second));
    EXPECT_EQ(stderrCapture.stop(), rejected());
    EXPECT_TRUE(second.str().empty());

    // Only the tie to the stream is dropped: the channel registered above is still in place, as
    // the next write succeeds without another setChannel().
    formatter.resetWriter();
    ASSERT_TRUE(formatter.writeToStream(&second));
    EXPECT_EQ(first.str(), written);
    // A fresh output: the same bytes as the first one, header included (TDMS
    // differs only in its time stamp, so compare sizes there).
    EXPECT_EQ(second.str().size(), written.size());
}

TEST_P(FormatterBinding, ClosedFileRejectsWritesUntilReset)
{
    const tr_testing::TempDir dir;
    const std::string one = dir / (std::string(GetParam().writer) + "_1");
    const std::string two = dir / (std::string(GetParam().writer) + "_2");
    CFormatter formatter(GetParam().mode, 1000);
    formatter.setChannel(CH_1, samples.data(), 3, "");
    ASSERT_TRUE(formatter.openFile(one));
    ASSERT_TRUE(formatter.writeToFile());
    ASSERT_TRUE(formatter.closeFile());
    // Read only after closeFile(), when buffered output has reached the disk.
    const std::string firstFile = tr_testing::readFile(one);
    EXPECT_FALSE(firstFile.empty());

    // Opening the second file succeeds, since closing and opening do not touch the writer's tie.
    // The refusal comes from writeToFile().
    ASSERT_TRUE(formatter.openFile(two));
    tr_testing::StderrCapture stderrCapture;
    EXPECT_FALSE(formatter.writeToFile());
    EXPECT_EQ(stderrCapture.stop(), rejected());
    formatter.resetWriter();
    // The refused write left the file open, so the retry needs no new openFile().
    EXPECT_TRUE(formatter.writeToFile());
    ASSERT_TRUE(formatter.closeFile());
    EXPECT_EQ(tr_testing::readFile(two).size(), firstFile.size());
}

TEST_P(FormatterBinding, UnusableWritesAreRejectedWithoutBinding)
{
    CFormatter formatter(GetParam().mode, 1000);
    // The cast picks the 16-bit overload, as a bare nullptr would not tell the pointer overloads
    // apart. A count of 3 without a buffer makes the write fail, while the count of 0 further down
    // is accepted with the same null pointer.
    formatter.setChannel(CH_1, static_cast<std::uint16_t*>(nullptr), 3, "");
    auto stream = memoryStream();
    tr_testing::StderrCapture stderrCapture;
    EXPECT_FALSE(formatter.writeToStream(&stream));
    EXPECT_FALSE(formatter.writeToStream(nullptr));
    EXPECT_FALSE(formatter.writeToFile()); // no file open
    const std::string errors = stderrCapture.stop();
    EXPECT_NE(errors.find(std::string("[ERROR] ") + GetParam().writer +
                          ": channel CH1 has 3 samples but no buffer"),
              std::string::npos);
    // The search proves that the text occurs at least once. It does not tell whether the null
    // stream or the missing file produced it.
    EXPECT_NE(
        errors.find(std::string("[ERROR] ") + GetParam().writer + ": no buffer pack or no stream given"),
        std::string::npos);
    EXPECT_TRUE(stream.str().empty());
    // Nothing was bound: another stream is still accepted.
    formatter.setChannel(CH_1, static_cast<std::uint16_t*>(nullptr), 0, "");
    auto other = memoryStream();
    EXPECT_TRUE(formatter.writeToStream(&other));
}

// Each test body above runs once per entry, so a new writer that follows the same binding rules
// needs just one more Mode here.
INSTANTIATE_TEST_SUITE_P(Writers, FormatterBinding,
                         ::testing::Values(Mode{WAV, "CWaveWriter"}, Mode{TDMS, "CTDMSWriter"},
                                           Mode{CSV, "CCSVWriter"}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // generated name, and the names must differ within the suite.
                             return std::string(info.param.writer);
                         });

TEST(FormatterFront, UnknownModeWritesNothing)
{
    const tr_testing::TempDir dir;
    // The value 3 selects no writer. Writing and setting the byte order then return false, while
    // openFile() and closeFile() still work because they do not depend on the mode.
    CFormatter formatter(static_cast<tr_mode_t>(3), 1000);
    std::vector<float> samples = {1.0f};
    formatter.setChannel(CH_1, samples.data(), 1, "");
    auto stream = memoryStream();
    EXPECT_FALSE(formatter.writeToStream(&stream));
    EXPECT_FALSE(formatter.setEndiannes(BIG));
    const std::string path = dir / "unknown";
    ASSERT_TRUE(formatter.openFile(path));
    EXPECT_FALSE(formatter.writeToFile());
    EXPECT_TRUE(formatter.closeFile());
}

TEST(FormatterFront, EndiannessOnlyForWav)
{
    // The return value tells whether the mode supports the setting, so callers can detect that it
    // had no effect.
    EXPECT_TRUE(CFormatter(WAV, 1).setEndiannes(BIG));
    EXPECT_FALSE(CFormatter(TDMS, 1).setEndiannes(BIG));
    EXPECT_FALSE(CFormatter(CSV, 1).setEndiannes(BIG));
}

TEST(FormatterFront, FileHandling)
{
    const tr_testing::TempDir dir;
    const std::string path = dir / "file.csv";
    CFormatter formatter(CSV, 1000);
    EXPECT_FALSE(formatter.closeFile());
    EXPECT_FALSE(formatter.isOpenFile());
    // A failed open must leave the formatter closed, or the valid openFile() below would be
    // refused as a second one.
    EXPECT_FALSE(formatter.openFile(dir / "no/such/dir/file.csv"));
    EXPECT_FALSE(formatter.isOpenFile());
    ASSERT_TRUE(formatter.openFile(path));
    // Opening while a file is open is refused and keeps the first file, which the final content
    // check on path confirms.
    EXPECT_FALSE(formatter.openFile(dir / "other.csv"));
    EXPECT_TRUE(formatter.isOpenFile());
    std::vector<int> values = {1, -2};
    formatter.setChannel(CH_1, values.data(), 2, "v");
    EXPECT_TRUE(formatter.writeToFile());
    EXPECT_TRUE(formatter.closeFile());
    EXPECT_FALSE(formatter.isOpenFile());
    EXPECT_FALSE(formatter.closeFile());
    // One header row with the channel name, then one row per sample, each ended by CR LF.
    EXPECT_EQ(tr_testing::readFile(path), "v\r\n1\r\n-2\r\n");

    // openFile empties an existing file.
    formatter.resetWriter();
    ASSERT_TRUE(formatter.openFile(path));
    // With no channels left, a fresh CSV output still gets its header row, which is empty: just
    // the line end.
    formatter.clearBuffer();
    EXPECT_TRUE(formatter.writeToFile());
    EXPECT_TRUE(formatter.closeFile());
    EXPECT_EQ(tr_testing::readFile(path), "\r\n");
}

// The WAV writer reads its size fields back from the file: the file must end
// up as the same bytes as an in-memory output.
TEST(FormatterFront, WavFileMatchesMemoryOutput)
{
    const tr_testing::TempDir dir;
    const std::string path = dir / "blocks.wav";
    std::vector<std::uint8_t> a(300);
    std::vector<std::uint16_t> b(200);
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<std::uint8_t>(i);
    // The largest product is 199 * 300 = 59700, which fits 16 bits. The byte loop above does wrap,
    // so a[256] is 0 again.
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint16_t>(i * 300);
    CFormatter toFile(WAV, 44100);
    CFormatter toMemory(WAV, 44100);
    auto memory = memoryStream();
    ASSERT_TRUE(toFile.openFile(path));
    for (CFormatter* f : {&toFile, &toMemory}) {
        f->setEndiannes(BIG);
        f->setChannel(CH_1, a.data(), 300, "");
        f->setChannel(CH_2, b.data(), 200, "");
    }
    // Three blocks make the writer update its size fields twice after the block that created the
    // header.
    for (int block = 0; block < 3; ++block) {
        ASSERT_TRUE(toFile.writeToFile());
        ASSERT_TRUE(toMemory.writeToStream(&memory));
    }
    ASSERT_TRUE(toFile.closeFile());
    // The 8-bit channel is widened to 16 bits beside the 16-bit one, so a frame takes 4 bytes. The
    // shorter channel is padded to 300 frames, giving 44 + 3600 = 3644 bytes.
    EXPECT_EQ(tr_testing::readFile(path).size(), 44u + 3 * 300 * 4);
    EXPECT_EQ(tr_testing::readFile(path), memory.str());
}

TEST(FormatterFront, ChannelsReplacedClearedAndCounted)
{
    CFormatter formatter(CSV, 1000);
    EXPECT_EQ(formatter.getMaxSamples(), 0u);
    std::vector<std::uint8_t> bytes(100, 7);
    std::vector<double> doubles(250, 0.5);
    std::vector<long long> longs = {-5, 6};
    formatter.setChannel(CH_1, bytes.data(), 100, "first");
    formatter.setChannel(INDEX, doubles.data(), 250, "");
    EXPECT_EQ(formatter.getMaxSamples(), 250u);
    formatter.setChannel(INDEX, longs.data(), 2, "idx"); // replaces type, count, buffer and name
    formatter.setChannel(CH_1, bytes.data(), 1, "");
    tr_testing::StderrCapture stderrCapture;
    // A negative count is reported and treated as zero samples, yet the channel stays registered:
    // CH2 still gets a column below.
    formatter.setChannel(CH_2, bytes.data(), -4, "");
    EXPECT_NE(stderrCapture.stop().find("negative sample count -4 for channel CH2"), std::string::npos);
    EXPECT_EQ(formatter.getMaxSamples(), 2u);
    auto stream = memoryStream();
    ASSERT_TRUE(formatter.writeToStream(&stream));
    // INDEX comes first whatever the registration order. Two rows follow from the longest channel,
    // and channels that have run out are filled with 0.
    EXPECT_EQ(stream.str(), "idx,CH1,CH2\r\n-5,7,0\r\n6,0,0\r\n");
    formatter.clearBuffer();
    EXPECT_EQ(formatter.getMaxSamples(), 0u);
    // The stream is the one already in use, so no header is repeated; compare the fresh output in
    // FileHandling, which gets an empty header row.
    ASSERT_TRUE(formatter.writeToStream(&stream));
    EXPECT_EQ(stream.str(), "idx,CH1,CH2\r\n-5,7,0\r\n6,0,0\r\n"); // no channel, no rows
}

// Each non-overloaded setter registers the same type as its overload.
TEST(FormatterFront, NamedSettersMatchOverloads)
{
    // The unsigned values lie above the signed maximum of their width, so a setter that registered
    // the signed type would print a negative number. For example, 200 read as a signed byte is
    // -56.
    unsigned char u8 = 200;
    unsigned short u16 = 60000;
    unsigned int u32 = 4000000000u;
    int i32 = -7;
    unsigned long long u64 = 18000000000000000000ull;
    long long i64 = -9000000000000000000ll;
    float f = 0.25f;
    double d = -2.5;
    CFormatter overloads(CSV, 1);
    CFormatter named(CSV, 1);
    overloads.setChannel(CH_1, &u8, 1, "");
    overloads.setChannel(CH_2, &u16, 1, "");
    overloads.setChannel(CH_3, &u32, 1, "");
    overloads.setChannel(CH_4, &i32, 1, "");
    overloads.setChannel(CH_5, &u64, 1, "");
    overloads.setChannel(CH_6, &i64, 1, "");
    overloads.setChannel(CH_7, &f, 1, "");
    overloads.setChannel(CH_8, &d, 1, "");
    named.setChannelUI8NP(CH_1, &u8, 1, "");
    named.setChannelUI16NP(CH_2, &u16, 1, "");
    named.setChannelUI32NP(CH_3, &u32, 1, "");
    named.setChannelI32NP(CH_4, &i32, 1, "");
    named.setChannelUI64NP(CH_5, &u64, 1, "");
    named.setChannelI64NP(CH_6, &i64, 1, "");
    named.setChannelFNP(CH_7, &f, 1, "");
    named.setChannelDNP(CH_8, &d, 1, "");
    const std::string expected =
        "CH1,CH2,CH3,CH4,CH5,CH6,CH7,CH8\r\n"
        "200,60000,4000000000,-7,18000000000000000000,-9000000000000000000,0.250000,-2.500000\r\n";
    // Both formatters are compared with the same literal rather than with each other, so a mistake
    // shared by both sets of setters would still show.
    for (CFormatter* f : {&overloads, &named}) {
        auto stream = memoryStream();
        ASSERT_TRUE(f->writeToStream(&stream));
        EXPECT_EQ(stream.str(), expected);
    }
}

} // namespace
