// Generated serial captures, packed in process, decoded the way a UART
// decoder drives the bit decoder.
#include "rle_codec.h"
#include "uart_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using la_test::UartCase;

std::vector<uint8_t> pack(const std::vector<uint8_t>& samples, unsigned sampleBytes)
{
    std::vector<uint8_t> rle(2 * (samples.size() / sampleBytes));
    rle.resize(rle_encode(samples.data(), samples.size(), sampleBytes, rle.data()));
    return rle;
}

class UartDecode : public ::testing::TestWithParam<UartCase> {};

TEST_P(UartDecode, BytesComeBackWhateverTheBufferPieces)
{
    const UartCase& c = GetParam();
    const std::vector<uint8_t> sent = la_test::uartMessage();
    const std::vector<uint8_t> rle = pack(la_test::makeSamples(c.capture, sent, 1), c.capture.sampleBytes);
    // Whole, pair by pair (every bit crosses buffers, runs resume mid-way),
    // and in pieces of 127 pairs.
    for (size_t chunk : {size_t{0}, size_t{2}, size_t{254}}) {
        const la_test::Decoded got = la_test::receive(rle, c.receiver(), chunk);
        EXPECT_EQ(got.bytes, sent) << "pieces of " << chunk;
        EXPECT_EQ(got.framingErrors, 0u) << "pieces of " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, UartDecode, ::testing::ValuesIn(la_test::uartCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UartDecodeNegative, WrongBaudRateDoesNotDecode)
{
    const UartCase& c = la_test::uartCases().front();
    const std::vector<uint8_t> sent = la_test::uartMessage();
    const std::vector<uint8_t> rle = pack(la_test::makeSamples(c.capture, sent, 1), 1);
    la_test::Receiver receiver = c.receiver();
    receiver.baudRate = c.capture.baudRate * 2;
    EXPECT_NE(la_test::receive(rle, receiver).bytes, sent);
}

} // namespace
