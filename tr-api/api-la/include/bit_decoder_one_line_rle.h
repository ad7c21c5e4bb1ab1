// Cuts one line of an 8-bit RLE logic-analyzer capture into the bits of a
// single-line serial protocol (asynchronous serial framing and the like).
//
// Capture format: byte pairs (run length - 1, sample value); bit k of the
// value is line k. The decoder walks the caller's buffer in place and keeps
// its positions across buffers, so a long capture can be fed piece by piece.
#ifndef BIT_DECODER_ONE_LINE_RLE_H
#define BIT_DECODER_ONE_LINE_RLE_H

#include <cstdint>
#include <memory>

namespace bit_decoder {

struct Bit {
    bool found = false; // a bit was produced
    bool value = false; // its level
    double start = 0;   // first position, in samples since the last reset()
    double end = 0;     // end position, in samples
};

// The line level that starts a bit sequence.
enum BitDecoderOneLineMode : uint8_t {
    LOW = 0,
    HIGH = 1,
};

class BitDecoderOneLine {
public:
    BitDecoderOneLine();
    ~BitDecoderOneLine();
    BitDecoderOneLine(BitDecoderOneLine&&) noexcept;
    BitDecoderOneLine& operator=(BitDecoderOneLine&&) noexcept;
    BitDecoderOneLine(const BitDecoderOneLine&) = delete;
    BitDecoderOneLine& operator=(const BitDecoderOneLine&) = delete;

    // The buffer is not copied: it must stay valid while getNextBit runs.
    // Positions are kept, so a following buffer continues the capture.
    void setData(const unsigned char* data, unsigned int size);

    void setSampleRate(unsigned long long rate);
    void setBoundRate(unsigned long long rate); // bits per second
    void setSamplePoint(float point);           // 0 to 1, fraction of a bit
    void setBitIndex(uint8_t index);            // 0 to 7
    void setStartMode(BitDecoderOneLineMode mode);
    void setInvertMode(bool invert);

    // Width of the next bit whose sampled level is 1, when positive; cleared
    // once that bit is delivered.
    void setSwitchBitWidth(double width);
    // The next start needs a change into the start level.
    void detectBitChange();
    // A falling edge ends the current bit.
    void syncLastBit();
    // The frame has ended: wait for the next start.
    void setIdle();
    // Restart counting samples at 0 and skip leading start-level samples again.
    void reset();

    // True when a complete bit was found. At the end of the buffer it returns
    // false; out->found is then true if the bit in progress had a level,
    // which is delivered as it stands and continues with the next buffer.
    bool getNextBit(Bit* out);

    // Byte offset of the pair being processed; 0 after the end of a buffer.
    unsigned int getPosition() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace bit_decoder

#endif
