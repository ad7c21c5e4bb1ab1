/*
 * Runs one CFilter_logic per ADC channel in lockstep, so that a single acquisition measures one
 * candidate on each channel. After init, a round alternates setCalibParameters and
 * setCalculatedValue until the candidates are used up, then removeHalfCalib prunes them and
 * nextSetupCalibParameters splits the survivors more finely. Pruning is also what records a
 * channel's best candidate, so it has to come before setGoodCalibParameterCh. calibPPCh is a
 * separate stepwise search that works from the records alone.
 */
#include "filter_logicNch.h"

#include "calib_enum.h"

#include <algorithm>
#include <cstdio>

namespace tr_calib {

std::shared_ptr<CFilter_logicNch> CFilter_logicNch::Create(std::shared_ptr<CCalibMan> calibMan)
{
    return std::make_shared<CFilter_logicNch>(std::move(calibMan));
}

CFilter_logicNch::CFilter_logicNch(std::shared_ptr<CCalibMan> calibMan) : m_calibMan(std::move(calibMan))
{
    // The core's count sizes the loops: never more than the slots.
    m_channels = std::clamp(getADCChannels(), 0, TR_CALIB_MAX_ADC_CHANNELS);
    for (int i = 0; i < m_channels; ++i)
        m_filters[i] = CFilter_logic::Create(m_calibMan, toChannel(i));
}

// Gives nullptr for a channel outside the active range; the per-channel calls below rely on this
// as their range check.
std::shared_ptr<CFilter_logic> CFilter_logicNch::filter(int channel) const
{
    if (channel < 0 || channel >= m_channels)
        return nullptr;
    return m_filters[channel];
}

void CFilter_logicNch::init()
{
    for (int i = 0; i < m_channels; ++i)
        m_filters[i]->init(toChannel(i));
}

int CFilter_logicNch::setCalibParameters()
{
    // Every channel sets its next candidate, whatever the others returned.
    bool anyDone = false;
    for (int i = 0; i < m_channels; ++i) {
        // A channel with no unmeasured candidate left returns -1, and one such channel makes the
        // whole result -1, although the others have already written theirs.
        if (m_filters[i]->setCalibParameters() == -1)
            anyDone = true;
    }
    return anyDone ? -1 : 0;
}

void CFilter_logicNch::setCalculatedValue(COscilloscope::DataPassAutoFilterSync records)
{
    for (int i = 0; i < m_channels; ++i) {
        // Slot i feeds filter i, which then looks for an unmeasured candidate with the same
        // channel, AA and BB; a record matching none changes nothing.
        if (rawFlag(records.ch[i].valid))
            m_filters[i]->setCalculatedValue(records.ch[i]);
    }
}

void CFilter_logicNch::removeHalfCalib()
{
    for (int i = 0; i < m_channels; ++i)
        m_filters[i]->removeHalfCalib();
}

int CFilter_logicNch::nextSetupCalibParameters()
{
    bool allEnded = true;
    for (int i = 0; i < m_channels; ++i) {
        // The call has to run for every channel because it also halves the step and replaces the
        // candidates. Unlike setCalibParameters, -1 here means that all channels have ended.
        if (m_filters[i]->nextSetupCalibParameters() != -1)
            allEnded = false;
    }
    return allEnded ? -1 : 0;
}

std::size_t CFilter_logicNch::getCalibCount() const
{
    std::size_t result = 0;
    for (int i = 0; i < m_channels; ++i)
        result = std::max(result, m_filters[i]->getCalibCount());
    return result;
}

std::size_t CFilter_logicNch::getCalibDone() const
{
    std::size_t result = 0;
    for (int i = 0; i < m_channels; ++i)
        result = std::max(result, m_filters[i]->getCalibDone());
    return result;
}

int CFilter_logicNch::calcProgress() const
{
    // Without this, the starting value of 100 would report a finished search when there are no
    // channels.
    if (m_channels == 0)
        return 0;
    int result = 100;
    // The slowest channel decides the progress.
    for (int i = 0; i < m_channels; ++i)
        result = std::min(result, m_filters[i]->calcProgress());
    return result;
}

void CFilter_logicNch::setGoodCalibParameterCh(tr_channel_t channel)
{
    if (const auto f = filter(rawValue(channel)))
        f->setGoodCalibParameter();
}

int CFilter_logicNch::calibPPCh(tr_channel_t channel, COscilloscope::DataPassAutoFilterSync records,
                                float target)
{
    const int ch = rawValue(channel);
    const auto f = filter(ch);
    if (!f)
        return -1;
    const COscilloscope::DataPassAutoFilter& record = records.ch[ch];
    // Also true for a NaN level. This test comes before calibPP looks at the valid flag, so an
    // invalid record with level 0 gives -1 and not 0.
    if (!(record.level > 0))
        return -1;
    return f->calibPP(record, target);
}

void CFilter_logicNch::setCalibRef(float value)
{
    for (int i = 0; i < m_channels; ++i)
        m_filters[i]->setCalibRef(value);
}

void CFilter_logicNch::setCalibMode(int mode)
{
    for (int i = 0; i < m_channels; ++i)
        m_filters[i]->setCalibMode(mode);
}

void CFilter_logicNch::print()
{
    for (int i = 0; i < m_channels; ++i) {
        std::printf("CH%d\n", i + 1);
        // Printing sorts the filter's candidates, so positions returned earlier may no longer
        // match.
        m_filters[i]->print();
    }
}

} // namespace tr_calib
