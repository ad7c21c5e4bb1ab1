/* The filter search on every fast ADC input channel at once: one
 * CFilter_logic per channel (getADCChannels() of them, at most 4), driven
 * like the single-channel search with records of all channels per
 * acquisition. Channels outside 0 to N - 1 are refused (-1) or ignored.
 * One thread drives an object.
 */
#ifndef TR_CALIB_FILTER_LOGIC_NCH_H
#define TR_CALIB_FILTER_LOGIC_NCH_H

#include <filter_logic.h>

#include <array>
#include <cstddef>
#include <memory>

namespace tr_calib {

class CFilter_logicNch {
public:
    static std::shared_ptr<CFilter_logicNch> Create(std::shared_ptr<CCalibMan> calibMan);
    explicit CFilter_logicNch(std::shared_ptr<CCalibMan> calibMan);

    void init();
    int setCalibParameters();
    void setCalculatedValue(COscilloscope::DataPassAutoFilterSync records);
    void removeHalfCalib();
    int nextSetupCalibParameters();
    std::size_t getCalibCount() const;
    std::size_t getCalibDone() const;
    int calcProgress() const;
    void setGoodCalibParameterCh(tr_channel_t channel);
    int calibPPCh(tr_channel_t channel, COscilloscope::DataPassAutoFilterSync records, float target);
    void setCalibRef(float value);
    void setCalibMode(int mode);
    void print();

    int channels() const { return m_channels; }
    /* The channel's search, or null outside 0 to N - 1. */
    std::shared_ptr<CFilter_logic> filter(int channel) const;

private:
    std::array<std::shared_ptr<CFilter_logic>, TR_CALIB_MAX_ADC_CHANNELS> m_filters;
    std::shared_ptr<CCalibMan> m_calibMan;
    int m_channels = 0;
};

} // namespace tr_calib

#endif
