// Whole searches against the simulated core, whose optimum is known: AA and
// BB end within 2 of it from anywhere in the first grid's range, PP within 1.
#include "calib_test_support.h"

#include <filter_logic.h>
#include <filter_logicNch.h>
#include <tr_hw_calib.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tr_calib;

namespace {

constexpr int kSafety = 100000; // acquisitions; a search that hangs fails

// Drives the whole AA and BB search: set a candidate, acquire, hand the record back, and once the
// list is measured, prune and refine. Pruning has to come before refining, since it picks the
// survivors to split, and it also runs after the last refinement, so the final best includes that
// grid. Returns the number of acquisitions.
int runAABB(CFilter_logic& f, int channel)
{
    int acquisitions = 0;
    while (acquisitions < kSafety) {
        if (f.setCalibParameters() == -1) {
            f.removeHalfCalib();
            if (f.nextSetupCalibParameters() == -1)
                break;
            continue;
        }
        // The acquisition runs with the coefficients just set and carries them in its record,
        // which is how the candidate is found again.
        f.setCalculatedValue(tr_calib_sim::acquire(channel));
        ++acquisitions;
    }
    f.setGoodCalibParameter();
    return acquisitions;
}

// Each acquisition sees the PP written by the step before. Returns -2 when the search has
// converged and -1 when it gave up; 0 means that kSafety ran out.
int runPP(CFilter_logic& f, int channel, float target)
{
    for (int i = 0; i < kSafety; ++i) {
        const int result = f.calibPP(tr_calib_sim::acquire(channel), target);
        if (result != 0)
            return result;
    }
    return 0;
}

struct Optimum {
    int mode;
    tr_calib_sim::Truth truth;
};

class FilterSearch : public ::testing::TestWithParam<Optimum> {
protected:
    void SetUp() override { tr_calib_sim::reset(); }
};

} // namespace

TEST_P(FilterSearch, FindsTheOptimumThenPPThenReportsIt)
{
    const Optimum o = GetParam();
    tr_calib_sim::setModeLV_HV(o.mode);
    tr_calib_sim::setTruth(1, o.truth);
    auto f = CFilter_logic::Create(std::make_shared<CCalibMan>());
    // The search runs on channel 1 so that the untouched channel 0 can show stray accesses at the
    // end.
    f->init(TR_CH_2);
    const int acquisitions = runAABB(*f, 1);
    const channel_filter_t found = tr_calib_sim::effective(1);
    // The coefficients are unsigned: without the casts a result just below the optimum would wrap
    // to a huge difference.
    EXPECT_LE(std::abs(static_cast<int>(found.aa) - static_cast<int>(o.truth.A)), 2) << found.aa;
    EXPECT_LE(std::abs(static_cast<int>(found.bb) - static_cast<int>(o.truth.B)), 2) << found.bb;
    EXPECT_EQ(f->calcProgress(), 100);
    EXPECT_GT(acquisitions, 100);

    // PP comes second because its steps write AA and BB back from the record, so the values found
    // above must already be in force.
    EXPECT_EQ(runPP(*f, 1, o.truth.target), -2);
    channel_filter_t reported{};
    ASSERT_EQ(tr_CalibGetFastADCFilter(TR_CALIB_CH2, &reported), 0);
    EXPECT_LE(std::abs(static_cast<int>(reported.pp) - static_cast<int>(o.truth.P)), 1) << reported.pp;
    EXPECT_EQ(reported.kk, tr_calib_sim::effective(1).kk);
    EXPECT_EQ(reported.kk, 0xd9999au); // no KK step
    EXPECT_EQ(reported.aa, found.aa);
    EXPECT_EQ(reported.bb, found.bb);
    // Channel 1 was never touched.
    EXPECT_EQ(tr_calib_sim::acquisitions(0), 0);
}

// Several optima sit close to the corners of the first grid: 13523 and 156431 near its low end,
// 20279 and 234633 near its high end. PP 6144 and 321535 both lie 6144 inside the range 0 to
// 327679, one full step of 4096 plus one half step.
INSTANTIATE_TEST_SUITE_P(Optima, FilterSearch,
                         ::testing::Values(Optimum{1, {17013, 201377, 100003, 0xd9999a, 0.9f}},
                                           Optimum{1, {13523, 156431, 6144, 0xd9999a, 0.9f}},
                                           Optimum{1, {20279, 234633, 321535, 0xd9999a, 0.5f}},
                                           Optimum{0, {30001, 300007, 250001, 0xd9999a, 0.9f}},
                                           Optimum{2, {25720, 221141, 163839, 0xd9999a, 1.2f}},
                                           Optimum{2, {38573, 331701, 7777, 0xd9999a, 0.9f}}));

TEST(FilterSearchNch, FourChannelsWithDifferentOptima)
{
    tr_calib_sim::reset();
    tr_calib_sim::setChannels(4);
    tr_calib_sim::setModeLV_HV(1);
    const tr_calib_sim::Truth truths[] = {
        {13600, 160001, 9000, 0xd9999a, 0.9f},
        {16901, 195531, 200000, 0xd9999a, 0.9f},
        {19999, 230002, 300001, 0xd9999a, 0.7f},
        {15123, 210987, 123457, 0xd9999a, 0.9f},
    };
    for (int ch = 0; ch < 4; ++ch)
        tr_calib_sim::setTruth(ch, truths[ch]);

    auto n = CFilter_logicNch::Create(std::make_shared<CCalibMan>());
    n->init();
    int rounds = 0;
    for (; rounds < kSafety; ++rounds) {
        // All channels share the rounds: one call sets a candidate on each, and one acquisition
        // serves them all.
        if (n->setCalibParameters() == -1) {
            n->removeHalfCalib();
            if (n->nextSetupCalibParameters() == -1)
                break;
            continue;
        }
        n->setCalculatedValue(tr_calib_sim::acquireAll());
    }
    // Reaching kSafety means the loop never got to its break, and the checks below would judge an
    // unfinished search.
    ASSERT_LT(rounds, kSafety);
    EXPECT_EQ(n->calcProgress(), 100);
    for (int ch = 0; ch < 4; ++ch) {
        n->setGoodCalibParameterCh(calib_test::channel(ch));
        const channel_filter_t found = tr_calib_sim::effective(ch);
        EXPECT_LE(std::abs(static_cast<int>(found.aa) - static_cast<int>(truths[ch].A)), 2)
            << ch << " " << found.aa;
        EXPECT_LE(std::abs(static_cast<int>(found.bb) - static_cast<int>(truths[ch].B)), 2)
            << ch << " " << found.bb;
    }
    // The PP searches run one channel after another; each round acquires all channels, and
    // calibPPCh takes the record of its own.
    for (int ch = 0; ch < 4; ++ch) {
        int result = 0;
        for (int i = 0; i < kSafety && result == 0; ++i)
            result = n->calibPPCh(calib_test::channel(ch), tr_calib_sim::acquireAll(), truths[ch].target);
        EXPECT_EQ(result, -2) << ch;
        channel_filter_t reported{};
        ASSERT_EQ(tr_CalibGetFastADCFilter(static_cast<tr_channel_calib_t>(ch), &reported), 0);
        EXPECT_LE(std::abs(static_cast<int>(reported.pp) - static_cast<int>(truths[ch].P)), 1) << ch;
    }
}

// What the searches above rely on in the simulated core.
TEST(CalibSim, MeasuresEachCoefficientApart)
{
    tr_calib_sim::reset();
    const tr_calib_sim::Truth t = {17013, 201377, 100003, 0xd9999a, 0.9f};
    tr_calib_sim::setTruth(0, t);
    // Puts the coefficients in force directly, past the set and update calls, so this test depends
    // on the measuring alone.
    auto measure = [&](uint32_t aa, uint32_t bb, uint32_t pp) {
        tr_calib_sim::setEffective(0, {aa, bb, pp, t.K});
        return tr_calib_sim::acquire(0);
    };
    const COscilloscope::DataPassAutoFilter exact = measure(t.A, t.B, t.P);
    EXPECT_EQ(exact.Vraw, 0);
    EXPECT_EQ(exact.D, 0);
    EXPECT_EQ(exact.level, static_cast<double>(t.target));
    // On both sides of the optimum each unit must raise its own error and leave the other at 0; a
    // flat stretch would let the search settle beside it. A negative sign * step wraps as
    // unsigned, but the sum wraps back: 17013 - 3 gives 17010.
    for (int sign : {-1, 1}) {
        double vraw = 0, d = 0;
        for (int step = 1; step <= 5; ++step) {
            const COscilloscope::DataPassAutoFilter a = measure(t.A + sign * step, t.B, t.P);
            EXPECT_GT(a.Vraw, vraw) << sign * step;
            EXPECT_EQ(a.D, 0);
            vraw = a.Vraw;
            const COscilloscope::DataPassAutoFilter b = measure(t.A, t.B + sign * step, t.P);
            EXPECT_GT(b.D, d) << sign * step;
            EXPECT_EQ(b.Vraw, 0);
            d = b.D;
        }
    }
    double level = 0;
    // The level must rise with each single PP, here from 100000 to 100006, or the PP search
    // couldn't close in on the target to within 1.
    for (uint32_t pp = t.P - 3; pp <= t.P + 3; ++pp) {
        const double l = measure(t.A, t.B, pp).level;
        EXPECT_GT(l, level) << pp;
        level = l;
    }
}

TEST(CalibSim, OnlyBothUpdatesPutCoefficientsInForce)
{
    tr_calib_sim::reset();
    CCalibMan man;
    const channel_filter_t before = tr_calib_sim::effective(0);
    man.setCalibValue(TR_CH_1, CCalibMan::F_AA, 17000);
    man.updateAcqFilter(TR_CH_1); // without updateCalib
    EXPECT_EQ(tr_calib_sim::acquire(0).AA, before.aa);
    // Order matters too: updateAcqFilter has already run, but before this call, so the new value
    // isn't in force until it runs once more.
    man.updateCalib(TR_CH_1); // without updateAcqFilter
    EXPECT_EQ(tr_calib_sim::acquire(0).AA, before.aa);
    man.updateAcqFilter(TR_CH_1);
    EXPECT_EQ(tr_calib_sim::acquire(0).AA, 17000u);
}
