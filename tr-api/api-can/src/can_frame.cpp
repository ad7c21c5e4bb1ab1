/*
 * Converts between an identifier with flags and data bytes and the kernel's can_frame layout,
 * copying through a local struct so that byte buffers of any alignment will do. Neither direction
 * keeps state. Both cap the data at CAN_MAX_DLEN, and decoding fills a local result that reaches
 * the caller once it is complete.
 */
#include "can_frame.h"

#include <linux/can.h>

#include <algorithm>
#include <cstring>

namespace tr_can {

void encodeFrame(unsigned id, const uint8_t* data, uint8_t length, bool extended, bool rtr,
                 uint8_t out[kFrameSize])
{
    can_frame f;
    std::memset(&f, 0, sizeof f);
    uint32_t word = extended ? ((id & CAN_EFF_MASK) | CAN_EFF_FLAG) : (id & CAN_SFF_MASK);
    if (rtr)
        word |= CAN_RTR_FLAG;
    f.can_id = word;
    const uint8_t n = std::min<uint8_t>(length, CAN_MAX_DLEN);
    f.can_dlc = n;
    // With n at 0 the pointer is not used, so data may then be null.
    if (n > 0)
        std::memcpy(f.data, data, n);
    std::memcpy(out, &f, kFrameSize);
}

bool decodeFrame(const uint8_t* bytes, std::size_t size, tr_can_frame_t* frame)
{
    if (size != kFrameSize)
        return false;
    can_frame f;
    std::memcpy(&f, bytes, kFrameSize);
    tr_can_frame_t out{};
    out.can_id_raw = f.can_id;
    out.is_extended = (f.can_id & CAN_EFF_FLAG) != 0;
    out.is_error = (f.can_id & CAN_ERR_FLAG) != 0;
    out.is_rtr = (f.can_id & CAN_RTR_FLAG) != 0;
    out.can_id = f.can_id & (out.is_extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    // The bus may hand a length field above 8: never more than the frame holds.
    out.can_dlc = std::min<uint8_t>(f.can_dlc, CAN_MAX_DLEN);
    std::memcpy(out.data, f.data, out.can_dlc);
    *frame = out;
    return true;
}

} // namespace tr_can
