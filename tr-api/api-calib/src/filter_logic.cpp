#include "filter_logic.h"

#include "calib_enum.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tr_calib {

namespace {

struct Range {
    double from;
    double to;
};

// Integer grid values: truncated start, then half the range at a time.
std::vector<uint32_t> gridValues(Range range)
{
    std::vector<uint32_t> values;
    double value = std::trunc(range.from);
    while (value <= range.to) {
        values.push_back(static_cast<uint32_t>(value));
        value = std::trunc(value + (range.to - range.from) * 0.5);
    }
    return values;
}

double measure(const CFilter_logic::GridItem& item)
{
    return item.Vraw * item.Vraw + item.D * item.D;
}

// PP values from here on are out of range.
const uint32_t PP_END = 0x50000;

bool validChannel(int channel)
{
    return channel >= 0 && channel < TR_CALIB_MAX_ADC_CHANNELS;
}

} // namespace

std::shared_ptr<CFilter_logic> CFilter_logic::Create(std::shared_ptr<CCalibMan> calibMan)
{
    return std::make_shared<CFilter_logic>(std::move(calibMan));
}

std::shared_ptr<CFilter_logic> CFilter_logic::Create(std::shared_ptr<CCalibMan> calibMan,
                                                     tr_channel_t channel)
{
    // One of several filters may be applied before its init: its empty best
    // must not land on channel 1. The channel goes on as an int: forwarding
    // the enumeration would load it.
    const std::shared_ptr<CFilter_logic> filter = Create(std::move(calibMan));
    filter->m_channel = rawValue(channel);
    if (validChannel(filter->m_channel))
        filter->m_best.channel = toChannel(filter->m_channel);
    return filter;
}

CFilter_logic::CFilter_logic(std::shared_ptr<CCalibMan> calibMan) : m_calibMan(std::move(calibMan)) {}

void CFilter_logic::init(tr_channel_t channel)
{
    m_items.clear();
    m_channel = rawValue(channel);
    m_index = 0;
    m_step = 20.0;
    m_ppStep = 4096;
    m_lastLevel = -1.0f;
    m_ppSteps = 0;
    // An empty best still belongs to this channel: applying it before any
    // pruning must not touch another channel's filter.
    m_best = GridItem{};
    // No input, no candidates: nothing is ever written for it.
    if (!validChannel(m_channel))
        return;
    const tr_channel_t ch = toChannel(m_channel);
    m_best.channel = ch;

    const bool lv = m_calibMan->getModeLV_HV() == 1;
    const Range aa = lv ? Range{13520.8, 20281.2} : Range{25717.6, 38576.4};
    const Range bb = lv ? Range{156424.8, 234637.2} : Range{221138.4, 331707.6};
    for (uint32_t a : gridValues(aa)) {
        for (uint32_t b : gridValues(bb)) {
            GridItem item;
            item.index = m_index++;
            item.channel = ch;
            item.AA = a;
            item.BB = b;
            m_items.push_back(item);
        }
    }
}

int CFilter_logic::setCalibParameters()
{
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        const GridItem& item = m_items[i];
        if (item.done)
            continue;
        m_calibMan->setCalibValue(item.channel, CCalibMan::F_AA, item.AA);
        m_calibMan->setCalibValue(item.channel, CCalibMan::F_BB, item.BB);
        m_calibMan->updateCalib(item.channel);
        m_calibMan->updateAcqFilter(item.channel);
        return static_cast<int>(i);
    }
    return -1;
}

int CFilter_logic::setCalculatedValue(COscilloscope::DataPassAutoFilter item)
{
    const int channel = rawValue(item.channel);
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        GridItem& candidate = m_items[i];
        if (candidate.done || candidate.AA != item.AA || candidate.BB != item.BB ||
            rawValue(candidate.channel) != channel)
            continue;
        candidate.V = item.V;
        candidate.Vraw = item.Vraw;
        candidate.D = item.D;
        candidate.done = true;
        return static_cast<int>(i);
    }
    return -1;
}

std::size_t CFilter_logic::getCalibCount() const
{
    return m_items.size();
}

std::size_t CFilter_logic::getCalibDone() const
{
    return static_cast<std::size_t>(
        std::count_if(m_items.begin(), m_items.end(), [](const GridItem& item) { return item.done; }));
}

bool CFilter_logic::compare(const GridItem& a, const GridItem& b)
{
    // NaN in a plain < is no order at all (std::sort may then read past the
    // list) and could come out first as the best.
    const double ma = measure(a);
    const double mb = measure(b);
    const bool nanA = std::isnan(ma);
    const bool nanB = std::isnan(mb);
    if (nanA != nanB)
        return nanB;
    if (!nanA && ma != mb)
        return ma < mb;
    // A child not measured yet carries its parent's values: on a tie the
    // measured one comes first.
    return a.done && !b.done;
}

void CFilter_logic::sort()
{
    std::stable_sort(m_items.begin(), m_items.end(), compare);
}

void CFilter_logic::removeHalfCalib()
{
    sort();
    const std::size_t remove = static_cast<std::size_t>(static_cast<double>(m_items.size()) / 3.0);
    m_items.resize(m_items.size() - remove);
    if (!m_items.empty())
        m_best = m_items.front();
}

std::vector<CFilter_logic::GridItem> CFilter_logic::Split(const GridItem& item, double step)
{
    std::vector<GridItem> children;
    const double b = step / 100.0;
    // A step of 0 would never advance the factors.
    if (!(b > 0))
        return children;
    for (double fa = 1.0 - b; fa <= 1.0 + b; fa += b) {
        for (double fb = 1.0 - b; fb <= 1.0 + b; fb += b) {
            GridItem child = item;
            child.AA = static_cast<uint32_t>(item.AA * fa);
            child.BB = static_cast<uint32_t>(item.BB * fb);
            child.done = false;
            const bool seen = std::any_of(children.begin(), children.end(), [&](const GridItem& other) {
                return other.AA == child.AA && other.BB == child.BB;
            });
            if (!seen)
                children.push_back(child);
        }
    }
    return children;
}

int CFilter_logic::nextSetupCalibParameters()
{
    if (m_step < 0.001)
        return -1;
    std::vector<int64_t> lineages;
    for (const GridItem& item : m_items) {
        if (std::find(lineages.begin(), lineages.end(), item.index) == lineages.end())
            lineages.push_back(item.index);
    }
    m_step /= 2.0;

    std::vector<GridItem> sorted = m_items;
    std::stable_sort(sorted.begin(), sorted.end(), compare);
    std::vector<GridItem> next;
    for (int64_t lineage : lineages) {
        const auto bestOfLineage = std::find_if(sorted.begin(), sorted.end(),
                                                [&](const GridItem& item) { return item.index == lineage; });
        const std::vector<GridItem> children = Split(*bestOfLineage, m_step);
        next.insert(next.end(), children.begin(), children.end());
    }
    m_items = std::move(next);
    return m_step < 0.001 ? -1 : 0;
}

void CFilter_logic::setGoodCalibParameter()
{
    if (!validChannel(m_channel))
        return;
    m_calibMan->setCalibValue(m_best.channel, CCalibMan::F_AA, m_best.AA);
    m_calibMan->setCalibValue(m_best.channel, CCalibMan::F_BB, m_best.BB);
    m_calibMan->updateCalib(m_best.channel);
    m_calibMan->updateAcqFilter(m_best.channel);
}

int CFilter_logic::calibPP(COscilloscope::DataPassAutoFilter item, float target)
{
    const int channel = rawValue(item.channel);
    // A record without a measurement, or of no channel we could write to,
    // is no step.
    if (!rawFlag(item.valid) || !validChannel(channel))
        return 0;
    if (m_ppStep == 0)
        return -2;
    if (m_lastLevel == -1.0f) {
        m_lastPP = item.PP;
        m_lastLevel = static_cast<float>(item.level);
        return 0;
    }
    if (m_lastPP != item.PP)
        return 0;
    if (m_ppSteps >= MAX_PP_STEPS)
        return -1;
    ++m_ppSteps;

    // A previous level equal to the target is a crossing too: otherwise a
    // level that meets the target swings PP between two values for ever.
    int direction;
    if (item.level > target) {
        if (m_lastLevel <= target) {
            m_ppStep /= 2;
            direction = 1;
        } else {
            direction = -1;
        }
    } else if (item.level == target) {
        direction = 1;
    } else {
        if (m_lastLevel >= target) {
            m_ppStep /= 2;
            direction = -1;
        } else {
            direction = 1;
        }
    }

    // Single precision, so that a step below 0 is seen as negative.
    const float next =
        static_cast<float>(item.PP) + static_cast<float>(m_ppStep) * static_cast<float>(direction);
    uint32_t pp = item.PP;
    uint32_t kk = item.KK;
    if (next < 0.0f)
        kk = static_cast<uint32_t>(item.KK * 0.95);
    else if (next < static_cast<float>(PP_END))
        pp = static_cast<uint32_t>(next);
    else
        return -1; // judged on the float: near 2^32 the sum has no unsigned value
    if (pp >= PP_END)
        return -1;

    const tr_channel_t ch = toChannel(channel);
    m_calibMan->setCalibValue(ch, CCalibMan::F_AA, item.AA);
    m_calibMan->setCalibValue(ch, CCalibMan::F_BB, item.BB);
    m_calibMan->setCalibValue(ch, CCalibMan::F_PP, pp);
    m_calibMan->setCalibValue(ch, CCalibMan::F_KK, kk);
    m_calibMan->updateCalib(ch);
    m_calibMan->updateAcqFilter(ch);
    if (m_ppStep == 0)
        return -2;
    m_lastPP = pp;
    m_lastLevel = static_cast<float>(item.level);
    return 0;
}

int CFilter_logic::calcProgress() const
{
    int count = 0;
    for (int n = 1; n <= 15; ++n) {
        if (!(20.0 * std::pow(0.5, n) < m_step))
            ++count;
    }
    const int percent = static_cast<int>(count / 15.0 * 100.0);
    return std::clamp(percent, 0, 100);
}

void CFilter_logic::print()
{
    sort();
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        const GridItem& item = m_items[i];
        std::printf("%d {AA: %6x, BB: %6x, V: %2.6f, Vraw: %2.6f, D: %3.6f, index: %lld}\n",
                    static_cast<int>(i), item.AA, item.BB, item.V, item.Vraw, item.D,
                    static_cast<long long>(item.index));
    }
}

void CFilter_logic::setCalibRef(float value)
{
    m_calibRef = value;
}

void CFilter_logic::setCalibMode(int mode)
{
    m_calibMode = mode;
}

} // namespace tr_calib
