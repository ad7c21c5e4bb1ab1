// What needs no device: error texts, shunt values and their warnings, the
// shunt arguments refused before any I2C, and the lcrApp_* table through
// the simulated core's log.
#include "source_line.h"

#include <lcrApp.h>
#include <lcr_hw.h>
#include <tr_lcr_sim.h>
#include <tr_testing/stderr_capture.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

// Codes 0 to 7 have their own texts. Anything else, negative or beyond 7, shares "Undefined
// error", which is a different text from code 6, "LCR undefined error". INT_MIN and INT_MAX would
// expose a lookup that indexes a table without checking both ends.
TEST(LcrErrorText, EveryCodeAndAnyOther)
{
    const std::vector<std::pair<int, std::string>> table = {
        {0, "OK"},
        {1, "Can't open i2c device"},
        {2, "LCR extension not connected"},
        {3, "LCR undefined hardware error"},
        {4, "LCR extension detection error"},
        {5, "Invalid value"},
        {6, "LCR undefined error"},
        {7, "Api is not running"},
        {8, "Undefined error"},
        {42, "Undefined error"},
        {-1, "Undefined error"},
        {INT_MIN, "Undefined error"},
        {INT_MAX, "Undefined error"},
    };
    for (const auto& [code, text] : table)
        EXPECT_EQ(lcrApp_LcrGetError(static_cast<lcr_error>(code)), text) << code;
}

// Builds the complete stderr line that getShuntValue is expected to write, newline included; for 6
// it ends in "Value for shunt 6 not defined". The signature is spelled out by hand, so a change to
// the method's return type, parameter or const has to be repeated here.
std::string shuntWarning(int shunt)
{
    const std::string signature = "double CLCRHardware::getShuntValue(lcr_shunt) const";
    // Looked up at run time, so code may move within lcr_hw.cpp without breaking the tests. The
    // lookup throws if the method or the text is gone, and the text has to stay on the line that
    // the diagnostic reports.
    const int line = lcr_test::sourceLine(LCR_HW_SOURCE, "CLCRHardware::getShuntValue", "Value for shunt");
    return "[W] {lcr_hw.cpp:" + signature + "}(" + std::to_string(line) + ") Value for shunt " +
           std::to_string(shunt) + " not defined\n";
}

TEST(LcrShuntValues, TableEndsAtOnePointThreeMegohm)
{
    // The first five values are decades, 10 to 100000, but the last is 1300000, so the value
    // cannot be computed as a power of ten from the index.
    const double ohms[] = {10, 100, 1000, 10000, 100000, 1300000};
    CLCRHardware hw;
    tr_testing::StderrCapture capture;
    for (int s = 0; s < 6; s++) {
        EXPECT_EQ(G_SHUNT_TABLE[s], ohms[s]);
        EXPECT_EQ(hw.getShuntValue(static_cast<lcr_shunt>(s)), ohms[s]);
        // The second argument, 123, must leave no trace: a defined shunt gives its table value.
        EXPECT_EQ(hw.calibShunt(static_cast<lcr_shunt>(s), 123.0f), ohms[s]);
    }
    EXPECT_EQ(capture.stop(), "");
}

TEST(LcrShuntValues, UndefinedShuntWarnsAndGivesOne)
{
    CLCRHardware hw;
    // 6 is the first index past the table; the others are negative or far out.
    for (int s : {6, -1, -2, 16, INT_MAX, INT_MIN}) {
        // A fresh capture for each value, so the comparison below demands exactly one warning per
        // call.
        tr_testing::StderrCapture capture;
        EXPECT_EQ(hw.getShuntValue(static_cast<lcr_shunt>(s)), 1.0) << s;
        EXPECT_EQ(capture.stop(), shuntWarning(s));
    }
    tr_testing::StderrCapture capture;
    EXPECT_EQ(hw.calibShunt(LCR_SHUNT_NONE, 5.0f), 1.0); // no shunt: no word
    EXPECT_EQ(capture.stop(), "");
    // The expected line names getShuntValue although calibShunt is called: for an undefined shunt,
    // calibShunt must obtain its 1.0 there, warning included, while LCR_SHUNT_NONE stays silent.
    tr_testing::StderrCapture capture6;
    EXPECT_EQ(hw.calibShunt(static_cast<lcr_shunt>(6), 5.0f), 1.0);
    EXPECT_EQ(capture6.stop(), shuntWarning(6));
}

TEST(LcrShuntArgument, NoneAndOutOfRangeAreRefusedSilently)
{
    CLCRHardware hw;
    tr_testing::StderrCapture capture;
    // No shunt and a bad shunt are told apart: LCR_SHUNT_NONE is a hardware error, other values
    // outside 0 to 5 are invalid values.
    EXPECT_EQ(hw.setI2CShunt(LCR_SHUNT_NONE), LCR_ERR_HARDWARE);
    // 15/16 and 31/32 lie on both sides of the points where a bit such as 1 << s leaves a 16-bit
    // or 32-bit mask, so a range check placed after such a shift would show up here.
    for (int s : {6, 15, 16, 31, 32, -2, INT_MIN, INT_MAX})
        EXPECT_EQ(hw.setI2CShunt(static_cast<lcr_shunt>(s)), LCR_ERR_INVALID_VALUE) << s;
    EXPECT_EQ(capture.stop(), "");
    // A refused value must not be remembered: the object still reports the state it was created
    // with.
    EXPECT_EQ(hw.getShunt(), LCR_SHUNT_NONE);
}

// ---- lcrApp_* through the simulated core ----------------------------------

struct Forward {
    std::function<int()> call; // the facade call
    std::string logged;        // what the core saw
};

// Pairs facade calls with the log entry the simulated core should make. Booleans and enums are
// logged as numbers, pointers just as "ptr" or "null". Shunt 9 and the null amplitude pointer are
// deliberately unusable: the facade has to pass them on without judging them. A new forwarding
// function needs a row here to be covered by the two loops below.
std::vector<Forward> forwards()
{
    // Static because the lambdas run after this function has returned: the addresses they pass
    // must still be valid then, and static locals need no capture.
    static float f;
    static bool b;
    static int i;
    static lcr_shunt shunt;
    static calibration calib;
    static lcr_shunt_mode mode;
    static data_e data;
    return {
        {[] { return lcrApp_LcrRelease(); }, "lcr_Release()"},
        {[] { return lcrApp_LcrReset(); }, "lcr_Reset()"},
        {[] { return lcrApp_LcrRun(); }, "lcr_Run()"},
        {[] { return lcrApp_LcrStop(); }, "lcr_Stop()"},
        {[] { return lcrApp_LcrSetPause(true); }, "lcr_SetPause(1)"},
        {[] { return lcrApp_GenRun(); }, "lcr_GenRun()"},
        {[] { return lcrApp_GenStop(); }, "lcr_GenStop()"},
        {[] { return lcrApp_GenSetSettings(); }, "lcr_GenSetSettings()"},
        {[] { return lcrApp_LcrCopyParams(&data); }, "lcr_CopyParams(ptr)"},
        {[] { return lcrApp_LcrSetFrequency(1234.5f); }, "lcr_SetFrequency(1234.5)"},
        {[] { return lcrApp_LcrGetFrequency(&f); }, "lcr_GetFrequency(ptr)"},
        {[] { return lcrApp_LcrSetAmplitude(0.25f); }, "lcr_SetAmplitude(0.25)"},
        {[] { return lcrApp_LcrGetAmplitude(nullptr); }, "lcr_GetAmplitude(null)"},
        {[] { return lcrApp_LcrSetOffset(-0.5f); }, "lcr_SetOffset(-0.5)"},
        {[] { return lcrApp_LcrGetOffset(&f); }, "lcr_GetOffset(ptr)"},
        {[] { return lcrApp_LcrSetShunt(static_cast<lcr_shunt>(9)); }, "lcr_setRShunt(9)"},
        {[] { return lcrApp_LcrGetShunt(&shunt); }, "lcr_getRShunt(ptr)"},
        {[] { return lcrApp_LcrSetShuntIsAuto(false); }, "lcr_setRShuntIsAuto(0)"},
        {[] { return lcrApp_LcrSetCalibMode(LCR_CALIB_SHORT); }, "lcr_SetCalibMode(2)"},
        {[] { return lcrApp_LcrGetCalibMode(&calib); }, "lcr_GetCalibMode(ptr)"},
        {[] { return lcrApp_LcrSetMeasSeries(false); }, "lcr_SetMeasSeries(0)"},
        {[] { return lcrApp_LcrGetMeasSeries(&b); }, "lcr_GetMeasSeries(ptr)"},
        {[] { return lcrApp_LcrCheckExtensionModuleConnection(true); }, "lcr_CheckModuleConnection(1)"},
        {[] { return lcrApp_LcrIsModuleConnected(&b); }, "lcr_IsModuleConnected(ptr)"},
        {[] { return lcrApp_LcrSetCustomShunt(4700); }, "lcr_SetCustomShunt(4700)"},
        {[] { return lcrApp_LcrGetCustomShunt(&i); }, "lcr_GetCustomShunt(ptr)"},
        {[] { return lcrApp_LcrSetShuntMode(LCR_SHUNT_MODE_CUSTOM); }, "lcr_SetShuntMode(1)"},
        {[] { return lcrApp_LcrGetShuntMode(&mode); }, "lcr_GetShuntMode(ptr)"},
    };
}

// Cuts a log entry down to the bare function name that failCall expects: "lcr_SetPause(1)" becomes
// "lcr_SetPause".
std::string coreName(const std::string& logged)
{
    return logged.substr(0, logged.find('('));
}

class LcrApp : public ::testing::Test {
protected:
    // The simulated core is shared by the whole process, so state left by one test would otherwise
    // reach the next.
    void SetUp() override { tr_lcr_sim::reset(); }
};

TEST_F(LcrApp, BeforeInitEveryCallReachesTheCoreAndGetsSeven)
{
    for (const Forward& f : forwards()) {
        // Empties the log as well, so the comparison below sees this row's call alone.
        tr_lcr_sim::reset();
        EXPECT_EQ(f.call(), LCR_ERR_NOT_RUNNING) << f.logged;
        // One entry in the log shows that the refusal came from the core; a facade that checked
        // the state itself would leave the log empty.
        EXPECT_EQ(tr_lcr_sim::calls(), std::vector<std::string>{f.logged});
    }
}

TEST_F(LcrApp, EachCallForwardsItsArgumentsAndReturnsTheCoreResultUnchanged)
{
    for (const Forward& f : forwards()) {
        tr_lcr_sim::reset();
        // The reset above also undoes the previous row's initialisation, so every row has to
        // initialise again.
        ASSERT_EQ(lcrApp_lcrInit(), 0);
        // A number no code table has: only forwarding can bring it back.
        tr_lcr_sim::failCall(coreName(f.logged), 1234);
        EXPECT_EQ(f.call(), 1234) << f.logged;
        // Comparing the whole log also rules out extra calls, such as a retry after the forced
        // failure.
        EXPECT_EQ(tr_lcr_sim::calls(), (std::vector<std::string>{"lcr_Init()", f.logged}));
    }
}

TEST_F(LcrApp, SettingsRoundTripThroughTheCore)
{
    ASSERT_EQ(lcrApp_lcrInit(), 0);
    // Reused by the three getters. Successive expected values differ (2500, 0.125, -0.25), so a
    // getter that reported success without writing would be caught by the stale value.
    float f = 0;
    EXPECT_EQ(lcrApp_LcrSetFrequency(2500.0f), 0);
    EXPECT_EQ(lcrApp_LcrGetFrequency(&f), 0);
    EXPECT_EQ(f, 2500.0f);
    EXPECT_EQ(lcrApp_LcrSetAmplitude(0.125f), 0);
    EXPECT_EQ(lcrApp_LcrGetAmplitude(&f), 0);
    EXPECT_EQ(f, 0.125f);
    EXPECT_EQ(lcrApp_LcrSetOffset(-0.25f), 0);
    EXPECT_EQ(lcrApp_LcrGetOffset(&f), 0);
    EXPECT_EQ(f, -0.25f);
    calibration c = LCR_CALIB_NONE;
    EXPECT_EQ(lcrApp_LcrSetCalibMode(LCR_CALIB_OPEN), 0);
    EXPECT_EQ(lcrApp_LcrGetCalibMode(&c), 0);
    EXPECT_EQ(c, LCR_CALIB_OPEN);
    // Refusals come from the core, unchanged.
    EXPECT_EQ(lcrApp_LcrSetFrequency(0.0f), LCR_ERR_INVALID_VALUE);
    EXPECT_EQ(lcrApp_LcrGetAmplitude(nullptr), LCR_ERR_INVALID_VALUE);
    EXPECT_EQ(lcrApp_LcrSetCalibMode(static_cast<calibration>(77)), LCR_ERR_INVALID_VALUE);
    EXPECT_EQ(lcrApp_LcrSetShunt(LCR_SHUNT_NONE), LCR_ERR_HARDWARE);
    EXPECT_EQ(lcrApp_LcrSetShunt(static_cast<lcr_shunt>(6)), LCR_ERR_INVALID_VALUE);
    // Starts as a real shunt so that the getter has to overwrite it; NONE afterwards also shows
    // that the two refused settings above stored nothing.
    lcr_shunt s = LCR_SHUNT_1K;
    EXPECT_EQ(lcrApp_LcrGetShunt(&s), 0);
    EXPECT_EQ(s, LCR_SHUNT_NONE);
    EXPECT_EQ(lcrApp_LcrRelease(), 0);
    // Release takes the core back to the state before init, where calls get code 7.
    EXPECT_EQ(lcrApp_LcrGetFrequency(&f), LCR_ERR_NOT_RUNNING);
}

} // namespace
