// RLE fuzz target: any bytes decode to exactly the size announced, split
// into lengths and values, and re-encoding the decoded samples decodes to the
// same samples again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rle_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t samples = rle_decoded_size(data, size);
    if (samples > 256 * (size / 2))
        std::abort();
    std::vector<unsigned char> decoded(samples + 1, 0xA5);
    rle_decode(data, size, decoded.data());
    if (decoded[samples] != 0xA5)
        std::abort(); // wrote past the announced size
    decoded.pop_back();

    std::vector<unsigned char> lengths(size / 2), values(size / 2);
    rle_split(data, size, lengths.data(), values.data());
    for (size_t i = 0; i < size / 2; ++i)
        if (lengths[i] != data[2 * i] || values[i] != data[2 * i + 1])
            std::abort();

    std::vector<unsigned char> encoded(2 * samples);
    encoded.resize(rle_encode(decoded.data(), samples, 1, encoded.data()));
    if (rle_decoded_size(encoded.data(), encoded.size()) != samples)
        std::abort();
    std::vector<unsigned char> again(samples);
    rle_decode(encoded.data(), encoded.size(), again.data());
    if (again != decoded)
        std::abort();
    return 0;
}
