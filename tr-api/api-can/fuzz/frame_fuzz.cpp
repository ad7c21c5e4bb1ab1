// Received-frame fuzz target: whatever datagram the bus hands a reader,
// decoding stays inside the record, accepts exactly 16 bytes, never reports
// more than 8 data bytes, and what it reports agrees with the raw word.
#include "can_frame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tr_can_frame_t frame;
    std::memset(&frame, 0xA5, sizeof frame);
    const bool ok = tr_can::decodeFrame(data, size, &frame);
    if (ok != (size == tr_can::kFrameSize))
        std::abort();
    if (!ok)
        return 0;
    if (frame.can_dlc > 8 || frame.is_extended != ((frame.can_id_raw >> 31) & 1) ||
        frame.is_rtr != ((frame.can_id_raw >> 30) & 1) || frame.is_error != ((frame.can_id_raw >> 29) & 1) ||
        frame.can_id != (frame.can_id_raw & (frame.is_extended ? 0x1FFFFFFFu : 0x7FFu)))
        std::abort();
    if (std::memcmp(frame.data, data + 8, frame.can_dlc) != 0)
        std::abort();
    // Sending what was received gives the same bytes where they are defined.
    uint8_t again[tr_can::kFrameSize];
    tr_can::encodeFrame(frame.can_id, frame.data, frame.can_dlc, frame.is_extended, frame.is_rtr, again);
    tr_can_frame_t back;
    if (!tr_can::decodeFrame(again, sizeof again, &back) || back.can_dlc != frame.can_dlc ||
        std::memcmp(back.data, frame.data, frame.can_dlc) != 0 || back.can_id != frame.can_id ||
        back.is_extended != frame.is_extended || back.is_rtr != frame.is_rtr || back.is_error)
        std::abort();
    return 0;
}
