/*
 * Keeps the frequency, amplitude and offset of the LCR's test signal and sends them to the
 * generator through the board API. The setters only store a value under the mutex; nothing reaches
 * the board until start() or setSettings() runs. Those two and stop() hold the same mutex for
 * their whole sequence, so a setter in another thread can't change a value halfway. A sequence
 * ends at its first failing call, and what the earlier calls did stays in effect.
 */
#include "lcr_generator.h"

#include <tr_board_api.h>
#include <tr_diag.h>

namespace {

// An outside library may give no text; the line then shows it empty.
const char* errorText(int code)
{
    const char* text = tr_GetError(code);
    return text ? text : "";
}

} // namespace

// One board-API call of a sequence: on a non-zero code, one "[E]" line with
// the call's text and the API's text for the code, and the sequence ends
// with that code. A macro, so that the line names the sequence and the
// call's own source line.
#define LCR_GEN_CALL(call, text)                                                                             \
    do {                                                                                                     \
        const int code_ = (call);                                                                            \
        if (code_ != 0) {                                                                                    \
            TR_ERROR("%s returned \"%s\"\n", text, errorText(code_));                                        \
            return code_;                                                                                    \
        }                                                                                                    \
    } while (0)

CLCRGenerator::CLCRGenerator() : m_freq(10), m_amplitude(0.5f), m_offset(0.0f)
{
    setDefault();
}

void CLCRGenerator::setDefault()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the frequency goes back; amplitude and offset keep their last values.
    m_freq = 10;
}

void CLCRGenerator::setFreq(unsigned int freq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_freq = freq;
}

void CLCRGenerator::setAmplitude(float amplitude)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_amplitude = amplitude;
}

void CLCRGenerator::setOffset(float offset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_offset = offset;
}

unsigned int CLCRGenerator::getFreq() const
{
    return m_freq;
}

float CLCRGenerator::getAmplitude() const
{
    return m_amplitude;
}

float CLCRGenerator::getOffset() const
{
    return m_offset;
}

int CLCRGenerator::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const tr_channel_t channel = TR_CH_1;
    LCR_GEN_CALL(tr_GenReset(), "tr_GenReset()");
    LCR_GEN_CALL(tr_GenAmp(channel, m_amplitude), "tr_GenAmp(channel, m_amplitude)");
    LCR_GEN_CALL(tr_GenOffset(channel, m_offset), "tr_GenOffset(channel, m_offset)");
    LCR_GEN_CALL(tr_GenWaveform(channel, TR_WAVEFORM_SINE), "tr_GenWaveform(channel, TR_WAVEFORM_SINE)");
    // A float has 24 significant bits, so a frequency above 2^24 may be rounded here: 16777217 is
    // sent as 16777216.
    LCR_GEN_CALL(tr_GenFreq(channel, static_cast<float>(m_freq)), "tr_GenFreq(channel, m_freq)");
    // Reached only when every setting before it was accepted, so a refused amplitude or frequency
    // never gets as far as switching the output on.
    LCR_GEN_CALL(tr_GenOutEnable(channel), "tr_GenOutEnable(channel)");
    LCR_GEN_CALL(tr_GenResetTrigger(channel), "tr_GenResetTrigger(channel)");
    return 0;
}

// For a generator already started: it neither resets, picks the waveform nor enables the output,
// so those stay as start() left them. The frequency goes out as the stored integer, without
// start()'s conversion to float.
int CLCRGenerator::setSettings()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const tr_channel_t channel = TR_CH_1;
    LCR_GEN_CALL(tr_GenAmp(channel, m_amplitude), "tr_GenAmp(channel, m_amplitude)");
    LCR_GEN_CALL(tr_GenOffset(channel, m_offset), "tr_GenOffset(channel, m_offset)");
    LCR_GEN_CALL(tr_GenFreqDirect(channel, m_freq), "tr_GenFreqDirect(channel, m_freq)");
    LCR_GEN_CALL(tr_GenResetTrigger(channel), "tr_GenResetTrigger(channel)");
    return 0;
}

int CLCRGenerator::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    LCR_GEN_CALL(tr_GenOutDisable(TR_CH_1), "tr_GenOutDisable(TR_CH_1)");
    // start() uses channel 1 only, but both outputs are switched off here; this one only after
    // channel 1 succeeded.
    LCR_GEN_CALL(tr_GenOutDisable(TR_CH_2), "tr_GenOutDisable(TR_CH_2)");
    return 0;
}
