/*
 * Run-length codec for byte samples. The encoder compares each sample with the open run and writes
 * a pair when the run ends; the other functions walk such pairs two bytes at a time, so an odd
 * last byte is ignored.
 */
#include "rle_codec.h"

#include <stdint.h>
#include <string.h>

size_t rle_encode(const unsigned char* in, size_t size, size_t stride, unsigned char* out)
{
    const size_t samples = size / stride;
    /* Guards the read of in[0] below. */
    if (samples == 0) {
        return 0;
    }
    unsigned char* pos = out;
    unsigned char value = in[0];
    unsigned count = 0;
    const unsigned char* end = in + samples * stride;
    for (const unsigned char* sample = in + stride; sample != end; sample += stride) {
        /* count is the run length less one: 300 equal samples give a pair with 255, then one with
           43. */
        if (*sample == value && count < 255) {
            ++count;
        } else {
            pos[0] = (unsigned char)count;
            pos[1] = value;
            pos += 2;
            value = *sample;
            count = 0;
        }
    }
    /* The last run is still open when the loop ends. */
    pos[0] = (unsigned char)count;
    pos[1] = value;
    pos += 2;
    return (size_t)(pos - out);
}

size_t rle_decoded_size(const unsigned char* in, size_t size)
{
    size_t total = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const size_t run = (size_t)in[i] + 1;
        /* Compared before adding, because the sum would wrap. */
        if (total > SIZE_MAX - run) {
            return SIZE_MAX;
        }
        total += run;
    }
    return total;
}

void rle_decode(const unsigned char* in, size_t size, unsigned char* out)
{
    for (size_t i = 0; i + 1 < size; i += 2) {
        const size_t run = (size_t)in[i] + 1;
        memset(out, in[i + 1], run);
        out += run;
    }
}

void rle_split(const unsigned char* in, size_t size, unsigned char* lengths, unsigned char* values)
{
    for (size_t i = 0; i + 1 < size; i += 2) {
        *lengths++ = in[i];
        *values++ = in[i + 1];
    }
}
