/* 8-bit RLE of logic-analyzer samples: byte pairs (run length - 1, value),
 * runs of 1 to 256 samples, no header. */
#ifndef RLE_CODEC_H
#define RLE_CODEC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes size / stride samples, each taken from the first byte of its
 * stride (stride 2: the low byte of little-endian 16-bit samples; a final
 * incomplete sample is ignored). `out` holds at least 2 * (size / stride)
 * bytes. Returns the number of bytes written. */
size_t rle_encode(const unsigned char* in, size_t size, size_t stride, unsigned char* out);

/* Number of samples the complete pairs of `in` expand to, or SIZE_MAX when
 * that does not fit in a size_t. */
size_t rle_decoded_size(const unsigned char* in, size_t size);

/* Expands the complete pairs of `in` into `out`, which holds
 * rle_decoded_size(in, size) bytes. */
void rle_decode(const unsigned char* in, size_t size, unsigned char* out);

/* Copies the run-length bytes of the complete pairs to `lengths` and the
 * value bytes to `values`; each holds size / 2 bytes. */
void rle_split(const unsigned char* in, size_t size, unsigned char* lengths, unsigned char* values);

#ifdef __cplusplus
}
#endif

#endif
