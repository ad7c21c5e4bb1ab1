// The search's steps against the simulated core's call log.
#include "calib_test_support.h"

#include <filter_logic.h>
#include <filter_logicNch.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tr_calib;
using calib_test::record;
using calib_test::writes;
using Item = CFilter_logic::GridItem;

namespace {

// The simulated core is global state, so it is reset before each test; the settings and the call
// log of one test would otherwise leak into the next. The fixture is built anew per test, man
// included, and man is constructed before the reset runs.
class FilterLogic : public ::testing::Test {
protected:
    void SetUp() override { tr_calib_sim::reset(); }

    std::shared_ptr<CCalibMan> man = std::make_shared<CCalibMan>();
};

// Measures every candidate with the given error values, in list order.
void measureAll(CFilter_logic& f, const std::vector<std::pair<double, double>>& values)
{
    // The returned position equals i because records match pending candidates and the earlier ones
    // are already done. Fewer values than candidates leave the rest pending. A failed ASSERT
    // leaves this helper but not the calling test.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Item item = f.items()[i];
        ASSERT_EQ(f.setCalculatedValue(record(item.AA, item.BB, values[i].first, values[i].second,
                                              static_cast<int>(item.channel))),
                  static_cast<int>(i));
    }
}

} // namespace

// The grid is a middle pair and 20 % to either side, rounded to the nearest integer: 32146 gives
// 25716.8, so 25717, and 38575.2, so 38575. AA changes every three candidates (i / 3) and BB with
// each one (i % 3). Mode 2 shares the grid of mode 0.
TEST_F(FilterLogic, InitialGridOfBothRows)
{
    struct Case {
        int mode;
        std::vector<uint32_t> aa;
        std::vector<uint32_t> bb;
    };
    const Case cases[] = {
        {1, {13520, 16900, 20280}, {156424, 195530, 234636}},
        {0, {25717, 32146, 38575}, {221138, 276422, 331706}},
        {2, {25717, 32146, 38575}, {221138, 276422, 331706}},
    };
    for (const Case& c : cases) {
        // Set before Create and init, since the grid depends on the mode.
        tr_calib_sim::setModeLV_HV(c.mode);
        auto f = CFilter_logic::Create(man);
        f->init(TR_CH_2);
        ASSERT_EQ(f->getCalibCount(), 9u);
        for (int i = 0; i < 9; ++i) {
            const Item& item = f->items()[i];
            EXPECT_EQ(item.index, i);
            EXPECT_EQ(item.AA, c.aa[i / 3]) << c.mode << " " << i;
            EXPECT_EQ(item.BB, c.bb[i % 3]) << c.mode << " " << i;
            EXPECT_EQ(item.channel, TR_CH_2);
            EXPECT_FALSE(item.done);
        }
    }
}

// setCalibParameters returns the position of the candidate it wrote and marks nothing as done.
// Only a matching record moves the search on, so a lost acquisition repeats the candidate instead
// of skipping it. TR_CH_2 appears as channel 1 in the log, which counts from 0.
TEST_F(FilterLogic, SetsCandidatesInOrderOnTheirChannel)
{
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_2);
    tr_calib_sim::clearCalls();
    EXPECT_EQ(f->setCalibParameters(), 0);
    EXPECT_EQ(tr_calib_sim::calls(), writes(1, 13520, 156424));
    // Not measured yet: the same candidate again.
    EXPECT_EQ(f->setCalibParameters(), 0);
    // The record must name channel 1 as well as the pair, or it would match nothing and the next
    // call would set candidate 0 again.
    EXPECT_EQ(f->setCalculatedValue(record(13520, 156424, 1, 1, 1)), 0);
    tr_calib_sim::clearCalls();
    EXPECT_EQ(f->setCalibParameters(), 1);
    EXPECT_EQ(tr_calib_sim::calls(), writes(1, 13520, 195530));
    // The coefficients reach the acquisitions only through both updates.
    EXPECT_EQ(tr_calib_sim::effective(1).aa, 13520u);
    EXPECT_EQ(tr_calib_sim::effective(1).bb, 195530u);
}

TEST_F(FilterLogic, MatchesRecordsToPendingCandidates)
{
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_1);
    struct Case {
        uint32_t aa;
        uint32_t bb;
        int channel;
        int expected;
    };
    // The cases share one filter and build on each other: the second fails because the first has
    // marked candidate 4 as done. Position 4 is the middle of the grid, AA row 1 and BB column 1,
    // so 3 * 1 + 1.
    const Case cases[] = {
        {16900, 195530, 0, 4},  // found
        {16900, 195530, 0, -1}, // already done
        {13520, 156424, 1, -1}, // other channel
        {13520, 156424, 9, -1}, // no channel at all: read as an int
        {13520, 156425, 0, -1}, // no such pair
        {13520, 156424, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f->setCalculatedValue(record(c.aa, c.bb, 0.5, 0.5, c.channel)), c.expected)
            << c.aa << " " << c.channel;
    // Two of the six records matched, candidates 4 and 0; the rejected ones left the count alone.
    EXPECT_EQ(f->getCalibDone(), 2u);
    EXPECT_EQ(f->items()[4].Vraw, 0.5);
    EXPECT_TRUE(f->items()[4].done);
}

// The -1 tells the driving loop that the whole list is measured and that it is time to prune and
// refine.
TEST_F(FilterLogic, AllMeasuredWritesNothing)
{
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_1);
    measureAll(*f, std::vector<std::pair<double, double>>(9, {1, 1}));
    tr_calib_sim::clearCalls();
    EXPECT_EQ(f->setCalibParameters(), -1);
    EXPECT_TRUE(tr_calib_sim::calls().empty());
}

TEST_F(FilterLogic, PrunesAThirdAndKeepsTheBest)
{
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_1);
    // The pair {1, 1} shows how the two errors are combined: a plain sum would tie it with {2, 0},
    // while a sum of squares gives 2 against 4 and puts index 8 ahead of index 7.
    measureAll(*f, {{9, 0}, {8, 0}, {7, 0}, {0, 3}, {5, 0}, {4, 0}, {3, 3}, {2, 0}, {1, 1}});
    // Each call drops a third of the list, rounded down: 9 - 3 = 6, 6 - 2 = 4, 4 - 1 = 3, 3 - 1 =
    // 2, and 2 - 0 = 2. Two candidates therefore stay for good, and the list never runs empty by
    // pruning.
    const std::size_t sizes[] = {6, 4, 3, 2, 2};
    for (std::size_t size : sizes) {
        f->removeHalfCalib();
        EXPECT_EQ(f->getCalibCount(), size);
    }
    EXPECT_EQ(f->best().AA, 20280u);
    EXPECT_EQ(f->best().BB, 234636u); // measure 2
    EXPECT_EQ(f->items()[1].index, 7);

    // Without init there are no candidates, and pruning has to cope with the empty list.
    auto empty = CFilter_logic::Create(man);
    empty->removeHalfCalib();
    EXPECT_EQ(empty->getCalibCount(), 0u);
}

// NaN compares false with everything, which breaks the ordering a sort needs unless such measures
// get a place of their own. One NaN among the two errors is enough: {0, nan} must not win by its
// 0.
TEST_F(FilterLogic, NanMeasuresSortLast)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_1);
    measureAll(*f, {{nan, 0}, {3, 0}, {0, nan}, {nan, nan}, {2, 0}, {nan, 1}, {4, 0}, {nan, 0}, {5, 0}});
    f->removeHalfCalib();
    ASSERT_EQ(f->getCalibCount(), 6u);
    EXPECT_EQ(f->best().Vraw, 2);
    // The four finite measures come first in rising order. Two of the five NaN candidates fill the
    // remaining places in list order, 0 and 2; 3, 5 and 7 are pruned.
    const int64_t order[] = {4, 1, 6, 8, 0, 2};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(f->items()[i].index, order[i]) << i;
}

TEST_F(FilterLogic, EqualMeasuresKeepOrderMeasuredFirst)
{
    // Unmeasured candidates (measure 0 here) tie with measured zeros.
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_1);
    // Measured out of order on purpose: the result 2, 5, 7 follows the position in the list, not
    // the time of measuring.
    for (int i : {5, 7, 2}) {
        const Item item = f->items()[i];
        f->setCalculatedValue(record(item.AA, item.BB, 0, 0));
    }
    f->sort();
    const int64_t order[] = {2, 5, 7, 0, 1, 3, 4, 6, 8};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(f->items()[i].index, order[i]) << i;
}

TEST_F(FilterLogic, SplitsByFactorsOfTheStep)
{
    // Children take over the parent's index, which marks their lineage, and its Vraw, but not its
    // done flag: they have to be measured themselves. At 10 % the factors are 0.9, 1 and 1.1, so
    // 16900 gives 15210, 16900 and 18590.
    Item item;
    item.index = 4;
    item.AA = 16900;
    item.BB = 195530;
    item.Vraw = 3;
    item.done = true;
    std::vector<Item> children = CFilter_logic::Split(item, 10.0);
    ASSERT_EQ(children.size(), 9u);
    const uint32_t aa[] = {15210, 16900, 18590};
    const uint32_t bb[] = {175977, 195530, 215083};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(children[i].AA, aa[i / 3]);
        EXPECT_EQ(children[i].BB, bb[i % 3]);
        EXPECT_EQ(children[i].index, 4);
        EXPECT_EQ(children[i].Vraw, 3);
        EXPECT_FALSE(children[i].done);
    }
    // 20 / 2^14 %: AA 16899, 16900 and BB 195527, 195530, 195532.
    children = CFilter_logic::Split(item, 20.0 / 16384);
    // Products are truncated, not rounded. AA * (1 + step) is about 16900.2 and falls back onto
    // the centre's 16900, which leaves two AA values; BB moves by about 2.4 and keeps three. Two
    // times three makes 6.
    ASSERT_EQ(children.size(), 6u);
    EXPECT_EQ(children.front().AA, 16899u);
    EXPECT_EQ(children.front().BB, 195527u);
    EXPECT_EQ(children.back().AA, 16900u);
    EXPECT_EQ(children.back().BB, 195532u);
    // Far below one unit: every factor truncates to AA - 1 or AA (and BB),
    // and the repeats are dropped.
    EXPECT_EQ(CFilter_logic::Split(item, 20.0 / 32768 / 64).size(), 4u);
    EXPECT_TRUE(CFilter_logic::Split(item, 0.0).empty());
}

TEST_F(FilterLogic, RefinesFourteenTimesThenEnds)
{
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_1);
    EXPECT_EQ(f->calcProgress(), 0);
    // Progress is the number of refinements out of 15, in percent and truncated: 1 * 100 / 15 = 6,
    // 2 * 100 / 15 = 13, up to 14 * 100 / 15 = 93. The fifteenth call refines nothing and reports
    // 100.
    const int progress[] = {6, 13, 20, 26, 33, 40, 46, 53, 60, 66, 73, 80, 86, 93};
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(f->nextSetupCalibParameters(), 0) << i;
        EXPECT_EQ(f->calcProgress(), progress[i]) << i;
    }
    EXPECT_EQ(f->nextSetupCalibParameters(), -1);
    EXPECT_EQ(f->calcProgress(), 100);
    const std::size_t count = f->getCalibCount();
    // Once ended, the search stays ended: a further call neither refines nor changes the list.
    EXPECT_EQ(f->nextSetupCalibParameters(), -1);
    EXPECT_EQ(f->getCalibCount(), count);
}

TEST_F(FilterLogic, RefinesEachLineageFromItsBest)
{
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_1);
    // Errors fall with the position, so the last candidate is the best and pruning leaves the
    // lineages in reverse order. Six survivors with nine children each make 54.
    measureAll(*f, {{9, 0}, {8, 0}, {7, 0}, {6, 0}, {5, 0}, {4, 0}, {3, 0}, {2, 0}, {1, 0}});
    f->removeHalfCalib(); // lineages 8, 7, 6, 5, 4, 3 in this order
    ASSERT_EQ(f->nextSetupCalibParameters(), 0);
    ASSERT_EQ(f->getCalibCount(), 54u);
    const int64_t lineages[] = {8, 7, 6, 5, 4, 3};
    for (int i = 0; i < 54; ++i)
        EXPECT_EQ(f->items()[i].index, lineages[i / 9]) << i;
    // Lineage 8 is (20280, 234636): its centre child is itself.
    EXPECT_EQ(f->items()[4].AA, 20280u);
    EXPECT_EQ(f->items()[4].BB, 234636u);
    // The first child takes the low factor of the first refinement, 10 %: 20280 * 0.9 = 18252.
    EXPECT_EQ(f->items()[0].AA, 18252u);
}

TEST_F(FilterLogic, PrintsEachCandidate)
{
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_1);
    measureAll(*f, {{0.5, 0.25}});
    testing::internal::CaptureStdout();
    f->print();
    const std::string out = testing::internal::GetCapturedStdout();
    // AA and BB are printed in hexadecimal: 34d0 is 13520 and 2fbca is 195530. The list comes out
    // sorted, and unmeasured candidates count as measure 0, so index 1 leads and the one measured
    // candidate, index 0, ends up at position 8.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "0 {AA:   34d0, BB:  2fbca, V: 0.000000, Vraw: 0.000000, D: 0.000000, index: 1}\n");
    EXPECT_NE(out.find("8 {AA:   34d0, BB:  26308, V: 0.750000, Vraw: 0.500000, D: 0.250000, index: 0}\n"),
              std::string::npos);
}

// Pruning is what fills in the best candidate. Asked for earlier, setGoodCalibParameter writes
// zeros, so a caller must prune first. The marked values on channel 0 would show a write that went
// to the wrong channel.
TEST_F(FilterLogic, BestBelongsToTheFilterBeforePruning)
{
    tr_calib_sim::setEffective(0, {111, 222, 333, 444});
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_2);
    tr_calib_sim::clearCalls();
    f->setGoodCalibParameter();
    EXPECT_EQ(tr_calib_sim::calls(), writes(1, 0, 0));
    EXPECT_EQ(tr_calib_sim::effective(0).aa, 111u);
}

TEST_F(FilterLogic, FilterBelongsToItsChannelFromCreation)
{
    auto f = CFilter_logic::Create(man, TR_CH_3);
    tr_calib_sim::clearCalls();
    f->setGoodCalibParameter();
    EXPECT_EQ(tr_calib_sim::calls(), writes(2, 0, 0));
    // Created without a channel: channel 1 until init.
    auto lone = CFilter_logic::Create(man);
    tr_calib_sim::clearCalls();
    lone->setGoodCalibParameter();
    EXPECT_EQ(tr_calib_sim::calls(), writes(0, 0, 0));
}

TEST_F(FilterLogic, ChannelOutsideTheInputsSetsNothing)
{
    for (int ch : {4, 9, -1}) {
        SCOPED_TRACE(ch);
        // Covers two ways to a bad channel: f gets it through init after a good one and must drop
        // its old grid, while created gets it from Create and never sees init.
        auto f = CFilter_logic::Create(man);
        f->init(TR_CH_1);
        f->init(calib_test::channel(ch)); // channel 1's grid goes
        auto created = CFilter_logic::Create(man, calib_test::channel(ch));
        tr_calib_sim::clearCalls();
        EXPECT_EQ(f->getCalibCount(), 0u);
        EXPECT_EQ(f->setCalibParameters(), -1);
        EXPECT_EQ(f->setCalculatedValue(record(13520, 156424, 1, 1, ch)), -1);
        f->removeHalfCalib();
        f->setGoodCalibParameter();
        created->setGoodCalibParameter();
        EXPECT_TRUE(tr_calib_sim::calls().empty());
    }
}

namespace {

// The target is 1.0 in each case. last is the level of the first record, level that of the second,
// and only the second can cause a write.
struct PPCase {
    const char* what;
    double last;
    double level;
    uint32_t pp;
    int result;
    uint32_t newPP; // 0: nothing written
    uint32_t newKK;
};

} // namespace

TEST_F(FilterLogic, PPStepDirections)
{
    // The step starts at 4096 and halves at a crossing, hence 104096 without one and 102048 with
    // one. A level exactly on the target doesn't count as a crossing when it arrives, but leaving
    // it does, in either direction.
    const PPCase cases[] = {
        {"below, was below", 0.5, 0.8, 100000, 0, 104096, 1000},
        {"above, was above", 1.2, 1.5, 100000, 0, 95904, 1000},
        {"crossing upwards", 0.5, 1.5, 100000, 0, 102048, 1000},
        {"crossing downwards", 1.5, 0.5, 100000, 0, 97952, 1000},
        {"on the target", 0.5, 1.0, 100000, 0, 104096, 1000},
        {"above, was on the target", 1.0, 1.5, 100000, 0, 102048, 1000},
        {"below, was on the target", 1.0, 0.5, 100000, 0, 97952, 1000},
        {"below 0: KK instead", 1.5, 1.5, 1000, 0, 1000, 950},
        {"out of range", 0.5, 0.5, 325000, -1, 0, 0},
        {"last value in range", 0.5, 0.5, 323583, 0, 327679, 1000},
        {"first value out of range", 0.5, 0.5, 323584, -1, 0, 0},
        {"beyond 32 bits", 0.5, 0.5, 0xFFFFFFFF, -1, 0, 0},
    };
    // A new filter for each case, because the last level and the step size live in the filter and
    // would carry over.
    for (const PPCase& c : cases) {
        auto f = CFilter_logic::Create(man);
        f->init(TR_CH_2);
        // AA and BB come from the record, not from the grid: a PP step writes all four
        // coefficients, these two unchanged.
        COscilloscope::DataPassAutoFilter r = record(17000, 200000, 0, 0, 1);
        r.PP = c.pp;
        r.KK = 1000;
        r.level = c.last;
        tr_calib_sim::clearCalls();
        // The first record only gives the level to compare with. It returns 0 like a successful
        // step, so the empty log is what tells them apart.
        EXPECT_EQ(f->calibPP(r, 1.0f), 0) << c.what;
        EXPECT_TRUE(tr_calib_sim::calls().empty()) << c.what;
        r.level = c.level;
        EXPECT_EQ(f->calibPP(r, 1.0f), c.result) << c.what;
        std::vector<std::string> expected;
        // The highest PP accepted is 327679: 323583 + 4096 just reaches it, one more is refused
        // without a write. 0xFFFFFFFF + 4096 would wrap to 4095 in 32 bits and look valid, so the
        // sum needs a wider type.
        if (c.newPP) {
            expected = {"setCalibValue(1,4,17000)",
                        "setCalibValue(1,5,200000)",
                        "setCalibValue(1,6," + std::to_string(c.newPP) + ")",
                        "setCalibValue(1,7," + std::to_string(c.newKK) + ")",
                        "updateCalib(1)",
                        "updateAcqFilter(1)"};
        }
        EXPECT_EQ(tr_calib_sim::calls(), expected) << c.what;
    }
}

// Ignored records return 0 too, so a driver simply acquires again. The proof is in the log: it
// stays empty until a valid record with the remembered PP arrives on a real channel, then shows
// one step of six calls, four values and two updates.
TEST_F(FilterLogic, PPIgnoresOtherRecords)
{
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_1);
    COscilloscope::DataPassAutoFilter r = record(17000, 200000, 0, 0, 0);
    r.PP = 5000;
    r.level = 0.5;
    r.valid = false;
    tr_calib_sim::clearCalls();
    EXPECT_EQ(f->calibPP(r, 1.0f), 0); // not measured: lastLevel stays unset
    r.valid = true;
    EXPECT_EQ(f->calibPP(r, 1.0f), 0); // the first measurement
    r.PP = 6000;
    EXPECT_EQ(f->calibPP(r, 1.0f), 0); // another setting's record
    r.PP = 5000;
    const COscilloscope::DataPassAutoFilter stray = record(17000, 200000, 0, 0, 9);
    EXPECT_EQ(f->calibPP(stray, 1.0f), 0); // no channel to write to
    EXPECT_TRUE(tr_calib_sim::calls().empty());
    EXPECT_EQ(f->calibPP(r, 1.0f), 0);
    EXPECT_EQ(tr_calib_sim::calls().size(), 6u);
}

// Each crossing halves the step: 4096 is 1 after twelve halvings and 0 after the thirteenth, which
// ends the search with -2. The opening call isn't counted, as it only stores the first level.
TEST_F(FilterLogic, PPEndsAfterThirteenCrossings)
{
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_1);
    COscilloscope::DataPassAutoFilter r = record(17000, 200000, 0, 0, 0);
    r.PP = 100000;
    r.KK = 1000;
    r.level = 0.5;
    ASSERT_EQ(f->calibPP(r, 1.0f), 0);
    int calls = 0;
    int result = 0;
    while (result == 0 && calls < 100) {
        r.level = r.level < 1.0 ? 1.5 : 0.5; // crosses every time
        result = f->calibPP(r, 1.0f);
        // The next record has to carry the PP just written; with the old one it would be ignored
        // as another setting's record.
        r.PP = tr_calib_sim::pending(0).pp;
        ++calls;
    }
    EXPECT_EQ(result, -2);
    EXPECT_EQ(calls, 13);
    tr_calib_sim::clearCalls();
    EXPECT_EQ(f->calibPP(r, 1.0f), -2);
    EXPECT_TRUE(tr_calib_sim::calls().empty());
}

TEST_F(FilterLogic, PPSearchWithALevelThatNeverDropsEnds)
{
    // PP stays at 0 and KK falls to 0: the level never drops below the target.
    auto f = CFilter_logic::Create(man);
    f->init(TR_CH_1);
    COscilloscope::DataPassAutoFilter r = record(17000, 200000, 0, 0, 0);
    r.PP = 0;
    r.KK = 100;
    r.level = 2.0;
    int result = f->calibPP(r, 1.0f);
    int calls = 0;
    // The bound lies well above the limit under test, so a missing limit fails the check instead
    // of hanging the test.
    while (result == 0 && calls < 10 * CFilter_logic::MAX_PP_STEPS) {
        result = f->calibPP(r, 1.0f);
        r.KK = tr_calib_sim::pending(0).kk;
        ++calls;
    }
    EXPECT_EQ(result, -1);
    // MAX_PP_STEPS calls each make a step, and the one after them gives up with -1. KK has long
    // reached 0 by then, so the step limit is what ends this search.
    EXPECT_EQ(calls, CFilter_logic::MAX_PP_STEPS + 1);
    EXPECT_EQ(r.KK, 0u);
}

class FilterLogicNch : public FilterLogic {};

TEST_F(FilterLogicNch, ChannelCountIsCapped)
{
    // The reported count is held between 0 and 4. c.second is also the first index past the last
    // filter, for which filter() must return null.
    const std::pair<int, int> cases[] = {{2, 2}, {4, 4}, {9, 4}, {0, 0}, {-3, 0}};
    for (const auto& c : cases) {
        tr_calib_sim::setChannels(c.first);
        auto n = CFilter_logicNch::Create(man);
        n->init();
        EXPECT_EQ(n->channels(), c.second);
        EXPECT_EQ(n->getCalibCount(), c.second ? 9u : 0u);
        EXPECT_EQ(n->filter(c.second), nullptr);
    }
}

TEST_F(FilterLogicNch, EveryChannelIsCalledAndCombined)
{
    tr_calib_sim::setChannels(2);
    auto n = CFilter_logicNch::Create(man);
    n->init();
    measureAll(*n->filter(0), std::vector<std::pair<double, double>>(9, {1, 1}));
    tr_calib_sim::clearCalls();
    // Channel 0 is done ("any"), channel 1 still sets its candidate.
    EXPECT_EQ(n->setCalibParameters(), -1);
    EXPECT_EQ(tr_calib_sim::calls(), writes(1, 13520, 156424));
    EXPECT_EQ(n->getCalibDone(), 9u);
    // Counts aren't added up over the channels: two grids of nine still give 9.
    EXPECT_EQ(n->getCalibCount(), 9u);

    // Records go to their channel's search, only when valid.
    COscilloscope::DataPassAutoFilterSync records;
    records.ch[1] = record(13520, 156424, 1, 1, 1);
    records.ch[1].valid = false;
    n->setCalculatedValue(records);
    EXPECT_EQ(n->filter(1)->getCalibDone(), 0u);
    records.ch[1].valid = true;
    n->setCalculatedValue(records);
    EXPECT_EQ(n->filter(1)->getCalibDone(), 1u);

    // Progress is the slowest channel's; the end needs every channel.
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(n->filter(0)->nextSetupCalibParameters(), 0);
    EXPECT_EQ(n->calcProgress(), 0);
    // For channel 0 this is the fifteenth call, its end; for channel 1 it is the first refinement,
    // so progress becomes 1 * 100 / 15 = 6. Thirteen more bring channel 1 to 14, and the next call
    // ends it too.
    EXPECT_EQ(n->nextSetupCalibParameters(), 0); // channel 0 ends, channel 1 not
    EXPECT_EQ(n->calcProgress(), 6);
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(n->nextSetupCalibParameters(), 0);
    EXPECT_EQ(n->nextSetupCalibParameters(), -1);
    EXPECT_EQ(n->calcProgress(), 100);
}

TEST_F(FilterLogicNch, ChannelArgumentsAreChecked)
{
    tr_calib_sim::setChannels(2);
    auto n = CFilter_logicNch::Create(man);
    n->init();
    COscilloscope::DataPassAutoFilterSync records;
    for (int ch = 0; ch < 4; ++ch) {
        // Channels 2 and 3 get good records as well, so refusing them below must come from the
        // channel count of 2 and not from the data.
        records.ch[ch] = record(17000, 200000, 0, 0, ch);
        records.ch[ch].level = 0.5;
    }
    tr_calib_sim::clearCalls();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double level : {0.0, -0.5, nan}) {
        records.ch[1].level = level;
        EXPECT_EQ(n->calibPPCh(TR_CH_2, records, 1.0f), -1) << level;
    }
    for (int ch : {2, 3, 9, -1}) {
        EXPECT_EQ(n->calibPPCh(calib_test::channel(ch), records, 1.0f), -1) << ch;
        n->setGoodCalibParameterCh(calib_test::channel(ch));
    }
    EXPECT_TRUE(tr_calib_sim::calls().empty());
    // The NaN level left on channel 1 doesn't disturb channel 0: only the record of the requested
    // channel is checked.
    EXPECT_EQ(n->calibPPCh(TR_CH_1, records, 1.0f), 0);

    // Before any pruning a channel's empty best stays on that channel.
    n->setGoodCalibParameterCh(TR_CH_2);
    EXPECT_EQ(tr_calib_sim::calls(), writes(1, 0, 0));
}

TEST_F(FilterLogicNch, EachFilterBelongsToItsChannelBeforeInit)
{
    tr_calib_sim::setChannels(2);
    tr_calib_sim::setEffective(0, {111, 222, 333, 444});
    auto n = CFilter_logicNch::Create(man);
    tr_calib_sim::clearCalls();
    n->setGoodCalibParameterCh(TR_CH_2);
    EXPECT_EQ(tr_calib_sim::calls(), writes(1, 0, 0));
    EXPECT_EQ(tr_calib_sim::effective(0).aa, 111u);
}

TEST_F(FilterLogicNch, AnyNonZeroValidByteIsSet)
{
    tr_calib_sim::setChannels(2);
    auto n = CFilter_logicNch::Create(man);
    n->init();
    COscilloscope::DataPassAutoFilterSync records;
    records.ch[0] = record(13520, 156424, 1, 1, 0);
    records.ch[1] = record(13520, 156424, 1, 1, 1);
    // A bool holding the byte 2 isn't a valid C++ value, so the flag has to be judged by its raw
    // byte: 2 counts as set, 0 as not set.
    calib_test::setValidByte(records.ch[0], 2);
    calib_test::setValidByte(records.ch[1], 0);
    n->setCalculatedValue(records);
    EXPECT_EQ(n->filter(0)->getCalibDone(), 1u);
    EXPECT_EQ(n->filter(1)->getCalibDone(), 0u);

    // The PP search takes the same byte as a measurement.
    records.ch[0].PP = 5000;
    // Must be above 0, or calibPPCh would refuse the record with -1 before looking for a step.
    records.ch[0].level = 0.5;
    tr_calib_sim::clearCalls();
    EXPECT_EQ(n->calibPPCh(TR_CH_1, records, 1.0f), 0); // the first measurement
    EXPECT_EQ(n->calibPPCh(TR_CH_1, records, 1.0f), 0);
    EXPECT_EQ(tr_calib_sim::calls().size(), 6u);
}

TEST_F(FilterLogicNch, PrintsEachChannel)
{
    tr_calib_sim::setChannels(2);
    auto n = CFilter_logicNch::Create(man);
    n->init();
    testing::internal::CaptureStdout();
    n->print();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("CH1\n0 {AA:   34d0"), 0u);
    EXPECT_NE(out.find("}\nCH2\n0 {AA:   34d0"), std::string::npos);
}
