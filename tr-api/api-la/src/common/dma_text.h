// The reserved-memory driver's sysfs numbers, inside libtr-la (and its fuzz
// target).
#ifndef TR_LA_DMA_TEXT_H
#define TR_LA_DMA_TEXT_H

#include <cstddef>
#include <cstdint>

namespace tr_dma_detail {

// One hexadecimal number of up to 64 bits, with or without "0x", followed by
// nothing but blanks and line ends; `text` need not end in a NUL. False for
// anything else (empty, signs, garbage, too wide).
bool parseSysfsHex(const char* text, size_t length, uint64_t* value);

} // namespace tr_dma_detail

#endif
