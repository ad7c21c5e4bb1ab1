/* Search for the fast ADC compensation filter coefficients of one input
 * channel: AA and BB by a shrinking grid search, then PP by a step-halving
 * search. The search never measures: it writes candidate coefficients
 * through the core's CCalibMan, the caller acquires and hands the core's
 * measurement back.
 *
 * Driving the AA/BB search: init; repeat setCalibParameters, acquire,
 * setCalculatedValue; when setCalibParameters returns -1, removeHalfCalib and
 * nextSetupCalibParameters; when that returns -1, setGoodCalibParameter.
 * The PP search follows: acquire and calibPP until it returns -1 or -2.
 *
 * One thread drives an object; it lives as long as its shared pointers and
 * keeps the manager alive.
 */
#ifndef TR_CALIB_FILTER_LOGIC_H
#define TR_CALIB_FILTER_LOGIC_H

#include <tr_calib_core.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tr_calib {

class CFilter_logic {
public:
    struct GridItem {
        int64_t index = 0;
        tr_channel_t channel = TR_CH_1;
        uint32_t AA = 0;
        uint32_t BB = 0;
        double V = 0;
        double Vraw = 0;
        double D = 0;
        bool done = false;
    };

    /* PP steps one search may take; a search still going after that ends
     * with -1 (a level that never drops would otherwise never end it). */
    static constexpr int MAX_PP_STEPS = 1024;

    /* The filter belongs to `channel` (channel 1 if not given) until init
     * names one; before any pruning its empty best is on that channel. */
    static std::shared_ptr<CFilter_logic> Create(std::shared_ptr<CCalibMan> calibMan);
    static std::shared_ptr<CFilter_logic> Create(std::shared_ptr<CCalibMan> calibMan, tr_channel_t channel);
    explicit CFilter_logic(std::shared_ptr<CCalibMan> calibMan);

    /* A channel outside the fast ADC inputs gets no candidates: the search
     * then writes nothing for it. */
    void init(tr_channel_t channel);
    int setCalibParameters();
    int setCalculatedValue(COscilloscope::DataPassAutoFilter item);
    std::size_t getCalibCount() const;
    std::size_t getCalibDone() const;
    void removeHalfCalib();
    int nextSetupCalibParameters();
    void setGoodCalibParameter();
    int calibPP(COscilloscope::DataPassAutoFilter item, float target);
    int calcProgress() const;
    void sort();
    void print();
    void setCalibRef(float value);
    void setCalibMode(int mode);

    /* Error measure order: smaller Vraw² + D² first, a NaN measure last;
     * between equal measures a measured candidate first. A strict weak
     * order, used with stable sorts. */
    static bool compare(const GridItem& a, const GridItem& b);
    /* Children of a candidate for a relative step in percent (no children
     * for a step that is not positive). */
    static std::vector<GridItem> Split(const GridItem& item, double step);

    const std::vector<GridItem>& items() const { return m_items; }
    const GridItem& best() const { return m_best; }
    float getCalibRef() const { return m_calibRef; }
    int getCalibMode() const { return m_calibMode; }

private:
    std::shared_ptr<CCalibMan> m_calibMan;
    std::vector<GridItem> m_items;
    GridItem m_best;
    int m_channel = TR_CH_1; // as given: may be no channel at all
    int64_t m_index = 0;
    double m_step = 20.0;
    int32_t m_ppStep = 4096;
    float m_lastLevel = -1.0f;
    uint32_t m_lastPP = 0;
    int m_ppSteps = 0;
    int m_calibMode = 0;
    float m_calibRef = 0.9f;
};

} // namespace tr_calib

#endif
