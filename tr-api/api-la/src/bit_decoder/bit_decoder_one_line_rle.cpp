#include "bit_decoder_one_line_rle.h"

#include "tr_diag.h"

#include <cmath>

namespace bit_decoder {

struct BitDecoderOneLine::Impl {
    uint64_t sampleRate = 0;
    uint64_t baudRate = 0;
    double bitWidth = 0;
    double sampleOffset = 0;
    double switchBitWidth = 0;
    double currentBitWidth = 0;
    float samplePoint = 0.5f;
    BitDecoderOneLineMode startMode = LOW;
    uint8_t bitIndex = 0;
    bool invert = false;

    double bitStart = 0;
    uint64_t samplePos = 0;
    uint32_t rlePos = 0;
    uint32_t runPos = 0;
    bool inBit = false;
    bool haveLast = false;
    bool lastBit = false;
    bool sampled = false;
    bool sampledValue = false;
    // Unlike `sampled`, which is spent when an unfinished bit is handed out at
    // the end of a buffer, this survives until the bit is complete, so a bit
    // continued in the next buffer keeps its level and its width.
    bool bitHasLevel = false;
    bool syncEnd = false;
    bool waitStart = true;
    bool detectChange = false;

    const unsigned char* data = nullptr;
    unsigned int size = 0;

    void recomputeWidth()
    {
        if (baudRate == 0) {
            return;
        }
        bitWidth = static_cast<double>(sampleRate) / static_cast<double>(baudRate);
        sampleOffset = bitWidth * samplePoint;
    }

    void reset()
    {
        bitStart = 0;
        samplePos = 0;
        rlePos = 0;
        runPos = 0;
        inBit = false;
        haveLast = false;
        lastBit = false;
        sampled = false;
        sampledValue = false;
        bitHasLevel = false;
        syncEnd = false;
        detectChange = false;
        switchBitWidth = 0;
        waitStart = true;
    }

    // One sample of a running sequence; true when it ends the current bit.
    bool handleBit(bool level, uint64_t p)
    {
        // The last sample at or before the sample point gives the level; when
        // the point falls before the bit's first sample (a sample point very
        // close to 0), that first sample is the nearest one.
        if (p <= bitStart + sampleOffset || !bitHasLevel) {
            sampled = true;
            bitHasLevel = true;
            sampledValue = level;
        }
        if (syncEnd && !level && lastBit) {
            return true;
        }
        currentBitWidth = (switchBitWidth > 0 && bitHasLevel && sampledValue) ? switchBitWidth : bitWidth;
        return static_cast<double>(p) >= std::floor(bitStart + currentBitWidth);
    }

    bool nextBit(Bit* out)
    {
        for (;;) {
            if (rlePos >= size) {
                rlePos = 0;
                runPos = 0;
                if (sampled) {
                    out->found = true;
                    out->value = sampledValue;
                    out->start = bitStart;
                    out->end = static_cast<double>(samplePos - 1);
                    sampled = false;
                }
                return false;
            }
            const unsigned count = data[rlePos] + 1u;
            const unsigned char byte = data[rlePos + 1];
            // The current run is walked one sample at a time so that a call can
            // stop and resume anywhere inside it.
            while (runPos < count) {
                const bool level = (((byte >> bitIndex) & 1u) != 0) != invert;
                const uint64_t p = samplePos;
                if (!haveLast) {
                    lastBit = level;
                    haveLast = true;
                }
                if (waitStart && level == static_cast<bool>(startMode)) {
                    lastBit = level;
                    ++samplePos;
                    ++runPos;
                    continue;
                }
                waitStart = false;

                bool done = false;
                if (inBit) {
                    done = handleBit(level, p);
                } else if (level == static_cast<bool>(startMode) && (!detectChange || level != lastBit)) {
                    detectChange = false;
                    inBit = true;
                    bitHasLevel = false;
                    // Without an edge the line was already at the start level
                    // on the previous sample, which then opens the bit.
                    bitStart =
                        (lastBit == level && p != 0) ? static_cast<double>(p - 1) : static_cast<double>(p);
                    done = handleBit(level, p);
                }
                lastBit = level;
                ++samplePos;
                ++runPos;

                if (done) {
                    out->found = true;
                    out->value = sampledValue;
                    out->start = bitStart;
                    out->end = syncEnd ? static_cast<double>(p) : bitStart + currentBitWidth;
                    bitStart = out->end;
                    switchBitWidth = 0;
                    sampled = false;
                    bitHasLevel = false;
                    syncEnd = false;
                    return true;
                }
            }
            runPos = 0;
            rlePos += 2;
        }
    }
};

BitDecoderOneLine::BitDecoderOneLine() : m_impl(std::make_unique<Impl>())
{
    m_impl->reset();
}

BitDecoderOneLine::~BitDecoderOneLine() = default;
BitDecoderOneLine::BitDecoderOneLine(BitDecoderOneLine&&) noexcept = default;
BitDecoderOneLine& BitDecoderOneLine::operator=(BitDecoderOneLine&&) noexcept = default;

void BitDecoderOneLine::setData(const unsigned char* data, unsigned int size)
{
    m_impl->data = data;
    m_impl->size = size;
}

void BitDecoderOneLine::setSampleRate(unsigned long long rate)
{
    m_impl->sampleRate = rate;
    m_impl->recomputeWidth();
}

void BitDecoderOneLine::setBoundRate(unsigned long long rate)
{
    m_impl->baudRate = rate;
    m_impl->recomputeWidth();
}

void BitDecoderOneLine::setSamplePoint(float point)
{
    // Written so that NaN is refused too.
    if (!(point >= 0.0f && point <= 1.0f)) {
        TR_ERROR("The sample point value (%f) must be in the range from 0 to 1", static_cast<double>(point));
        return;
    }
    m_impl->samplePoint = point;
    m_impl->recomputeWidth();
}

void BitDecoderOneLine::setBitIndex(uint8_t index)
{
    if (index >= 8) {
        TR_ERROR("The bit number (%d) must be in the range from 0 to 7", static_cast<int>(index));
        return;
    }
    m_impl->bitIndex = index;
}

void BitDecoderOneLine::setStartMode(BitDecoderOneLineMode mode)
{
    m_impl->startMode = mode;
}

void BitDecoderOneLine::setInvertMode(bool invert)
{
    m_impl->invert = invert;
}

void BitDecoderOneLine::setSwitchBitWidth(double width)
{
    m_impl->switchBitWidth = width;
}

void BitDecoderOneLine::detectBitChange()
{
    m_impl->detectChange = true;
}

void BitDecoderOneLine::syncLastBit()
{
    m_impl->syncEnd = true;
}

void BitDecoderOneLine::setIdle()
{
    m_impl->inBit = false;
}

void BitDecoderOneLine::reset()
{
    m_impl->reset();
}

bool BitDecoderOneLine::getNextBit(Bit* out)
{
    if (out == nullptr) {
        TR_ERROR("The structure must not have a null pointer");
        return false;
    }
    if (m_impl->bitWidth < 1) {
        TR_ERROR("Bit width must be equal to or greater than 1");
        return false;
    }
    if (m_impl->data == nullptr) {
        TR_ERROR("The pointer to the data buffer is null");
        return false;
    }
    if (m_impl->size % 2 != 0) {
        TR_ERROR("The data size must be a multiple of 2 and not equal to zero.");
        return false;
    }
    out->found = false;
    return m_impl->nextBit(out);
}

unsigned int BitDecoderOneLine::getPosition() const
{
    return m_impl->rlePos;
}

} // namespace bit_decoder
