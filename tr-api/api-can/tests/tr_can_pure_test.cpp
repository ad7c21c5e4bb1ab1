// The frame codec and what the socket module decides before any socket:
// codes, the filter lists, the clock.
#include "can_frame.h"

#include <tr_can.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

namespace {

// One row of the encoder table: the arguments for encodeFrame, then the identifier word and length
// byte expected in the output. The test indexes data up to dlc, so dlc must not exceed
// data.size().
struct EncodeCase {
    const char* what;
    unsigned id;
    std::vector<uint8_t> data;
    bool extended, rtr;
    uint32_t word;
    uint8_t dlc;
};

class Encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, WordLengthAndZeroedPadding)
{
    const EncodeCase& c = GetParam();
    uint8_t out[tr_can::kFrameSize];
    // A non-zero fill makes any byte the encoder leaves unwritten show up in the padding and data
    // checks below.
    std::memset(out, 0xee, sizeof out);
    tr_can::encodeFrame(c.id, c.data.data(), uint8_t(c.data.size()), c.extended, c.rtr, out);
    uint32_t word;
    std::memcpy(&word, out, 4);
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(out[4], c.dlc);
    for (int i = 5; i < 8; i++)
        EXPECT_EQ(out[i], 0) << "padding byte " << i;
    // Data bytes past the length must be zero too: with data {1, 2} and dlc 2, out[8] and out[9]
    // hold 1 and 2, and out[10] to out[15] hold 0.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(out[8 + i], i < c.dlc ? c.data[size_t(i)] : 0) << "data byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Encode,
    ::testing::Values(EncodeCase{"twelve bytes send eight",
                                 0x123,
                                 {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                 false,
                                 false,
                                 0x123,
                                 8},
                      EncodeCase{"standard id keeps 11 bits", 0x1234, {0xaa}, false, false, 0x234, 1},
                      EncodeCase{"extended", 0x12345678, {1, 2}, true, false, 0x92345678, 2},
                      EncodeCase{"extended id keeps 29 bits", 0xFFFFFFFF, {}, true, false, 0x9FFFFFFF, 0},
                      EncodeCase{"remote request", 0x7ff, {}, false, true, 0x400007ff, 0},
                      EncodeCase{"extended remote request", 0x1, {}, true, true, 0xC0000001, 0},
                      EncodeCase{"empty frame", 0x0, {}, false, false, 0x0, 0}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names and needs
        // them unique, so two descriptions must not differ only in punctuation.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// Builds a 16-byte frame by hand, without encodeFrame, so the decoder is tested independently. The
// length byte is stored as given, whatever the size of data, which lets a test claim a length of
// 15 with eight bytes present.
std::vector<uint8_t> datagram(uint32_t word, uint8_t dlc, std::vector<uint8_t> data)
{
    std::vector<uint8_t> b(16, 0);
    std::memcpy(b.data(), &word, 4);
    b[4] = dlc;
    if (!data.empty())
        std::memcpy(b.data() + 8, data.data(), std::min<size_t>(8, data.size()));
    return b;
}

TEST(Decode, FlagsBothWays)
{
    tr_can_frame_t f;
    // 0xC0012345 is 0x80000000 (extended) plus 0x40000000 (remote request) plus identifier
    // 0x12345.
    const auto ext = datagram(0xC0012345, 0, {});
    ASSERT_TRUE(tr_can::decodeFrame(ext.data(), ext.size(), &f));
    EXPECT_TRUE(f.is_extended);
    EXPECT_TRUE(f.is_rtr);
    EXPECT_FALSE(f.is_error);
    EXPECT_EQ(f.can_id, 0x12345u);
    EXPECT_EQ(f.can_id_raw, 0xC0012345u);
    // Error frames keep the 11-bit identifier; the raw word keeps all.
    const auto err = datagram(0x20000140, 8, {0, 4});
    // The record is reused on purpose: is_extended is still true from the first decode, so the
    // check below also shows that decoding resets flags.
    ASSERT_TRUE(tr_can::decodeFrame(err.data(), err.size(), &f));
    EXPECT_TRUE(f.is_error);
    EXPECT_FALSE(f.is_extended);
    EXPECT_EQ(f.can_id, 0x140u);
    EXPECT_EQ(f.can_id_raw, 0x20000140u);
    EXPECT_EQ(f.data[1], 4);
}

TEST(Decode, LengthAboveEightGivesEight)
{
    tr_can_frame_t f;
    std::memset(&f, 0, sizeof f);
    const auto b = datagram(0x123, 15, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(tr_can::decodeFrame(b.data(), b.size(), &f));
    EXPECT_EQ(f.can_dlc, 8);
    EXPECT_EQ(f.data[7], 8);
}

TEST(Decode, OnlySixteenBytes)
{
    tr_can_frame_t f;
    std::memset(&f, 0x5a, sizeof f);
    const auto b = datagram(0x123, 2, {1, 2});
    // One byte short of a full frame. The buffer really holds 16 bytes; only the size passed in is
    // smaller.
    EXPECT_FALSE(tr_can::decodeFrame(b.data(), 15, &f));
    EXPECT_FALSE(tr_can::decodeFrame(b.data(), 0, &f));
    EXPECT_EQ(f.can_dlc, 0x5a) << "a refused datagram leaves the record alone";
}

TEST(SocketCodes, BeforeAnySocket)
{
    uint8_t data[8] = {};
    tr_can_frame_t frame;
    EXPECT_EQ(socket_Open(static_cast<tr_can_interface_t>(2)), TR_CAN_EINTERFACE);
    EXPECT_EQ(socket_Open(static_cast<tr_can_interface_t>(-1)), TR_CAN_EINTERFACE);
    EXPECT_EQ(socket_Close(TR_CAN_0), TR_CAN_ENOTOPEN);
    // The interface is not open here either, so this expects the null check to come before the
    // open check; the next call differs only in its valid buffer.
    EXPECT_EQ(socket_Send(TR_CAN_0, 1, nullptr, 1, false, false, 0), TR_CAN_ENULL);
    EXPECT_EQ(socket_Send(TR_CAN_0, 1, data, 1, false, false, 0), TR_CAN_ENOTOPEN);
    EXPECT_EQ(socket_Read(TR_CAN_0, 0, &frame), TR_CAN_ENOTOPEN);
    EXPECT_EQ(socket_ShowErrorFrames(TR_CAN_0, true), TR_CAN_ENOTOPEN);
    EXPECT_EQ(socket_SetFilter(TR_CAN_0, false), TR_CAN_ENOTOPEN);
}

TEST(SocketFilters, ListRules)
{
    // Filters can be added with no socket open, and the list outlives each call. The steps below
    // therefore depend on their order, and the last one empties the list again.
    EXPECT_EQ(socket_AddFilter(TR_CAN_1, 0x100, 0x7ff), TR_CAN_OK);
    EXPECT_EQ(socket_AddFilter(TR_CAN_1, 0x100, 0x7ff), TR_CAN_EFILTER_EXISTS);
    EXPECT_EQ(socket_AddFilter(TR_CAN_1, 0x100, 0x700), TR_CAN_OK) << "another mask is another pair";
    EXPECT_EQ(socket_RemoveFilter(TR_CAN_1, 0x555, 0x7ff), TR_CAN_OK) << "absent pair";
    EXPECT_EQ(socket_RemoveFilter(TR_CAN_1, 0x100, 0x7ff), TR_CAN_OK);
    EXPECT_EQ(socket_AddFilter(TR_CAN_1, 0x100, 0x7ff), TR_CAN_OK) << "removed, so new again";
    EXPECT_EQ(socket_ClearFilter(TR_CAN_1), TR_CAN_OK);
    // This pair was still listed before the clear, so OK rather than TR_CAN_EFILTER_EXISTS shows
    // that the clear dropped it.
    EXPECT_EQ(socket_AddFilter(TR_CAN_1, 0x100, 0x700), TR_CAN_OK);
    EXPECT_EQ(socket_ClearFilter(TR_CAN_1), TR_CAN_OK);
}

TEST(Clock, RealTimeInMilliseconds)
{
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    const double ms = getClock();
    clock_gettime(CLOCK_REALTIME, &after);
    // The integer division drops the fraction of a millisecond (1999999 ns counts as 1 ms), and
    // both bounds allow 1 ms of slack, so a clock that rounds to whole milliseconds still passes.
    EXPECT_GE(ms, double(before.tv_sec) * 1000.0 + double(before.tv_nsec / 1000000) - 1.0);
    EXPECT_LE(ms, double(after.tv_sec) * 1000.0 + double(after.tv_nsec) / 1e6 + 1.0);
}

} // namespace
