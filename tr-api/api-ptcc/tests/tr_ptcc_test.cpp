// The C interface over the bridge, against the scriptable stand-in module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tr_ptcc.h>
#include <tr_testing/stderr_capture.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "standin.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Tests the C interface call by call against a scripted Python module: which arguments reach the
// bridge, how answers become C records, and how exceptions become codes, log lines and the last
// error text. The fixture opens a device and empties the call record. A test then scripts an
// answer or an exception, makes the C call and looks at the result and at the recorded call. A
// scripted entry serves one call, after which the defaults return. The parameterized suites share
// this fixture and run one body over a table of cases.
class Ptcc : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::reset();
        ASSERT_EQ(tr_PtccInitDevice("/dev/ttyStandin0"), TR_PTCC_OK);
        // The open made its own bridge calls; dropping them lets tests compare the record and its
        // length exactly.
        standin::reset();
    }
    void TearDown() override { tr_PtccRelease(); }

    // The class and the message are pasted in as Python source, so a literal message brings its
    // own quotes and an expression such as 'x' * 3000 works too.
    static void raise(const std::string& function, const std::string& cls, const std::string& message)
    {
        standin::exec("b.script('" + function + "', {'raise': " + cls + ", 'message': " + message + "})");
    }
    static void answer(const std::string& function, const std::string& value)
    {
        standin::exec("b.script('" + function + "', {'return': " + value + "})");
    }
    // Gives the printed argument tuple of the newest call, so a single argument shows a trailing
    // comma, as in "(2.5,)". At least one call of that function must be on record.
    static std::string lastCall(const std::string& function)
    {
        return standin::eval("b.calls('" + function + "')[-1][1]");
    }
};

// ---- Opening ------------------------------------------------------------

TEST_F(Ptcc, OpensByPathAndByProbing)
{
    ASSERT_EQ(tr_PtccInitEx("/dev/ttyUSB3", 115200), TR_PTCC_OK);
    EXPECT_EQ(lastCall("open_device"), "('/dev/ttyUSB3', 115200)");
    ASSERT_EQ(tr_PtccInit(), TR_PTCC_OK);
    // Without a path the bridge receives None, its sign to probe, along with the default rate of
    // 57600.
    EXPECT_EQ(lastCall("open_device"), "(None, 57600)");
    // Every open after the first closes the device first.
    EXPECT_EQ(standin::eval("[c[0] for c in b.calls() if c[0].endswith('_device')]"),
              "['close_device', 'open_device', 'close_device', 'open_device']");
}

struct OpenFailure {
    const char* port;
    const char* exception;
    tr_ptcc_error expected;
};

class PtccOpenFailures : public Ptcc, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(PtccOpenFailures, MapToTheOpenCodeAndLeaveTheDeviceClosed)
{
    raise("open_device", GetParam().exception, "'no cooler here'");
    EXPECT_EQ(tr_PtccInitDevice(GetParam().port), GetParam().expected);
    EXPECT_STREQ(tr_PtccGetLastPythonError(), "no cooler here");
    float kelvin = 0;
    // The fixture had a device open before this attempt, so the refusal shows that a failed open
    // does not fall back to the earlier device.
    EXPECT_EQ(tr_PtccGetTemperature(&kelvin), TR_PTCC_ENOINIT);
    bool connected = true;
    EXPECT_EQ(tr_PtccIsConnected(&connected), TR_PTCC_OK);
    EXPECT_FALSE(connected);
}

// The same OSError means "no device" when probing and "cannot open" for a named port. Time-outs
// and value errors keep their own codes, while RuntimeError takes the open call's default.
INSTANTIATE_TEST_SUITE_P(Cases, PtccOpenFailures,
                         ::testing::Values(OpenFailure{nullptr, "OSError", TR_PTCC_ENODEV},
                                           OpenFailure{"/dev/ttyACM0", "OSError", TR_PTCC_EOPEN},
                                           OpenFailure{nullptr, "b.SerialError", TR_PTCC_ENODEV},
                                           OpenFailure{"/dev/ttyACM0", "TimeoutError", TR_PTCC_ETIMEOUT},
                                           OpenFailure{"/dev/ttyACM0", "ValueError", TR_PTCC_ERANGE},
                                           OpenFailure{"/dev/ttyACM0", "RuntimeError", TR_PTCC_EOPEN}));

TEST_F(Ptcc, ReleaseClosesAndLaterCallsNeedAnOpenDevice)
{
    EXPECT_EQ(tr_PtccRelease(), TR_PTCC_OK);
    EXPECT_EQ(tr_PtccRelease(), TR_PTCC_OK);
    // The second release still passes a close to the bridge, so closing has to be harmless when
    // repeated.
    EXPECT_EQ(standin::eval("b.calls()"), "[('close_device', ()), ('close_device', ())]");

    tr_ptcc_monitor_t monitor{};
    tr_ptcc_params_t params{};
    size_t count = 0;
    char path[8];
    tr_ptcc_module_t type;
    const std::vector<std::function<tr_ptcc_error()>> calls = {
        [&] { return tr_PtccGetMonitor(&monitor); },
        [&] { return tr_PtccReadMonitor(&monitor); },
        [&] { return tr_PtccGetParams(TR_PTCC_REG_USER_SET, &params); },
        [&] { return tr_PtccSetSetpoint(200); },
        [&] { return tr_PtccSetThrottle(600); },
        [&] { return tr_PtccStartMonitoring(1000); },
        [&] { return tr_PtccStopMonitoring(); },
        [&] { return tr_PtccGetLabMGainValues(nullptr, 0, &count); },
        [&] { return tr_PtccGetDevicePath(path, sizeof path); },
        [&] { return tr_PtccGetModuleType(&type); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(call(), TR_PTCC_ENOINIT);
    // The two entries are the closes from the releases above.
    EXPECT_EQ(standin::eval("len(b.calls())"), "2"); // no device traffic
}

TEST_F(Ptcc, OpeningStopsThePoller)
{
    // With a period of ten minutes the poller sits in its wait after the first read, so the open
    // below has to interrupt that wait.
    ASSERT_EQ(tr_PtccStartMonitoring(600000), TR_PTCC_OK);
    // Python's sleep lets go of the interpreter lock, which gives the poller thread its chance to
    // record the read.
    standin::exec("import time\nwhile not b.calls('read_monitor'): time.sleep(0.01)");
    ASSERT_EQ(tr_PtccInitDevice("/dev/ttyACM1"), TR_PTCC_OK); // joins the poller
    // A new start is taken, so the old poller had stopped.
    standin::reset();
    ASSERT_EQ(tr_PtccStartMonitoring(600000), TR_PTCC_OK);
    // Had the start been ignored in favour of an old poller, that one would still be in its
    // ten-minute wait and this loop would see no read.
    standin::exec("import time\nwhile not b.calls('read_monitor'): time.sleep(0.01)");
}

// ---- Errors and their texts --------------------------------------------

struct Mapping {
    const char* exception;
    tr_ptcc_error device;   // a device setter (default EIO)
    tr_ptcc_error throttle; // set_throttle (default EPYTHON)
};

class PtccExceptionClasses : public Ptcc, public ::testing::WithParamInterface<Mapping> {};

TEST_P(PtccExceptionClasses, MapInOrderWithSubclassesMatchingTheirBase)
{
    raise("set_fan", GetParam().exception, "'device said no'");
    tr_testing::StderrCapture stderrCapture;
    EXPECT_EQ(tr_PtccSetFan(TR_PTCC_CTRL_ON), GetParam().device);
    const std::string log = stderrCapture.stop();
    EXPECT_STREQ(tr_PtccGetLastPythonError(), "device said no");
    // The start and the end of the log line are matched separately, since the content of the
    // parentheses between them is not fixed by the test.
    EXPECT_THAT(log, StartsWith("[E] {ptcc_bridge.cpp:ptcc::Result "
                                "ptcc::{anonymous}::consumeError(ptcc::Result)}("));
    EXPECT_THAT(log, HasSubstr(") device said no\n"));

    // The first script was used up by the fan call, so the exception is set again for a function
    // with a different default.
    raise("set_throttle", GetParam().exception, "'x'");
    EXPECT_EQ(tr_PtccSetThrottle(600), GetParam().throttle);
}

// The order of the checks matters: in Python TimeoutError derives from OSError and would come out
// as EIO if OSError were tried first. IndexError, UnicodeError and ConnectionResetError stand for
// subclasses that take the code of LookupError, ValueError and OSError. RuntimeError and
// ZeroDivisionError match no class and show the two defaults.
INSTANTIATE_TEST_SUITE_P(Classes, PtccExceptionClasses,
                         ::testing::Values(Mapping{"TimeoutError", TR_PTCC_ETIMEOUT, TR_PTCC_ETIMEOUT},
                                           Mapping{"NotImplementedError", TR_PTCC_ENOTSUP, TR_PTCC_ENOTSUP},
                                           Mapping{"LookupError", TR_PTCC_ERESP, TR_PTCC_ERESP},
                                           Mapping{"IndexError", TR_PTCC_ERESP, TR_PTCC_ERESP},
                                           Mapping{"ValueError", TR_PTCC_ERANGE, TR_PTCC_ERANGE},
                                           Mapping{"UnicodeError", TR_PTCC_ERANGE, TR_PTCC_ERANGE},
                                           Mapping{"TypeError", TR_PTCC_ENOTSUP, TR_PTCC_ENOTSUP},
                                           Mapping{"OSError", TR_PTCC_EIO, TR_PTCC_EIO},
                                           Mapping{"b.SerialError", TR_PTCC_EIO, TR_PTCC_EIO},
                                           Mapping{"ConnectionResetError", TR_PTCC_EIO, TR_PTCC_EIO},
                                           Mapping{"RuntimeError", TR_PTCC_EIO, TR_PTCC_EPYTHON},
                                           Mapping{"ZeroDivisionError", TR_PTCC_EIO, TR_PTCC_EPYTHON}));

TEST_F(Ptcc, AnEmptyExceptionTextBecomesUnknownPythonError)
{
    // The script has no message, so the exception's text is empty and a fixed text must take its
    // place.
    standin::exec("b.script('set_pwm', {'raise': 'OSError'})");
    EXPECT_EQ(tr_PtccSetPwm(1), TR_PTCC_EIO);
    EXPECT_STREQ(tr_PtccGetLastPythonError(), "unknown Python error");
}

TEST_F(Ptcc, TheLogLineIsCutButTheLastErrorKeepsTheWholeText)
{
    raise("set_pwm", "OSError", "'x' * 3000");
    tr_testing::StderrCapture stderrCapture;
    EXPECT_EQ(tr_PtccSetPwm(1), TR_PTCC_EIO);
    const std::string log = stderrCapture.stop();
    EXPECT_EQ(std::string(tr_PtccGetLastPythonError()), std::string(3000, 'x'));
    // The newline right after 1023 characters proves the cut; the other 1977 of the 3000 are kept
    // in the last error alone.
    EXPECT_THAT(log, HasSubstr(") " + std::string(1023, 'x') + "\n"));
}

TEST_F(Ptcc, AFunctionMissingFromTheBridgeModuleFailsWithItsDefaultCode)
{
    // With the attribute gone the lookup fails before a call is made, and the setter must still
    // answer with its own default code.
    standin::exec("b._saved = b.set_pwm\ndel b.set_pwm");
    tr_testing::StderrCapture stderrCapture;
    EXPECT_EQ(tr_PtccSetPwm(1), TR_PTCC_EIO);
    stderrCapture.stop();
    EXPECT_THAT(tr_PtccGetLastPythonError(), HasSubstr("set_pwm"));
    // The deletion changed the module itself and not a scripted answer, so the function is put
    // back for later tests.
    standin::exec("b.set_pwm = b._saved");
}

TEST_F(Ptcc, ASuccessfulDeviceCallClearsTheLastError)
{
    raise("set_pwm", "OSError", "'broken'");
    EXPECT_EQ(tr_PtccSetPwm(1), TR_PTCC_EIO);
    EXPECT_STREQ(tr_PtccGetLastPythonError(), "broken");
    // The scripted exception is spent, so the same call now succeeds, and that success empties the
    // text.
    EXPECT_EQ(tr_PtccSetPwm(1), TR_PTCC_OK);
    EXPECT_STREQ(tr_PtccGetLastPythonError(), "");
}

TEST_F(Ptcc, QueriesThatSucceedKeepTheLastError)
{
    raise("set_pwm", "OSError", "'kept'");
    EXPECT_EQ(tr_PtccSetPwm(1), TR_PTCC_EIO);
    bool flag = false;
    tr_ptcc_module_t type;
    uint64_t count = 0;
    // Unlike the setter in the previous test, these queries leave an older error text alone when
    // they succeed, so a caller can still fetch it after asking for the state.
    EXPECT_EQ(tr_PtccIsConnected(&flag), TR_PTCC_OK);
    EXPECT_EQ(tr_PtccGetModuleType(&type), TR_PTCC_OK);
    EXPECT_EQ(tr_PtccIsErrorStatus(1, &flag), TR_PTCC_OK);
    EXPECT_EQ(tr_PtccGetErrorCount(&count), TR_PTCC_OK);
    tr_PtccGetStatusText(1);
    EXPECT_STREQ(tr_PtccGetLastPythonError(), "kept");
}

// ---- Setters ------------------------------------------------------------

struct Setter {
    const char* name;
    std::function<tr_ptcc_error()> call;
    const char* function;
    const char* arguments;
};

class PtccSetters : public Ptcc, public ::testing::WithParamInterface<Setter> {};

TEST_P(PtccSetters, PassTheirArgumentsInTheBridgeFormat)
{
    EXPECT_EQ(GetParam().call(), TR_PTCC_OK);
    EXPECT_EQ(lastCall(GetParam().function), GetParam().arguments);
}

// Float arguments such as 230.5 and 1.25 are exact in binary, so they print without rounding
// digits. Milliseconds reach the bridge as seconds: 2500 becomes 2.5 and 750 becomes 0.75. The PWM
// value 4000000000 lies above the signed 32-bit maximum of 2147483647, so a signed conversion
// would show up as a wrong number. Enumerations travel as plain integers, for example 1 for OFF
// and 2 for ON.
INSTANTIATE_TEST_SUITE_P(
    Calls, PtccSetters,
    ::testing::Values(
        Setter{"Setpoint", [] { return tr_PtccSetSetpoint(230.5f); }, "set_temperature", "(230.5,)"},
        Setter{"MaxCurrent", [] { return tr_PtccSetMaxCurrent(1.25f); }, "set_max_current", "(1.25,)"},
        Setter{"Cooler", [] { return tr_PtccSetCooler(TR_PTCC_CTRL_OFF); }, "set_cooler", "(1,)"},
        Setter{"Fan", [] { return tr_PtccSetFan(TR_PTCC_CTRL_ON); }, "set_fan", "(2,)"},
        Setter{"Supply", [] { return tr_PtccSetSupply(TR_PTCC_CTRL_ON, 5.5f, -4.5f); }, "set_supply",
               "(2, 5.5, -4.5)"},
        Setter{"Pwm", [] { return tr_PtccSetPwm(4000000000u); }, "set_pwm", "(4000000000,)"},
        Setter{"Timeout", [] { return tr_PtccSetTimeout(2500); }, "set_timeout", "(2.5,)"},
        Setter{"Throttle", [] { return tr_PtccSetThrottle(750); }, "set_throttle", "(0.75,)"},
        Setter{"BiasU", [] { return tr_PtccSetLabMDetectorBiasVoltage(0.5f); },
               "set_lab_m_detector_bias_voltage", "(0.5,)"},
        Setter{"BiasI", [] { return tr_PtccSetLabMDetectorBiasCurrent(0.25f); },
               "set_lab_m_detector_bias_current", "(0.25,)"},
        Setter{"Offset", [] { return tr_PtccSetLabMOffset(-0.125f); }, "set_lab_m_offset", "(-0.125,)"},
        Setter{"Gain", [] { return tr_PtccSetLabMGain(100.0f); }, "set_lab_m_gain", "(100.0,)"},
        Setter{"GainCode", [] { return tr_PtccSetLabMGainCode(3); }, "set_lab_m_gain_code", "(3,)"},
        Setter{"Varactor", [] { return tr_PtccSetLabMVaractor(200); }, "set_lab_m_varactor", "(200,)"},
        Setter{"Trans", [] { return tr_PtccSetLabMTransimpedance(TR_PTCC_TRANS_HIGH); },
               "set_lab_m_transimpedance", "(1,)"},
        Setter{"Coupling", [] { return tr_PtccSetLabMCoupling(TR_PTCC_COUPLING_DC); }, "set_lab_m_coupling",
               "(1,)"},
        Setter{"Bandwidth", [] { return tr_PtccSetLabMBandwidth(TR_PTCC_BW_MID); }, "set_lab_m_bandwidth",
               "(1,)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ptcc, ALowThrottleIsWarnedAboutAndStillSent)
{
    tr_testing::StderrCapture stderrCapture;
    EXPECT_EQ(tr_PtccSetThrottle(100), TR_PTCC_OK);
    const std::string log = stderrCapture.stop();
    EXPECT_THAT(log, StartsWith("[W] {tr_ptcc.cpp:tr_ptcc_error tr_PtccSetThrottle(uint32_t)}("));
    EXPECT_THAT(log, HasSubstr(") throttle 100 ms is below the firmware limit of 550 ms, "
                               "commands may be lost\n"));
    // 100 ms arrives as 0.1, so the division is done in double precision; a float 0.1 would print
    // with extra digits.
    EXPECT_EQ(lastCall("set_throttle"), "(0.1,)");

    tr_testing::StderrCapture stderrCapture2;
    // The low-value warning belongs to the throttle; a time-out of 10 ms is passed on without a
    // log line.
    EXPECT_EQ(tr_PtccSetTimeout(10), TR_PTCC_OK);
    EXPECT_EQ(stderrCapture2.stop(), "");
}

// ---- Reads and decoding -------------------------------------------------

TEST_F(Ptcc, ReadMonitorDecodesEveryFieldAndStampsIt)
{
    tr_ptcc_monitor_t m{};
    ASSERT_EQ(tr_PtccReadMonitor(&m), TR_PTCC_OK);
    EXPECT_FLOAT_EQ(m.t_det, 210.5f);
    EXPECT_FLOAT_EQ(m.t_int, 31.25f);
    EXPECT_FLOAT_EQ(m.i_tec, 0.75f);
    EXPECT_FLOAT_EQ(m.u_tec, 1.5f);
    EXPECT_FLOAT_EQ(m.i_sup_plus, 0.02f);
    EXPECT_FLOAT_EQ(m.i_sup_minus, 0.03f);
    EXPECT_FLOAT_EQ(m.u_sup_plus, 12.0f);
    EXPECT_FLOAT_EQ(m.u_sup_minus, -12.0f);
    EXPECT_FLOAT_EQ(m.i_fan, 0.1f);
    EXPECT_FLOAT_EQ(m.th_resistance, 8000.0f);
    EXPECT_EQ(m.pwm, 120u);
    EXPECT_EQ(m.status, 3);
    EXPECT_TRUE(m.supply_on);
    EXPECT_FALSE(m.fan_on);
    // The capture time cannot be predicted, so it is checked for being set and not for a value.
    EXPECT_GT(m.timestamp, 0);
    EXPECT_TRUE(m.valid);
    float kelvin = 0;
    ASSERT_EQ(tr_PtccGetTemperature(&kelvin), TR_PTCC_OK);
    EXPECT_FLOAT_EQ(kelvin, 210.5f);
}

struct BadMonitor {
    const char* name;
    const char* change; // Python statements on d, the default answer
    const char* error;
};

class PtccBadMonitors : public Ptcc, public ::testing::WithParamInterface<BadMonitor> {};

TEST_P(PtccBadMonitors, FailWithAFieldTextAndLeaveTheRecordAndCache)
{
    // A good read fills the cache first, so the checks at the end can tell that the bad answer did
    // not replace it.
    tr_ptcc_monitor_t before{};
    ASSERT_EQ(tr_PtccReadMonitor(&before), TR_PTCC_OK);
    // The change runs as Python between building the default answer and scripting it, so it can
    // alter single fields or put something else in place of d.
    standin::exec(std::string("d = b._monitor()\n") + GetParam().change +
                  "\nb.script('read_monitor', {'return': d})");
    tr_ptcc_monitor_t m;
    // The record gets a byte pattern and not zeros, so a field that was wrongly written, even with
    // 0, differs from the copy.
    std::memset(&m, 0x5a, sizeof m);
    tr_ptcc_monitor_t untouched = m;
    tr_testing::StderrCapture stderrCapture;
    EXPECT_EQ(tr_PtccReadMonitor(&m), TR_PTCC_ERESP);
    EXPECT_EQ(stderrCapture.stop(), ""); // no [E] line for bad fields
    EXPECT_EQ(std::memcmp(&m, &untouched, sizeof m), 0);
    EXPECT_STREQ(tr_PtccGetLastPythonError(), GetParam().error);

    tr_ptcc_monitor_t cached{};
    ASSERT_EQ(tr_PtccGetMonitor(&cached), TR_PTCC_OK);
    EXPECT_TRUE(cached.valid);
    // An unchanged timestamp shows that the failed read did not renew the stamp of the old sample
    // either.
    EXPECT_EQ(cached.timestamp, before.timestamp);
    EXPECT_FLOAT_EQ(cached.t_det, before.t_det);
}

// One field is named even when several are missing. With th_resistance and fan_on both gone the
// text names fan_on, and an answer that is no dict at all ends in the same text. A value of the
// wrong type is reported differently from an absent one: 'abc' is no number and 1.5 no integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, PtccBadMonitors,
    ::testing::Values(BadMonitor{"TwoMissing", "del d['th_resistance']; del d['fan_on']",
                                 "field missing from the bridge response: fan_on"},
                      BadMonitor{"NotANumber", "d['t_det'] = 'abc'", "field is not a number: t_det"},
                      BadMonitor{"NotAnInteger", "d['pwm'] = 1.5", "field is not an integer: pwm"},
                      BadMonitor{"NotADict", "d = [1, 2]", "field missing from the bridge response: fan_on"},
                      BadMonitor{"NoneResult", "d = None", "field missing from the bridge response: fan_on"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ptcc, DecodingAcceptsIntegersForNumbersAndTruthForFlags)
{
    // Number fields take a Python integer, and flags go by truth, so 0 is false and the text 'yes'
    // true. Since bool is a subclass of int in Python, the status True decodes as 1.
    standin::exec("d = b._monitor(); d.update(t_det=200, supply_on=0, fan_on='yes', status=True)\n"
                  "b.script('read_monitor', {'return': d})");
    tr_ptcc_monitor_t m{};
    ASSERT_EQ(tr_PtccReadMonitor(&m), TR_PTCC_OK);
    EXPECT_FLOAT_EQ(m.t_det, 200.0f);
    EXPECT_FALSE(m.supply_on);
    EXPECT_TRUE(m.fan_on);
    EXPECT_EQ(m.status, 1);
}

TEST_F(Ptcc, AReadThatRaisesLeavesTheRecordAndTellsWhy)
{
    raise("read_params", "TimeoutError", "'no answer'");
    tr_ptcc_params_t p;
    std::memset(&p, 0x11, sizeof p);
    const tr_ptcc_params_t untouched = p;
    tr_testing::StderrCapture stderrCapture;
    EXPECT_EQ(tr_PtccGetParams(TR_PTCC_REG_USER_MAX, &p), TR_PTCC_ETIMEOUT);
    // A raised exception does produce a log line, in contrast to an answer with bad fields.
    EXPECT_THAT(stderrCapture.stop(), HasSubstr(") no answer\n"));
    EXPECT_EQ(std::memcmp(&p, &untouched, sizeof p), 0);
    // The register is passed as its number, 3 for the user maximum.
    EXPECT_EQ(lastCall("read_params"), "(3,)");
}

TEST_F(Ptcc, ParamsAndSetpointComeFromTheRequestedRegister)
{
    tr_ptcc_params_t p{};
    ASSERT_EQ(tr_PtccGetParams(TR_PTCC_REG_USER_MIN, &p), TR_PTCC_OK);
    EXPECT_FLOAT_EQ(p.setpoint, 202.0f);
    EXPECT_EQ(p.pwm, 102u);
    // The three controls carry three different values, so mixed-up fields would fail here.
    EXPECT_EQ(p.supply_ctrl, TR_PTCC_CTRL_ON);
    EXPECT_EQ(p.fan_ctrl, TR_PTCC_CTRL_AUTO);
    EXPECT_EQ(p.tec_ctrl, TR_PTCC_CTRL_OFF);
    EXPECT_TRUE(p.valid);
    float kelvin = 0;
    ASSERT_EQ(tr_PtccGetSetpoint(&kelvin), TR_PTCC_OK);
    EXPECT_FLOAT_EQ(kelvin, 201.0f);
    // The setpoint getter takes no register; the recorded 1 shows that it reads the user-set one.
    EXPECT_EQ(lastCall("read_params"), "(1,)");
}

TEST_F(Ptcc, LimitsAreValidOnlyWhenOrdered)
{
    tr_ptcc_limits_t limits{};
    ASSERT_EQ(tr_PtccGetLimits(&limits), TR_PTCC_OK);
    EXPECT_TRUE(limits.valid);
    // A minimum equal to the maximum does not count as ordered. The current limits 0 and 1 are
    // fine, so the setpoint pair alone must make the record invalid.
    answer("limits", "{'setpoint_min': 200, 'setpoint_max': 200, 'i_tec_max_min': 0, "
                     "'i_tec_max_max': 1}");
    ASSERT_EQ(tr_PtccGetLimits(&limits), TR_PTCC_OK);
    EXPECT_FALSE(limits.valid);
    // The call still succeeds and delivers the numbers, so callers have to look at valid before
    // using them.
    EXPECT_FLOAT_EQ(limits.setpoint_min, 200.0f);

    tr_ptcc_labm_limits_t labm{};
    ASSERT_EQ(tr_PtccGetLabMLimits(&labm), TR_PTCC_OK);
    EXPECT_TRUE(labm.valid);
    EXPECT_EQ(labm.varactor_max, 255u);
    // One equal pair, here the varactor at 9 and 9, is enough to make the whole LabM record
    // invalid.
    standin::exec("d = b.DEFAULTS['lab_m_limits'](); d['varactor_min'] = d['varactor_max'] = 9\n"
                  "b.script('lab_m_limits', {'return': d})");
    ASSERT_EQ(tr_PtccGetLabMLimits(&labm), TR_PTCC_OK);
    EXPECT_FALSE(labm.valid);
}

TEST_F(Ptcc, LabMRecordsDecode)
{
    tr_ptcc_labm_params_t p{};
    ASSERT_EQ(tr_PtccGetLabMParams(TR_PTCC_REG_DEFAULT, &p), TR_PTCC_OK);
    EXPECT_FLOAT_EQ(p.det_bias_i, 0.001f);
    EXPECT_FLOAT_EQ(p.offset, -0.25f);
    EXPECT_EQ(p.gain_code, 2u);
    EXPECT_TRUE(p.gain_known);
    EXPECT_EQ(p.varactor, 7u);
    EXPECT_EQ(p.transimpedance, TR_PTCC_TRANS_HIGH);
    EXPECT_EQ(p.bandwidth, TR_PTCC_BW_HIGH);
    EXPECT_TRUE(p.valid);

    tr_ptcc_labm_monitor_t m{};
    ASSERT_EQ(tr_PtccReadLabMMonitor(&m), TR_PTCC_OK);
    EXPECT_FLOAT_EQ(m.temperature, 28.5f);
    EXPECT_FLOAT_EQ(m.u_1st, 0.125f);
    EXPECT_TRUE(m.valid);
    tr_ptcc_labm_monitor_t cached{};
    ASSERT_EQ(tr_PtccGetLabMMonitor(&cached), TR_PTCC_OK);
    // Equal timestamps show that the direct read also stored its sample in the cache the getter
    // serves.
    EXPECT_EQ(cached.timestamp, m.timestamp);
    EXPECT_TRUE(cached.valid);
}

TEST_F(Ptcc, CachesAreEmptyUntilTheFirstSample)
{
    tr_ptcc_monitor_t m;
    // The record starts full of 0x7f bytes, so the zeros checked below must have been written by
    // the getter.
    std::memset(&m, 0x7f, sizeof m);
    // An empty cache is not an error: the call succeeds, and valid being false is the sign that no
    // sample exists yet.
    ASSERT_EQ(tr_PtccGetMonitor(&m), TR_PTCC_OK);
    EXPECT_EQ(m.t_det, 0.0f);
    EXPECT_EQ(m.timestamp, 0);
    EXPECT_FALSE(m.valid);
    tr_ptcc_labm_monitor_t l{};
    l.valid = true;
    ASSERT_EQ(tr_PtccGetLabMMonitor(&l), TR_PTCC_OK);
    EXPECT_FALSE(l.valid);
    EXPECT_EQ(standin::eval("len(b.calls())"), "0"); // no device traffic
}

TEST_F(Ptcc, IdentificationTextsAreCutToWholeCharactersWithin63Bytes)
{
    // The 80-character serial is cut to 63 bytes, which leaves room for the terminator. The name
    // has 62 letters followed by a degree sign of two bytes in UTF-8, so a cut at 63 would split
    // that sign. The type is the integer 42, which is turned into text.
    standin::exec("d = b.DEFAULTS['read_device_iden'](); d['serial'] = 'S' * 80\n"
                  "d['name'] = 'a' * 62 + '\\u00b0C'\n"
                  "d['type'] = 42\n"
                  "b.script('read_device_iden', {'return': d})");
    tr_ptcc_device_iden_t iden{};
    ASSERT_EQ(tr_PtccGetDeviceIden(&iden), TR_PTCC_OK);
    EXPECT_EQ(std::string(iden.serial), std::string(63, 'S'));
    // The degree sign would straddle the cut: it goes whole.
    EXPECT_EQ(std::string(iden.name), std::string(62, 'a'));
    EXPECT_STREQ(iden.type, "42");
    EXPECT_EQ(iden.firmware_version, 303u);
    EXPECT_TRUE(iden.valid);
}

TEST_F(Ptcc, ATextFieldWhoseStrRaisesFailsTheRecord)
{
    // Text fields are converted with Python's str, so a value whose conversion raises is the way
    // to make one fail.
    standin::exec("class Bad:\n    def __str__(self): raise RuntimeError('no')\n"
                  "d = b.DEFAULTS['read_module_iden'](); d['detector_name'] = Bad()\n"
                  "b.script('read_module_iden', {'return': d})");
    tr_ptcc_module_iden_t iden{};
    EXPECT_EQ(tr_PtccGetModuleIden(&iden), TR_PTCC_ERESP);
    // The text names the field; the exception's own message 'no' does not appear.
    EXPECT_STREQ(tr_PtccGetLastPythonError(), "field is not a string: detector_name");
    // The bad answer was used up, and the next call decodes the default one, so the failed
    // conversion leaves nothing behind that disturbs it.
    ASSERT_EQ(tr_PtccGetModuleIden(&iden), TR_PTCC_OK);
    EXPECT_STREQ(iden.detector_serial, "D-1");
    EXPECT_EQ(iden.cool_time, 120u);
}

// ---- Ports, path, module, counts ---------------------------------------

TEST_F(Ptcc, ListPortsCutsTheTextButCountsTheWholeList)
{
    char buffer[16];
    size_t count = 0;
    ASSERT_EQ(tr_PtccListPorts(buffer, sizeof buffer, &count), TR_PTCC_OK);
    // 15 characters fit beside the terminator: 12 for the first path, 1 for the newline and 2 of
    // the second path.
    EXPECT_STREQ(buffer, "/dev/ttyACM0\n/d");
    // The count covers the whole list and not what fitted, so a caller can tell that entries are
    // missing from the text.
    EXPECT_EQ(count, 2u);
}

TEST_F(Ptcc, ListPortsSkipsNonTextAndReportsFailureAsAnEmptyList)
{
    char buffer[64];
    size_t count = 99;
    // The integer and None are left out of both the text and the count, and no empty line marks
    // their place.
    answer("list_ports", "['/dev/a', 3, None, '/dev/b']");
    ASSERT_EQ(tr_PtccListPorts(buffer, sizeof buffer, &count), TR_PTCC_OK);
    EXPECT_STREQ(buffer, "/dev/a\n/dev/b");
    EXPECT_EQ(count, 2u);

    // Here a tuple is treated as no result, and the old buffer content is replaced by an empty
    // text.
    answer("list_ports", "('/dev/a',)"); // not a list
    ASSERT_EQ(tr_PtccListPorts(buffer, sizeof buffer, &count), TR_PTCC_OK);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(count, 0u);

    raise("list_ports", "OSError", "'x'");
    // A failed listing also returns OK with a count of 0, so to the caller it looks the same as a
    // system without ports.
    ASSERT_EQ(tr_PtccListPorts(buffer, sizeof buffer, &count), TR_PTCC_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(Ptcc, ListPortsWorksWithoutAnOpenDevice)
{
    // Listing has to work before a device is chosen, so it must not demand an open one.
    tr_PtccRelease();
    char buffer[64];
    size_t count = 0;
    ASSERT_EQ(tr_PtccListPorts(buffer, sizeof buffer, &count), TR_PTCC_OK);
    EXPECT_EQ(count, 2u);
}

TEST_F(Ptcc, DevicePathIsCutToTheBuffer)
{
    char buffer[9];
    ASSERT_EQ(tr_PtccGetDevicePath(buffer, sizeof buffer), TR_PTCC_OK);
    // Nine bytes hold eight characters and the terminator, so the path ends after "tty".
    EXPECT_STREQ(buffer, "/dev/tty");
    raise("port", "OSError", "'gone'");
    // A path that cannot be fetched is reported as an empty text with OK, so callers have to check
    // the text.
    ASSERT_EQ(tr_PtccGetDevicePath(buffer, sizeof buffer), TR_PTCC_OK);
    EXPECT_STREQ(buffer, "");
}

TEST_F(Ptcc, ModuleTypeAndItsFailures)
{
    tr_ptcc_module_t type = TR_PTCC_MODULE_NONE;
    ASSERT_EQ(tr_PtccGetModuleType(&type), TR_PTCC_OK);
    EXPECT_EQ(type, TR_PTCC_MODULE_LAB_M);
    // A text in place of the module number is a type error, which maps to "not supported".
    answer("module_type", "'labm'");
    EXPECT_EQ(tr_PtccGetModuleType(&type), TR_PTCC_ENOTSUP);
    raise("module_type", "RuntimeError", "'x'");
    EXPECT_EQ(tr_PtccGetModuleType(&type), TR_PTCC_EPYTHON);
    // Neither failure touched the output, so it still holds the value from the successful call.
    EXPECT_EQ(type, TR_PTCC_MODULE_LAB_M);
}

TEST_F(Ptcc, ErrorCountTakesTheWholeUnsignedRange)
{
    uint64_t count = 0;
    // The largest 64-bit value does not fit a signed integer, so the conversion must be unsigned
    // throughout.
    answer("error_count", "2**64 - 1");
    ASSERT_EQ(tr_PtccGetErrorCount(&count), TR_PTCC_OK);
    EXPECT_EQ(count, UINT64_MAX);
    // A negative count is a malformed response, whereas the text below is a wrong type and gets a
    // different code.
    answer("error_count", "-1");
    EXPECT_EQ(tr_PtccGetErrorCount(&count), TR_PTCC_ERESP);
    answer("error_count", "'many'");
    EXPECT_EQ(tr_PtccGetErrorCount(&count), TR_PTCC_ENOTSUP);
    // The maximum from the first call survives both failures.
    EXPECT_EQ(count, UINT64_MAX);
}

TEST_F(Ptcc, IsConnectedAsksTheDevicePackage)
{
    bool connected = false;
    ASSERT_EQ(tr_PtccIsConnected(&connected), TR_PTCC_OK);
    EXPECT_TRUE(connected);
    // The answer is judged by its truth, so the integer 0 serves as well as False.
    answer("is_open", "0");
    ASSERT_EQ(tr_PtccIsConnected(&connected), TR_PTCC_OK);
    EXPECT_FALSE(connected);
    // Set to true again so that the failing query has to write false itself; it reports "not
    // connected" with OK and no error code.
    connected = true;
    raise("is_open", "OSError", "'x'");
    ASSERT_EQ(tr_PtccIsConnected(&connected), TR_PTCC_OK);
    EXPECT_FALSE(connected);
}

// ---- Gains --------------------------------------------------------------

TEST_F(Ptcc, GainValuesCountThenFetch)
{
    size_t count = 0;
    ASSERT_EQ(tr_PtccGetLabMGainValues(nullptr, 0, &count), TR_PTCC_OK);
    EXPECT_EQ(count, 4u);
    float gains[2] = {-1, -1};
    ASSERT_EQ(tr_PtccGetLabMGainValues(gains, 2, &count), TR_PTCC_OK);
    // The count stays at 4 although two values were written, so a caller can see that its array
    // was too small.
    EXPECT_EQ(count, 4u);
    EXPECT_FLOAT_EQ(gains[0], 1.0f);
    EXPECT_FLOAT_EQ(gains[1], 10.0f);
}

TEST_F(Ptcc, GainValuesSkipItemsThatAreNotNumbers)
{
    answer("lab_m_gain_values", "[1, 'text', 10.0]");
    float gains[4] = {};
    size_t count = 0;
    ASSERT_EQ(tr_PtccGetLabMGainValues(gains, 4, &count), TR_PTCC_OK);
    // The text item is left out and the rest close up, so 10.0 lands at index 1 and the count is
    // 2.
    EXPECT_EQ(count, 2u);
    EXPECT_FLOAT_EQ(gains[0], 1.0f);
    EXPECT_FLOAT_EQ(gains[1], 10.0f);
    // The skipped item must not leave its conversion error behind as the last error.
    EXPECT_STREQ(tr_PtccGetLastPythonError(), "");
}

TEST_F(Ptcc, GainValuesMustBeASequence)
{
    // A dict has a length and can be iterated, but it is not a sequence, so it is refused with a
    // fixed text.
    answer("lab_m_gain_values", "{'a': 1}");
    size_t count = 7;
    EXPECT_EQ(tr_PtccGetLabMGainValues(nullptr, 0, &count), TR_PTCC_ERESP);
    // On failure the count keeps its earlier value, so it is meaningful only after OK.
    EXPECT_EQ(count, 7u);
    EXPECT_STREQ(tr_PtccGetLastPythonError(), "lab_m_gain_values did not return a sequence");
    raise("lab_m_gain_values", "NotImplementedError", "'no LabM'");
    EXPECT_EQ(tr_PtccGetLabMGainValues(nullptr, 0, &count), TR_PTCC_ENOTSUP);
}

// ---- Status texts and revision -----------------------------------------

TEST_F(Ptcc, StatusTextsLoseEveryQuoteCharacterWhole)
{
    // In UTF-8 the acute accent and the angle quotes begin with the same byte, C2, as the degree
    // sign, and the curly quotes with the same byte, E2, as the euro sign. Removing quotes byte by
    // byte would damage the two signs that must stay, so whole characters have to be compared.
    answer("status_text", "'\"a\" \\'b\\' `c` \\u00b4d\\u00b4 \\u2018e\\u2019 \\u201cword\\u201d "
                          "\\u00abf\\u00bb 20\\u00b0C \\u20ac'");
    // The literal is split after B0 because the following C would otherwise be read as another
    // digit of the hex escape.
    EXPECT_STREQ(tr_PtccGetStatusText(5), "a b c d e word f 20\xC2\xB0"
                                          "C \xE2\x82\xAC");
    EXPECT_EQ(lastCall("status_text"), "(5,)");
}

TEST_F(Ptcc, StatusTextFallsBackWhenThePackageFails)
{
    raise("status_text", "KeyError", "'x'");
    EXPECT_STREQ(tr_PtccGetStatusText(200), "unknown status code");
    // An answer that is not text is handled like an exception: the caller gets the fixed text and
    // needs no null check.
    answer("status_text", "17");
    EXPECT_STREQ(tr_PtccGetStatusText(200), "unknown status code");
}

TEST_F(Ptcc, ErrorStatusIsTheTruthOfTheAnswer)
{
    bool error = false;
    ASSERT_EQ(tr_PtccIsErrorStatus(200, &error), TR_PTCC_OK);
    EXPECT_TRUE(error);
    ASSERT_EQ(tr_PtccIsErrorStatus(3, &error), TR_PTCC_OK);
    EXPECT_FALSE(error);
    raise("is_error_status", "RuntimeError", "'x'");
    // A failing query returns an error code here, unlike the connection query, which turns a
    // failure into false.
    EXPECT_EQ(tr_PtccIsErrorStatus(3, &error), TR_PTCC_EPYTHON);
}

TEST_F(Ptcc, ProtocolRevisionWorksWithoutADeviceAndFallsBack)
{
    tr_PtccRelease();
    EXPECT_STREQ(tr_PtccGetProtocolRevision(), "standin-1");
    // With None in place of a text the getter still returns a usable string.
    answer("protocol_revision", "None");
    EXPECT_STREQ(tr_PtccGetProtocolRevision(), "unknown");
}

} // namespace
