// CLCRGenerator: the LCR meter's signal settings (frequency, amplitude,
// offset) and the sequences that start, update and stop the sine output on
// output channel 1 through the board API (tr_board_api.h).
//
// Threads: setters and the sequences take the object's mutex (a failed lock
// throws std::system_error); the getters read without it (the values are
// atomic). The board API is called under the mutex, so one object's
// sequences never interleave; two objects do not serialise each other.
#ifndef LCR_GENERATOR_H
#define LCR_GENERATOR_H

#include "lcr_export.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class LCR_EXPORT CLCRGenerator {
public:
    // 10 Hz, 0.5 V amplitude, 0 V offset.
    CLCRGenerator();
    CLCRGenerator(const CLCRGenerator&) = delete;
    CLCRGenerator& operator=(const CLCRGenerator&) = delete;

    // Frequency back to 10 Hz; amplitude and offset are kept.
    void setDefault();

    void setFreq(unsigned int freq);
    void setAmplitude(float amplitude);
    void setOffset(float offset);
    unsigned int getFreq() const;
    float getAmplitude() const;
    float getOffset() const;

    // 0, or the code of the first board-API call that failed (the calls
    // after it are not made; one "[E]" line names it and its text).
    // start(): reset, amplitude, offset, sine, frequency, enable, trigger
    // reset. setSettings(): amplitude, offset, frequency without restart,
    // trigger reset. stop(): disable channel 1, then channel 2 (a failure on
    // channel 1 leaves channel 2 as it was).
    int start();
    int setSettings();
    int stop();

private:
    std::mutex m_mutex;
    std::atomic<uint32_t> m_freq;
    std::atomic<float> m_amplitude;
    std::atomic<float> m_offset;
};

#endif
