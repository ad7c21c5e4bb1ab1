// The rle program run as a user runs it, on real files.
#include "uart_capture.h"

#include <tr_testing/files.h>
#include <tr_testing/process.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using tr_testing::RunResult;

// Compared as a whole, tabs and line ends included, so a change to the program's usage text has to
// be made here too.
const char kUsage[] =
    "RLE converter tool.\n\tUnpacks RLE data into a byte array.\n\tUsage:\n\t\ts8-r8 input_file "
    "output_file. Convert 8 bit samples to 8 bit RLE\n\t\ts16-r8 input_file output_file. Convert "
    "16 bit samples to 8 bit RLE. The least significant bits are used.\n\t\tr8-s8 input_file "
    "output_file. Convert 8 bit RLE to 8 bit samples.\n\t\tsplit input_file output_file "
    "output_file2\n\t\tsplit - Splits RLE file into two equal parts\n";

Bytes repeat(size_t count, uint8_t value)
{
    // The parentheses matter: braces would select the constructor that takes a list of elements
    // instead of count copies of value.
    return Bytes(count, value);
}

// Takes the first part by value, so the caller's bytes stay as they were while the copy grows and
// is returned.
Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One run of the program: the bytes of the input file and the exact bytes expected in each output
// file.
struct Conversion {
    const char* name;
    const char* command;
    Bytes input;
    Bytes output;
    Bytes output2; // split only
};

class RleConversion : public ::testing::TestWithParam<Conversion> {};

TEST_P(RleConversion, WritesExactBytes)
{
    const Conversion& c = GetParam();
    tr_testing::TempDir dir;
    tr_testing::writeFile(dir / "in", c.input);
    std::vector<std::string> argv = {RLE_PROGRAM, c.command, dir / "in", dir / "out"};
    const bool split = std::string(c.command) == "split";
    // The program accepts split only with three paths and the other commands only with two; any
    // other count prints the usage.
    if (split) {
        argv.push_back(dir / "out2");
    }
    const RunResult run = tr_testing::run(argv);
    EXPECT_EQ(run.status, 0);
    // The exit status is 0 for failures as well, so the empty standard output is what tells a
    // success.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(tr_testing::readBytes(dir / "out"), c.output);
    if (split) {
        EXPECT_EQ(tr_testing::readBytes(dir / "out2"), c.output2);
    }
}

// A pair is the run length minus one, then the value: 5 5 5 7 packs to 2 5 0 7. A run above 256
// samples is continued in further pairs, so 300 zeros give 255 0 for the first 256 and 43 0 for
// the other 44. In 16-bit input the low byte comes first and alone counts: 0x0105 and 0x0205 form
// one run of 5. The 600 bytes of Pack16LongRun are 300 samples. An odd byte at the end is dropped.
INSTANTIATE_TEST_SUITE_P(
    Commands, RleConversion,
    ::testing::Values(
        Conversion{"PackRuns", "s8-r8", {5, 5, 5, 7}, {2, 5, 0, 7}, {}},
        Conversion{"PackSingleSample", "s8-r8", {9}, {0, 9}, {}},
        Conversion{"PackRunOf256", "s8-r8", repeat(256, 3), {255, 3}, {}},
        Conversion{"PackRunOf257", "s8-r8", repeat(257, 3), {255, 3, 0, 3}, {}},
        Conversion{"PackLongRun", "s8-r8", repeat(300, 0), {255, 0, 43, 0}, {}},
        Conversion{"PackLongRunThenOther", "s8-r8", concat(repeat(512, 1), {2}), {255, 1, 255, 1, 0, 2}, {}},
        Conversion{"Pack16KeepsLowBytes", "s16-r8", {0x05, 0x01, 0x05, 0x02, 0x07, 0x03}, {1, 5, 0, 7}, {}},
        Conversion{"Pack16IgnoresOddByte", "s16-r8", {0x05, 0x01, 0x05, 0x02, 0x09}, {1, 5}, {}},
        Conversion{"Pack16LongRun", "s16-r8", concat(repeat(600, 4), {8, 0}), {255, 4, 43, 4, 0, 8}, {}},
        Conversion{"Unpack", "r8-s8", {2, 5, 0, 7}, {5, 5, 5, 7}, {}},
        Conversion{"UnpackFullRun", "r8-s8", {255, 6}, repeat(256, 6), {}},
        Conversion{"UnpackIgnoresOddByte", "r8-s8", {0, 1, 9}, {1}, {}},
        Conversion{"Split", "split", {2, 5, 0, 7}, {2, 0}, {5, 7}},
        Conversion{"SplitIgnoresOddByte", "split", {2, 5, 0, 7, 9}, {2, 0}, {5, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rle, UnpackGivesBackWhatWasPacked)
{
    tr_testing::TempDir dir;
    la_test::Capture capture;
    capture.line = 2;
    const Bytes samples = la_test::makeSamples(capture, la_test::uartMessage(), 3);
    tr_testing::writeFile(dir / "samples", samples);
    // ASSERT, because the next step reads the file written here.
    ASSERT_EQ(tr_testing::run({RLE_PROGRAM, "s8-r8", dir / "samples", dir / "rle"}).out, "");
    ASSERT_EQ(tr_testing::run({RLE_PROGRAM, "r8-s8", dir / "rle", dir / "back"}).out, "");
    EXPECT_EQ(tr_testing::readBytes(dir / "back"), samples);
    // A pair takes two bytes, so the result is smaller only if the runs average more than two
    // samples.
    EXPECT_LT(tr_testing::readBytes(dir / "rle").size(), samples.size());
}

TEST(Rle, OutputReplacesAnExistingLongerFile)
{
    tr_testing::TempDir dir;
    tr_testing::writeFile(dir / "in", {5, 5, 5, 7});
    // 100 old bytes against 4 new ones: if the file were not truncated on opening, 96 old bytes
    // would follow the result.
    tr_testing::writeFile(dir / "out", repeat(100, 1));
    tr_testing::run({RLE_PROGRAM, "s8-r8", dir / "in", dir / "out"});
    EXPECT_EQ(tr_testing::readBytes(dir / "out"), (Bytes{2, 5, 0, 7}));
}

struct Failure {
    const char* name;
    const char* command;
    const char* input;  // name in the test directory, or an absolute path
    Bytes content;      // written to the input unless it is absolute
    const char* output; // likewise
    const char* message;
};

class RleFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(RleFailure, ReportsOnStandardOutputAndExitsWithZero)
{
    const Failure& f = GetParam();
    tr_testing::TempDir dir;
    // Names that start with a slash are used as they stand, all others are placed in the test's
    // own directory.
    const auto place = [&](const std::string& name) { return name[0] == '/' ? name : dir / name; };
    const std::string input = place(f.input);
    // The name "missing" is special: its file is not created, so opening it fails. Absolute paths
    // belong to the system and must not be written.
    if (f.input[0] != '/' && std::string(f.input) != "missing") {
        tr_testing::writeFile(input, f.content);
    }
    const std::string output = place(f.output);
    std::vector<std::string> argv = {RLE_PROGRAM, f.command, input, output};
    if (std::string(f.command) == "split") {
        // Without the second output path the program would print its usage and never try the
        // input.
        argv.push_back(dir / "out2");
    }
    const RunResult run = tr_testing::run(argv);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, f.message);
    EXPECT_EQ(run.err, "");
    // The program opens its output only after the input was read. A write error is not checked
    // this way, since the file may have been created already: NoWhole16BitSample leaves an empty
    // one.
    if (std::string(f.message) == "read error\n") {
        EXPECT_FALSE(std::filesystem::exists(output)) << "nothing is written";
    }
}

// The causes differ behind the two messages. A directory can be opened on Linux, but reading it
// fails. /dev/full can be opened too and refuses the data; the 256 samples from 255 1 are few
// enough to wait in the stdio buffer, so the error may show only when the file is closed. A single
// byte holds 7 / 2 = 0 samples or pairs, and an empty result counts as a write error.
INSTANTIATE_TEST_SUITE_P(
    Cases, RleFailure,
    ::testing::Values(Failure{"MissingInput", "s8-r8", "missing", {}, "out", "read error\n"},
                      Failure{"EmptyInput", "r8-s8", "in", {}, "out", "read error\n"},
                      Failure{"DirectoryInput", "s16-r8", "/", {}, "out", "read error\n"},
                      Failure{"EmptySplitInput", "split", "in", {}, "out", "read error\n"},
                      Failure{"NoSuchOutputDirectory", "s8-r8", "in", {1, 2}, "none/out", "write error\n"},
                      Failure{"FullDevice", "r8-s8", "in", {255, 1}, "/dev/full", "write error\n"},
                      // Half a sample or half a pair: there is nothing to write.
                      Failure{"NoWhole16BitSample", "s16-r8", "in", {7}, "out", "write error\n"},
                      Failure{"NoWholePair", "r8-s8", "in", {7}, "out", "write error\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class RleUsage : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RleUsage, PrintsUsageAndExitsWithZero)
{
    tr_testing::TempDir dir;
    // A valid input for the commands, two samples or one pair, so that nothing but the arguments
    // stops the conversion.
    tr_testing::writeFile(dir / "in", {1, 1});
    std::vector<std::string> argv = {RLE_PROGRAM};
    for (const std::string& arg : GetParam()) {
        // "IN" stands for the input file; every other word becomes a path in the test directory.
        argv.push_back(arg == "IN" ? dir / "in" : dir / arg);
    }
    // The loop has turned the command into a path as well, so it is put back here. Without
    // arguments argv holds the program alone and has no element 1.
    if (!GetParam().empty()) {
        argv[1] = GetParam()[0];
    }
    const RunResult run = tr_testing::run(argv);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kUsage);
    // Nothing was converted.
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// The rows give too few or too many arguments for a known command, or a command that does not
// exist. S8-R8 shows that the case of the letters counts.
INSTANTIATE_TEST_SUITE_P(Arguments, RleUsage,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"s8-r8"},
                                           std::vector<std::string>{"s8-r8", "IN", "out", "extra"},
                                           std::vector<std::string>{"r8-s8", "IN"},
                                           std::vector<std::string>{"split", "IN", "out"},
                                           std::vector<std::string>{"s16-r8", "IN", "out", "out2", "out3"},
                                           std::vector<std::string>{"s32-r8", "IN", "out"},
                                           std::vector<std::string>{"S8-R8", "IN", "out"}));

} // namespace
