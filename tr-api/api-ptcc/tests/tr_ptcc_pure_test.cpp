// Parts of the C interface that need no interpreter.
#include <gtest/gtest.h>
#include <tr_ptcc.h>

#include <functional>
#include <utility>
#include <vector>

// Checks answers of the C interface that need neither Python nor an open device: error texts, the
// version text, the refusal of unusable output arguments and a release with nothing opened. The
// text function is declared here by hand with C linkage, so the declaration must be kept in step
// with its definition; the linker would not notice a changed signature.
extern "C" const char* ptcc_error_text_of(int code);

namespace {

class PtccErrorText : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(PtccErrorText, MapsTheCodeToItsText)
{
    EXPECT_STREQ(ptcc_error_text_of(GetParam().first), GetParam().second);
}

// Codes 0 to 10 have texts of their own. 11 lies just past the end, -1 below the start and 1000
// far outside, and these three share one fallback text.
INSTANTIATE_TEST_SUITE_P(
    Codes, PtccErrorText,
    ::testing::Values(std::make_pair(0, "OK"), std::make_pair(1, "library not initialized"),
                      std::make_pair(2, "cannot open serial port"), std::make_pair(3, "serial I/O error"),
                      std::make_pair(4, "timed out waiting for a response"),
                      std::make_pair(5, "unexpected or malformed response"),
                      std::make_pair(6, "invalid parameter"),
                      std::make_pair(7, "value out of the allowed range"),
                      std::make_pair(8, "not supported by the attached module"),
                      std::make_pair(9, "no PTCC device found"), std::make_pair(10, "python bridge error"),
                      std::make_pair(11, "unknown error"), std::make_pair(-1, "unknown error"),
                      std::make_pair(1000, "unknown error")));

TEST(PtccVersion, IsTheReleaseText)
{
    // The comparison is exact, so a new version text has to be entered here too.
    EXPECT_STREQ(tr_PtccGetVersion(), "3.03-903-307d7a67b");
}

TEST(PtccPointerRules, NullOutputsAreRefusedBeforeAnythingElse)
{
    char buffer[4];
    size_t count = 0;
    // No device is open in these calls, so TR_PTCC_EIP instead of TR_PTCC_ENOINIT shows that the
    // arguments are checked first. A buffer size of 0 is refused like a null buffer. For the gain
    // values, a null array is refused here because the capacity is 4.
    const std::vector<std::function<tr_ptcc_error()>> calls = {
        [] { return tr_PtccIsConnected(nullptr); },
        [] { return tr_PtccGetDevicePath(nullptr, 10); },
        [&] { return tr_PtccGetDevicePath(buffer, 0); },
        [] { return tr_PtccGetModuleType(nullptr); },
        [&] { return tr_PtccListPorts(nullptr, sizeof buffer, &count); },
        [&] { return tr_PtccListPorts(buffer, 0, &count); },
        [&] { return tr_PtccListPorts(buffer, sizeof buffer, nullptr); },
        [] { return tr_PtccReadMonitor(nullptr); },
        [] { return tr_PtccGetMonitor(nullptr); },
        [] { return tr_PtccGetTemperature(nullptr); },
        [] { return tr_PtccGetParams(TR_PTCC_REG_USER_SET, nullptr); },
        [] { return tr_PtccGetSetpoint(nullptr); },
        [] { return tr_PtccGetLimits(nullptr); },
        [] { return tr_PtccGetErrorCount(nullptr); },
        [] { return tr_PtccReadLabMMonitor(nullptr); },
        [] { return tr_PtccGetLabMMonitor(nullptr); },
        [] { return tr_PtccGetLabMParams(TR_PTCC_REG_USER_SET, nullptr); },
        [] { return tr_PtccGetLabMLimits(nullptr); },
        [] {
            float gains[2];
            return tr_PtccGetLabMGainValues(gains, 2, nullptr);
        },
        [&] { return tr_PtccGetLabMGainValues(nullptr, 4, &count); },
        [] { return tr_PtccGetDeviceIden(nullptr); },
        [] { return tr_PtccGetModuleIden(nullptr); },
        [] { return tr_PtccIsErrorStatus(1, nullptr); },
    };
    // The index in the message counts from 0 in list order, so "call 3" is the module type query.
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i](), TR_PTCC_EIP) << "call " << i;
}

TEST(PtccLifecycle, ReleaseWithoutInitSucceeds)
{
    EXPECT_EQ(tr_PtccRelease(), TR_PTCC_OK);
    tr_ptcc_monitor_t monitor{};
    // Release succeeds with nothing open, but even a cache read reports the missing init instead
    // of handing out an empty record.
    EXPECT_EQ(tr_PtccGetMonitor(&monitor), TR_PTCC_ENOINIT);
}

} // namespace
