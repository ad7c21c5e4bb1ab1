// Generated serial captures packed by the rle program, decoded with the bit
// decoder and, as an independent receiver, with sigrok-cli's UART decoder.
#include "uart_capture.h"

#include <tr_testing/files.h>
#include <tr_testing/process.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using la_test::UartCase;

// Decodes the raw sample file with sigrok-cli and parses its annotations, one byte per output
// line, in the order printed.
std::vector<uint8_t> sigrokBytes(const std::string& samplesPath, const UartCase& c)
{
    const la_test::Capture& capture = c.capture;
    // Two-byte samples are declared as 16 channels, so the line number stays valid: the low byte
    // comes first and holds channels 0 to 7.
    const std::string input = "binary:numchannels=" + std::to_string(8 * capture.sampleBytes) +
                              ":samplerate=" + std::to_string(capture.sampleRate);
    std::string decoder = "uart:rx=" + std::to_string(capture.line) +
                          ":baudrate=" + std::to_string(capture.baudRate) +
                          ":data_bits=8:parity=none:stop_bits=1.0:format=hex";
    if (capture.inverted) {
        decoder += ":invert_rx=yes";
    }
    const tr_testing::RunResult run =
        tr_testing::run({"sigrok-cli", "-I", input, "-i", samplesPath, "-P", decoder, "-A", "uart=rx-data"});
    // EXPECT is used because ASSERT can't return from a function that has a result; parsing goes
    // on after a failure.
    EXPECT_EQ(run.status, 0) << run.err;
    // One line per byte: "uart-1: 4F".
    std::vector<uint8_t> bytes;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string prefix = "uart-1: ";
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        // The rest of the line is read as hexadecimal, so "uart-1: 4F" yields 79.
        bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(prefix.size()), nullptr, 16)));
    }
    return bytes;
}

// Instantiated below with the shared cases, so both receivers see the same rates, polarities and
// phases.
class UartSigrok : public ::testing::TestWithParam<UartCase> {};

TEST_P(UartSigrok, DecoderAndSigrokAgreeOnEveryByte)
{
    const UartCase& c = GetParam();
    tr_testing::TempDir dir;
    const std::string samplesPath = dir / "capture.bin";
    const std::string rlePath = dir / "capture.rle";
    const std::vector<uint8_t> sent = la_test::uartMessage();
    tr_testing::writeFile(samplesPath, la_test::makeSamples(c.capture, sent, 2));

    // The format argument must match the sample width that makeSamples wrote for this case.
    const tr_testing::RunResult packed =
        tr_testing::run({RLE_PROGRAM, c.capture.sampleBytes == 2 ? "s16-r8" : "s8-r8", samplesPath, rlePath});
    ASSERT_EQ(packed.out, "");
    const std::vector<uint8_t> rle = tr_testing::readBytes(rlePath);

    const la_test::Decoded ours = la_test::receive(rle, c.receiver());
    // This decoder reads the unpacked samples, so its result does not depend on the rle program.
    const std::vector<uint8_t> theirs = sigrokBytes(samplesPath, c);
    EXPECT_EQ(ours.bytes, sent);
    EXPECT_EQ(ours.framingErrors, 0u);
    EXPECT_EQ(theirs, ours.bytes);
}

// GoogleTest needs these name suffixes to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Captures, UartSigrok, ::testing::ValuesIn(la_test::uartCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
