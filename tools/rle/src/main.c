/* rle: converts logic-analyzer captures between plain sample files and 8-bit
 * RLE, and splits RLE files. Whole files are held in memory. The exit status
 * is always 0; failures are reported on standard output. */
#include "rle_codec.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char usage_text[] =
    "RLE converter tool.\n"
    "\tUnpacks RLE data into a byte array.\n"
    "\tUsage:\n"
    "\t\ts8-r8 input_file output_file. Convert 8 bit samples to 8 bit RLE\n"
    "\t\ts16-r8 input_file output_file. Convert 16 bit samples to 8 bit RLE. The least "
    "significant bits are used.\n"
    "\t\tr8-s8 input_file output_file. Convert 8 bit RLE to 8 bit samples.\n"
    "\t\tsplit input_file output_file output_file2\n"
    "\t\tsplit - Splits RLE file into two equal parts\n";

static void report(const char* message)
{
    puts(message);
}

/* Reads the whole file; an empty file counts as a failure. Reading in chunks
 * also works for files whose size is not known in advance (pipes, devices). */
static unsigned char* read_file(const char* path, size_t* size)
{
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        return NULL;
    }
    unsigned char* data = NULL;
    size_t used = 0;
    size_t capacity = 0;
    int ok = 1;
    for (;;) {
        if (used == capacity) {
            const size_t grown = capacity == 0 ? 65536 : capacity * 2;
            unsigned char* bigger = grown > capacity ? realloc(data, grown) : NULL;
            if (bigger == NULL) {
                ok = 0;
                break;
            }
            data = bigger;
            capacity = grown;
        }
        const size_t got = fread(data + used, 1, capacity - used, file);
        used += got;
        if (got == 0) {
            ok = !ferror(file);
            break;
        }
    }
    fclose(file);
    if (!ok || used == 0) {
        free(data);
        return NULL;
    }
    *size = used;
    return data;
}

/* Succeeds only when every byte reached the file; an empty output counts as
 * nothing written. */
static void write_file(const char* path, const unsigned char* data, size_t size)
{
    FILE* file = fopen(path, "wb");
    if (file == NULL) {
        report("write error");
        return;
    }
    const size_t written = size == 0 ? 0 : fwrite(data, 1, size, file);
    const int closed = fclose(file) == 0;
    if (size == 0 || written != size || !closed) {
        report("write error");
    }
}

static unsigned char* allocate(size_t size)
{
    /* At least one byte, so that an empty result is not taken for a failure. */
    return malloc(size == 0 ? 1 : size);
}

static void encode(const char* in_path, const char* out_path, size_t stride)
{
    size_t size = 0;
    unsigned char* in = read_file(in_path, &size);
    if (in == NULL) {
        report("read error");
        return;
    }
    const size_t samples = size / stride;
    unsigned char* out = samples > SIZE_MAX / 2 ? NULL : allocate(samples * 2);
    if (out == NULL) {
        report("write error");
    } else {
        write_file(out_path, out, rle_encode(in, size, stride, out));
    }
    free(out);
    free(in);
}

static void decode(const char* in_path, const char* out_path)
{
    size_t size = 0;
    unsigned char* in = read_file(in_path, &size);
    if (in == NULL) {
        report("read error");
        return;
    }
    const size_t samples = rle_decoded_size(in, size);
    unsigned char* out = samples == SIZE_MAX ? NULL : allocate(samples);
    if (out == NULL) {
        report("write error");
    } else {
        rle_decode(in, size, out);
        write_file(out_path, out, samples);
    }
    free(out);
    free(in);
}

static void split(const char* in_path, const char* lengths_path, const char* values_path)
{
    size_t size = 0;
    unsigned char* in = read_file(in_path, &size);
    if (in == NULL) {
        report("read error");
        return;
    }
    const size_t pairs = size / 2;
    unsigned char* lengths = allocate(pairs);
    unsigned char* values = allocate(pairs);
    if (lengths == NULL || values == NULL) {
        report("write error");
    } else {
        rle_split(in, size, lengths, values);
        write_file(lengths_path, lengths, pairs);
        write_file(values_path, values, pairs);
    }
    free(values);
    free(lengths);
    free(in);
}

int main(int argc, char** argv)
{
    const char* command = argc > 1 ? argv[1] : "";
    if (argc == 4 && strcmp(command, "s8-r8") == 0) {
        encode(argv[2], argv[3], 1);
    } else if (argc == 4 && strcmp(command, "s16-r8") == 0) {
        encode(argv[2], argv[3], 2);
    } else if (argc == 4 && strcmp(command, "r8-s8") == 0) {
        decode(argv[2], argv[3]);
    } else if (argc == 5 && strcmp(command, "split") == 0) {
        split(argv[2], argv[3], argv[4]);
    } else {
        fputs(usage_text, stdout);
    }
    return 0;
}
