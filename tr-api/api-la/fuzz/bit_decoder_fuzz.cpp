// Bit decoder fuzz target: the first bytes choose rates, sample point, line
// and modes, the rest is an RLE capture fed in two pieces. Decoding must end
// (a bounded number of bits per sample), and found bits must not run
// backwards between resynchronisations.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bit_decoder_one_line_rle.h"

namespace {

struct Settings {
    uint32_t sampleRate;
    uint32_t boundRate;
    uint8_t samplePoint; // in 1/255 of a bit
    uint8_t bitIndex;
    uint8_t flags; // start mode, invert, detect change, sync, switch width
    uint8_t split; // where the capture is cut, in 1/255 of its length
};

unsigned decode(bit_decoder::BitDecoderOneLine& decoder, const uint8_t* data, size_t size,
                const Settings& settings)
{
    decoder.setData(data, static_cast<unsigned>(size));
    // Every bit spans at least one sample, except that each buffer may end in
    // an unfinished one; 256 samples per pair bounds the work.
    const size_t limit = size / 2 * 256 + 16;
    unsigned bits = 0;
    bit_decoder::Bit bit;
    double lastEnd = -1;
    while (decoder.getNextBit(&bit)) {
        if (++bits > limit)
            std::abort();
        if (!(bit.end >= bit.start) || bit.start < lastEnd - 1e-6)
            std::abort();
        lastEnd = bit.end;
        // A resynchronisation may restart at the sample inside the last bit's
        // fractional end.
        if ((settings.flags & 8) && bit.value) {
            decoder.syncLastBit();
            lastEnd = -1;
        }
        if ((settings.flags & 16) && bits % 9 == 0) {
            decoder.setIdle();
            lastEnd = -1;
        }
    }
    return bits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Settings settings;
    if (size < sizeof settings)
        return 0;
    std::memcpy(&settings, data, sizeof settings);
    data += sizeof settings;
    size -= sizeof settings;

    bit_decoder::BitDecoderOneLine decoder;
    decoder.setSampleRate(settings.sampleRate);
    decoder.setBoundRate(settings.boundRate);
    decoder.setSamplePoint(settings.samplePoint / 255.0f);
    decoder.setBitIndex(settings.bitIndex & 7);
    decoder.setStartMode(settings.flags & 1 ? bit_decoder::HIGH : bit_decoder::LOW);
    decoder.setInvertMode(settings.flags & 2);
    if (settings.flags & 4)
        decoder.detectBitChange();
    if (settings.flags & 32)
        decoder.setSwitchBitWidth(1.0 + settings.bitIndex / 16.0);

    size_t first = size * settings.split / 255;
    first -= first % 2;
    decode(decoder, data, first, settings);
    decode(decoder, data + first, size - first, settings);
    decoder.reset();
    decode(decoder, data, size, settings);
    return 0;
}
