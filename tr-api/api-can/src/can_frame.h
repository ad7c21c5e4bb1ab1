// The 16-byte classic CAN frame of a raw socket, both ways. Pure functions,
// shared by can_socket and the fuzz target.
#pragma once

#include "tr_can.h"

#include <cstddef>
#include <cstdint>

namespace tr_can {

constexpr std::size_t kFrameSize = 16;

// Identifier word from the caller's id and flags; min(length, 8) bytes,
// the rest of the 16 bytes zero.
void encodeFrame(unsigned id, const uint8_t* data, uint8_t length, bool extended, bool rtr,
                 uint8_t out[kFrameSize]);

// One received datagram of `size` bytes; false (frame untouched) unless it
// is exactly 16 bytes. A length field above 8 gives 8 bytes.
bool decodeFrame(const uint8_t* bytes, std::size_t size, tr_can_frame_t* frame);

} // namespace tr_can
