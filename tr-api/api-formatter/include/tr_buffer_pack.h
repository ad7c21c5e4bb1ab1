// The buffers of one capture block as the formatter's writers read them.
#ifndef TR_BUFFER_PACK_H
#define TR_BUFFER_PACK_H

#include <cstdint>
#include <map>
#include <string>

namespace tr_formatter_api {

enum tr_mode_t : std::uint32_t {
    WAV = 0,
    TDMS = 1,
    CSV = 2
};

// Every non-zero value acts as BIG.
enum tr_endianness_t : std::uint32_t {
    LITTLE = 0,
    BIG = 1
};

enum tr_channel_t : std::uint32_t {
    CH_1 = 0,
    CH_2,
    CH_3,
    CH_4,
    CH_5,
    CH_6,
    CH_7,
    CH_8,
    CH_9,
    CH_10,
    TIME = 10,
    INDEX = 11
};

// Element type of a channel buffer.
enum tr_bits_t : std::uint32_t {
    UI8 = 0,
    UI16 = 1,
    UI32 = 2,
    I32 = 3,
    UI64 = 4,
    I64 = 5,
    FLOAT = 6,
    DOUBLE = 7
};

// The pack only points at the caller's buffers: they stay owned by the caller
// and must remain valid until the write that reads them has returned.
struct SBufferPack {
    std::map<tr_channel_t, tr_bits_t> bits;
    std::map<tr_channel_t, std::uint32_t> samples;
    std::map<tr_channel_t, void*> data;
    std::map<tr_channel_t, std::string> channelNames;

    // "CH1".."CH10", "TIME", "INDEX"; "UNKNOWN" for anything else.
    static std::string getChannelName(tr_channel_t channel);
};

} // namespace tr_formatter_api

#endif // TR_BUFFER_PACK_H
