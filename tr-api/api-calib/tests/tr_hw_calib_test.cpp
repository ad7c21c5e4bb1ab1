// The facade against the simulated core's call log: what it forwards, with
// which fixed arguments, and that the core's result comes back unchanged.
#include "calib_test_support.h"

#include <tr_hw_calib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

// Checks that calls to the tr_ functions reach the simulated core with the expected arguments and
// hand its results back. The tests compare text logged by tr_calib_sim, where a null pointer shows
// as 0 and any other pointer as p. The simulator lives outside the fixture, so it is reset before
// each test, and a test clears the log just before the calls it judges. Further tests look at
// values instead: gains and offsets, size limits, identifier names, and EEPROM images that are
// converted back or refused.
class Facade : public ::testing::Test {
protected:
    // GoogleTest runs this before each test body, so a result scripted in one test does not carry
    // over into the next.
    void SetUp() override { tr_calib_sim::reset(); }
};

} // namespace

TEST_F(Facade, ForwardsWithItsFixedArguments)
{
    unsigned char version = 0;
    bool error = false;
    double gain = 0;
    int offset = 0;
    uint_gain_calib_t calib{};
    channel_filter_t filter{};
    // This reaches the core too and is logged, which does no harm because the loop clears the log
    // before each case.
    tr_calib_params_t params = tr_GetDefaultCalibrationSettings();
    unsigned char* data = nullptr;
    unsigned short size = 0;
    struct Case {
        const char* function;
        std::function<int()> call;
        const char* logged;
    };
    // Arguments the caller does not pass show up here as constants: the two write forms differ in
    // their last value, 0 or 1. Null outputs are covered as well: without an offset the log reads
    // p,0,p, and the integer form without a record still passes one pointer, p,0,0. The lambdas
    // capture the locals by reference, so those must outlive the loop.
    const Case cases[] = {
        {"calib_Init", [] { return tr_CalibInit(); }, "calib_Init(0)"},
        {"calib_InitModel", [] { return tr_CalibInitSpecific(static_cast<tr_HPeModels_t>(11)); },
         "calib_InitModel(11,0,0)"},
        {"calib_GetVersion", [&] { return tr_GetCalibrationVersion(&version); }, "calib_GetVersion(p)"},
        {"calib_GetIsError", [&] { return tr_GetCalibrationErrorState(&error); }, "calib_GetIsError(p)"},
        {"calib_Reset", [] { return tr_CalibrationReset(true, false, TR_CALIB_FILTER_DEFAULT, 3); },
         "calib_Reset(1,0,1,3)"},
        {"calib_LoadFromFactoryZone", [] { return tr_CalibrationFactoryReset(true); },
         "calib_LoadFromFactoryZone(1)"},
        {"calib_WriteDirectlyParams", [&] { return tr_CalibrationWriteParams(params, true); },
         "calib_WriteDirectlyParams(p,1,0)"},
        {"calib_WriteDirectlyParams", [&] { return tr_CalibrationWriteParamsEx(params, false); },
         "calib_WriteDirectlyParams(p,0,1)"},
        {"calib_SetParams", [&] { return tr_CalibrationSetParams(params); }, "calib_SetParams(p)"},
        {"calib_GetEEPROM", [&] { return tr_CalibGetEEPROM(&data, &size, true); }, "calib_GetEEPROM(p,p,1)"},
        {"calib_ConvertEEPROM", [&] { return tr_CalibConvertEEPROM(nullptr, 7, &params); },
         "calib_ConvertEEPROM(0,7,p)"},
        {"calib_ConvertToOld", [&] { return tr_CalibConvertToOld(&params); }, "calib_ConvertToOld(p)"},
        {"calib_Print", [] { return tr_CalibPrint(nullptr); }, "calib_Print(0)"},
        {"calib_GetFastADCFilter", [&] { return tr_CalibGetFastADCFilter(TR_CALIB_CH2, &filter); },
         "calib_GetFastADCFilter(1,p)"},
        {"calib_GetFastADCFilter_1_20", [&] { return tr_CalibGetFastADCFilter_1_20(TR_CALIB_CH1, &filter); },
         "calib_GetFastADCFilter_1_20(0,p)"},
        {"calib_GetFastADCCalibValue",
         [&] { return tr_CalibGetFastADCCalibValue(TR_CALIB_CH2, TR_CALIB_AC, &gain, &offset); },
         "calib_GetFastADCCalibValue(1,1,p,p,p)"},
        {"calib_GetFastADCCalibValue_1_20",
         [&] { return tr_CalibGetFastADCCalibValue_1_20(TR_CALIB_CH1, TR_CALIB_DC, &gain, nullptr); },
         "calib_GetFastADCCalibValue_1_20(0,0,p,0,p)"},
        {"calib_GetFastADCCalibValue",
         [&] { return tr_CalibGetFastADCCalibValueI(TR_CALIB_CH1, TR_CALIB_DC, &calib); },
         "calib_GetFastADCCalibValue(0,0,p,p,p)"},
        {"calib_GetFastADCCalibValue_1_20",
         [&] { return tr_CalibGetFastADCCalibValue_1_20I(TR_CALIB_CH2, TR_CALIB_AC, nullptr); },
         "calib_GetFastADCCalibValue_1_20(1,1,p,0,0)"},
        {"calib_GetFastDACCalibValue",
         [&] { return tr_CalibGetFastDACCalibValue(TR_CALIB_CH2, TR_CALIB_GEN_X5, &gain, &offset); },
         "calib_GetFastDACCalibValue(1,1,p,p,p)"},
        {"calib_GetFastDACCalibValue",
         [&] { return tr_CalibGetFastDACCalibValueI(TR_CALIB_CH1, TR_CALIB_GEN_X1, &calib); },
         "calib_GetFastDACCalibValue(0,0,p,p,p)"},
    };
    // Incremented before use, so the cases expect 41, 42 and so on. With a different code each
    // time, a constant or a result left from the case before cannot pass.
    int code = 40;
    for (const Case& c : cases) {
        tr_calib_sim::scriptResult(c.function, ++code);
        // Cleared right before the call, so the comparison below also fails on a second core call
        // or on none.
        tr_calib_sim::clearCalls();
        // The logged text is the failure message because function names repeat in the table and
        // would not identify the case.
        EXPECT_EQ(c.call(), code) << c.logged;
        EXPECT_EQ(tr_calib_sim::calls(), std::vector<std::string>{c.logged});
    }
    // The EEPROM case may have stored a buffer here that the caller owns; if it did not, data is
    // still null and free does nothing.
    std::free(data);
}

TEST_F(Facade, RecordsPassThrough)
{
    struct Case {
        std::function<tr_calib_params_t()> call;
        const char* logged;
        uint8_t dataStructureId;
    };
    // The functions themselves serve as callables, since they take no arguments and return the
    // record by value.
    const Case cases[] = {
        {tr_GetCalibrationSettings, "calib_GetParams()", 6},
        {tr_GetDefaultCalibrationSettings, "calib_GetDefaultCalib(0)", 6},
        {tr_GetDefaultUniCalibrationSettings, "calib_GetUniversalDefaultCalib(0,6)", 6},
    };
    for (const Case& c : cases) {
        tr_calib_sim::clearCalls();
        const tr_calib_params_t p = c.call();
        EXPECT_EQ(tr_calib_sim::calls(), std::vector<std::string>{c.logged});
        EXPECT_EQ(p.dataStructureId, c.dataStructureId);
        EXPECT_EQ(p.fastAdcFilter[0].aa, 0x4000u); // filters not zeroed
    }
}

TEST_F(Facade, IntegerFormsGetTheOffsetAndGain)
{
    // The simulated core answers with different numbers for each function, so a wrapper that calls
    // the wrong one, or swaps gain and offset, is caught.
    uint_gain_calib_t out{};
    ASSERT_EQ(tr_CalibGetFastADCCalibValueI(TR_CALIB_CH2, TR_CALIB_AC, &out), 0);
    EXPECT_EQ(out.gain, 0x100101u);
    EXPECT_EQ(out.offset, -11);
    double gain = 0;
    int offset = 0;
    ASSERT_EQ(tr_CalibGetFastADCCalibValue_1_20(TR_CALIB_CH2, TR_CALIB_AC, &gain, &offset), 0);
    // The double form is the integer gain divided by 2^20: 0x140101 is 1310977, giving about
    // 1.250245. Dividing by a power of two is exact in a double, so plain equality is sound.
    EXPECT_EQ(gain, 0x140101 / 1048576.0);
    EXPECT_EQ(offset, 21);
    // The record still holds the ADC values 0x100101 and -11, so the checks below pass only if
    // both fields are overwritten.
    ASSERT_EQ(tr_CalibGetFastDACCalibValueI(TR_CALIB_CH2, TR_CALIB_GEN_X5, &out), 0);
    EXPECT_EQ(out.offset, -5);
    EXPECT_EQ(out.gain, 0x500010u);
}

TEST_F(Facade, SizesNeedNoCore)
{
    tr_calib_sim::clearCalls();
    EXPECT_EQ(tr_CalibGetMaxSizeEepromData(), 408);
    EXPECT_EQ(tr_CalibGetMaxSizeEepromDataVeriv(), 3080);
    EXPECT_TRUE(tr_calib_sim::calls().empty());
}

TEST_F(Facade, NamesOfUniversalIds)
{
    struct Case {
        unsigned short id;
        int result;
        const char* name;
    };
    // Both sides of the upper limit: 23 is the last identifier with a name and 24 the first
    // refused, while 65535 is the largest an unsigned short can hold.
    const Case cases[] = {
        {0, 0, "FAST_ADC_FILTER_AA_CH1"}, {23, 0, "FAST_ADC_OFFSET_CH4"}, {24, 6, ""}, {65535, 6, ""}};
    for (const Case& c : cases) {
        // Starts non-empty to show that a refused identifier clears the string rather than leaving
        // the old text.
        std::string name = "previous";
        EXPECT_EQ(tr_GetNameOfUniversalId(c.id, &name), c.result) << c.id;
        EXPECT_EQ(name, c.name);
    }
    tr_calib_sim::clearCalls();
    // A valid identifier with a null output gives the same 6 as an unknown one, and the core is
    // not called.
    EXPECT_EQ(tr_GetNameOfUniversalId(0, nullptr), 6);
    EXPECT_TRUE(tr_calib_sim::calls().empty());
}

TEST_F(Facade, EepromImagesRoundTripAndBadOnesAreRefused)
{
    unsigned char* data = nullptr;
    unsigned short size = 0;
    tr_calib_params_t written = tr_GetDefaultCalibrationSettings();
    // Four distinct values make this entry recognisable after the round trip; kk is the last of
    // them, so 4 is expected back.
    written.fastAdcFilter[2] = {1, 2, 3, 4};
    ASSERT_EQ(tr_CalibrationWriteParams(written, false), 0);
    ASSERT_EQ(tr_CalibGetEEPROM(&data, &size, false), 0);
    // Copied so that the returned buffer can be freed at once and the cases below can damage their
    // own copies.
    std::vector<unsigned char> image(data, data + size);
    std::free(data);
    ASSERT_LE(size, tr_CalibGetMaxSizeEepromData());
    tr_calib_params_t read{};
    ASSERT_EQ(tr_CalibConvertEEPROM(image.data(), size, &read), 0);
    EXPECT_EQ(read.fastAdcFilter[2].kk, 4u);

    struct Case {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> spoil;
    };
    // Each entry damages a valid image in one way. The too long case has 409 bytes, one more than
    // the 408 that tr_CalibGetMaxSizeEepromData reports.
    const Case cases[] = {
        {"truncated", [](auto& i) { i.resize(i.size() - 1); }},
        {"header only, claims data", [](auto& i) { i.resize(4); }},
        {"too long", [](auto& i) { i.resize(409, 0); }},
        {"version", [](auto& i) { i[0] = 2; }},
        {"checksum", [](auto& i) { i[10] ^= 1; }},
        {"length not whole entries", [](auto& i) { i[1] -= 1; }},
        {"unknown identifier",
         [](auto& i) {
             // Byte 4 becomes 200 and byte 3 is raised by the same difference, taking the old
             // value of byte 4 as 0. The cast wraps at 256: a byte 3 of 100 would become 300 - 256
             // = 44.
             i[4] = 200;
             i[3] = static_cast<unsigned char>(i[3] + 200 - 0);
         }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so damage does not add up and hide which fault was refused.
        std::vector<unsigned char> bad = image;
        c.spoil(bad);
        // Starts as the good record, so the kk check after the refusal shows that this field was
        // not overwritten by a partial conversion.
        tr_calib_params_t out = read;
        // Exactly the image's bytes: the sanitizer sees any read past them.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[bad.size()]);
        std::copy(bad.begin(), bad.end(), exact.get());
        EXPECT_NE(tr_CalibConvertEEPROM(exact.get(), static_cast<unsigned short>(bad.size()), &out), 0)
            << c.what;
        EXPECT_EQ(out.fastAdcFilter[2].kk, 4u) << c.what;
    }
    // A broken stored image leaves the defaults in force and says so.
    tr_calib_sim::setEeprom(false, {1, 6, 0, 0});
    EXPECT_NE(tr_CalibInit(), 0);
    bool error = false;
    // The query itself succeeds with 0; the failed load is reported through the flag.
    ASSERT_EQ(tr_GetCalibrationErrorState(&error), 0);
    EXPECT_TRUE(error);
}
