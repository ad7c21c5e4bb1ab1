// The C library against the cooler simulator on a pseudo-terminal, with the
// real bridge module and device package. Run beside a fresh simulator by
// ptcc-sim-run, which passes the port and the control socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <tr_ptcc.h>
#include <tr_testing/stderr_capture.h>
#include <tr_testing/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// Runs the C library end to end against a simulated controller: library calls travel over the
// serial link named in PTCC_SIM_LINK, while text commands on a Unix socket change how the
// simulator behaves. The fixture ends a silent mode, opens the link with short timings and
// releases it after the test. Simulator state can outlast a test, so one that changes a mode has
// to set it back. An unset variable reads as an empty text, which is what the fixture checks for.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// One command on the simulator's control socket; returns its answer line.
std::string control(const std::string& command)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A missing socket yields this text and a failed connect or short write an empty one; neither
    // equals "ok", so the caller's assertion fails.
    if (fd < 0)
        return "socket failed";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short, so the path stays terminated even
    // when it is too long and gets cut.
    std::strncpy(address.sun_path, env("PTCC_SIM_CONTROL").c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char c;
            // Reading ends at the newline, at end of file or on an error; the newline itself is
            // not part of the answer.
            while (read(fd, &c, 1) == 1 && c != '\n')
                answer += c;
        }
    }
    close(fd);
    return answer;
}

bool eventually(const std::function<bool()>& condition)
{
    // The condition is tried repeatedly for up to 30 s, so it must be fit to run more than once,
    // as the reopening in the unplug test is.
    return tr_testing::waitFor(condition, 30s, 50ms);
}

class Simulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(env("PTCC_SIM_LINK").empty()) << "run me through ptcc-sim-run";
        // An earlier test that failed between "silent on" and "silent off" would otherwise leave
        // the simulator mute for this one.
        ASSERT_EQ(control("silent off"), "ok");
        tr_testing::StderrCapture stderrCapture; // the low-throttle warning
        const tr_ptcc_error code = open();
        stderrCapture.stop();
        ASSERT_EQ(code, TR_PTCC_OK) << tr_PtccGetLastPythonError();
    }
    void TearDown() override { tr_PtccRelease(); }

    // Opens by path with a short throttle and time-out so the tests stay fast.
    static tr_ptcc_error open()
    {
        const tr_ptcc_error code = tr_PtccInitDevice(env("PTCC_SIM_LINK").c_str());
        // The throttle can be set only on an open device, so both timings follow a successful open
        // and have to be applied again after each reopening.
        if (code == TR_PTCC_OK) {
            tr_PtccSetThrottle(1);
            tr_PtccSetTimeout(500);
        }
        return code;
    }
};

TEST_F(Simulator, OpensByPathAndIdentifiesTheController)
{
    bool connected = false;
    ASSERT_EQ(tr_PtccIsConnected(&connected), TR_PTCC_OK);
    EXPECT_TRUE(connected);
    char path[256];
    ASSERT_EQ(tr_PtccGetDevicePath(path, sizeof path), TR_PTCC_OK);
    EXPECT_FALSE(std::string(path).empty());
    tr_ptcc_device_iden_t device{};
    ASSERT_EQ(tr_PtccGetDeviceIden(&device), TR_PTCC_OK) << tr_PtccGetLastPythonError();
    EXPECT_TRUE(device.valid);
    EXPECT_GT(std::strlen(device.serial), 0u);
    tr_ptcc_module_iden_t module{};
    ASSERT_EQ(tr_PtccGetModuleIden(&module), TR_PTCC_OK);
    EXPECT_TRUE(module.valid);
    tr_ptcc_module_t type = TR_PTCC_MODULE_NONE;
    ASSERT_EQ(tr_PtccGetModuleType(&type), TR_PTCC_OK);
    EXPECT_EQ(type, TR_PTCC_MODULE_LAB_M);
    // "unknown" is the fallback text, so a different answer means that the revision really came
    // through the bridge.
    EXPECT_STRNE(tr_PtccGetProtocolRevision(), "unknown");
}

TEST_F(Simulator, OpensByProbingTheCandidatePorts)
{
    // The fixture already holds the port; it is given up first so that the probing open below
    // starts from a closed device.
    tr_PtccRelease();
    char ports[1024];
    size_t count = 0;
    ASSERT_EQ(tr_PtccListPorts(ports, sizeof ports, &count), TR_PTCC_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_THAT(std::string(ports), HasSubstr("ttySIM0"));
    // This open bypasses the fixture's helper, so the short throttle and time-out are not applied
    // to it.
    ASSERT_EQ(tr_PtccInit(), TR_PTCC_OK) << tr_PtccGetLastPythonError();
    float kelvin = 0;
    EXPECT_EQ(tr_PtccGetTemperature(&kelvin), TR_PTCC_OK);
    EXPECT_GT(kelvin, 100.0f);
}

TEST_F(Simulator, ControllerSettingsAreWrittenAndReadBack)
{
    ASSERT_EQ(tr_PtccSetSetpoint(250.0f), TR_PTCC_OK) << tr_PtccGetLastPythonError();
    ASSERT_EQ(tr_PtccSetMaxCurrent(1.25f), TR_PTCC_OK);
    ASSERT_EQ(tr_PtccSetCooler(TR_PTCC_CTRL_ON), TR_PTCC_OK);
    ASSERT_EQ(tr_PtccSetFan(TR_PTCC_CTRL_OFF), TR_PTCC_OK);
    ASSERT_EQ(tr_PtccSetSupply(TR_PTCC_CTRL_ON, 10.0f, -9.0f), TR_PTCC_OK);
    ASSERT_EQ(tr_PtccSetPwm(500), TR_PTCC_OK);

    tr_ptcc_params_t set{};
    // The settings are read back from the user-set register in one record, which also shows that a
    // later setter did not disturb an earlier value.
    ASSERT_EQ(tr_PtccGetParams(TR_PTCC_REG_USER_SET, &set), TR_PTCC_OK);
    EXPECT_FLOAT_EQ(set.setpoint, 250.0f);
    EXPECT_FLOAT_EQ(set.i_tec_max, 1.25f);
    EXPECT_EQ(set.tec_ctrl, TR_PTCC_CTRL_ON);
    EXPECT_EQ(set.fan_ctrl, TR_PTCC_CTRL_OFF);
    EXPECT_EQ(set.supply_ctrl, TR_PTCC_CTRL_ON);
    EXPECT_FLOAT_EQ(set.u_sup_plus, 10.0f);
    EXPECT_FLOAT_EQ(set.u_sup_minus, -9.0f);
    EXPECT_EQ(set.pwm, 500u);
    float kelvin = 0;
    ASSERT_EQ(tr_PtccGetSetpoint(&kelvin), TR_PTCC_OK);
    EXPECT_FLOAT_EQ(kelvin, 250.0f);

    tr_ptcc_limits_t limits{};
    ASSERT_EQ(tr_PtccGetLimits(&limits), TR_PTCC_OK);
    EXPECT_TRUE(limits.valid);
    tr_testing::StderrCapture stderrCapture;
    // 50 K above the reported maximum must be refused; the setpoint read afterwards has to be the
    // 250 K written before.
    EXPECT_EQ(tr_PtccSetSetpoint(limits.setpoint_max + 50.0f), TR_PTCC_ERANGE);
    stderrCapture.stop();
    EXPECT_STRNE(tr_PtccGetLastPythonError(), "");
    ASSERT_EQ(tr_PtccGetSetpoint(&kelvin), TR_PTCC_OK);
    EXPECT_FLOAT_EQ(kelvin, 250.0f);
}

TEST_F(Simulator, LabMSettingsAreWrittenAndReadBack)
{
    size_t count = 0;
    // A null array with capacity 0 asks for the count alone, which then sizes the vector for the
    // second call.
    ASSERT_EQ(tr_PtccGetLabMGainValues(nullptr, 0, &count), TR_PTCC_OK);
    // At least two gains are needed because gains[1] is written and compared below.
    ASSERT_GT(count, 1u);
    std::vector<float> gains(count);
    ASSERT_EQ(tr_PtccGetLabMGainValues(gains.data(), gains.size(), &count), TR_PTCC_OK);

    ASSERT_EQ(tr_PtccSetLabMDetectorBiasVoltage(1.25f), TR_PTCC_OK) << tr_PtccGetLastPythonError();
    ASSERT_EQ(tr_PtccSetLabMDetectorBiasCurrent(0.001f), TR_PTCC_OK);
    ASSERT_EQ(tr_PtccSetLabMOffset(-0.5f), TR_PTCC_OK);
    ASSERT_EQ(tr_PtccSetLabMVaractor(100), TR_PTCC_OK);
    ASSERT_EQ(tr_PtccSetLabMTransimpedance(TR_PTCC_TRANS_HIGH), TR_PTCC_OK);
    ASSERT_EQ(tr_PtccSetLabMCoupling(TR_PTCC_COUPLING_DC), TR_PTCC_OK);
    ASSERT_EQ(tr_PtccSetLabMBandwidth(TR_PTCC_BW_MID), TR_PTCC_OK);
    ASSERT_EQ(tr_PtccSetLabMGain(gains[1]), TR_PTCC_OK);

    tr_ptcc_labm_params_t p{};
    ASSERT_EQ(tr_PtccGetLabMParams(TR_PTCC_REG_USER_SET, &p), TR_PTCC_OK);
    EXPECT_NEAR(p.det_bias_u, 1.25f, 1e-3);
    // The tolerance is tighter here because the value is only 0.001: 1e-5 is one percent of it,
    // while 1e-3 would be as large as the value itself.
    EXPECT_NEAR(p.det_bias_i, 0.001f, 1e-5);
    EXPECT_NEAR(p.offset, -0.5f, 1e-3);
    EXPECT_EQ(p.varactor, 100u);
    EXPECT_EQ(p.transimpedance, TR_PTCC_TRANS_HIGH);
    EXPECT_EQ(p.coupling, TR_PTCC_COUPLING_DC);
    EXPECT_EQ(p.bandwidth, TR_PTCC_BW_MID);
    EXPECT_TRUE(p.gain_known);
    EXPECT_FLOAT_EQ(p.gain, gains[1]);

    // Selecting by code replaces the gain chosen by value above, so the record is read again.
    ASSERT_EQ(tr_PtccSetLabMGainCode(0), TR_PTCC_OK);
    ASSERT_EQ(tr_PtccGetLabMParams(TR_PTCC_REG_USER_SET, &p), TR_PTCC_OK);
    EXPECT_EQ(p.gain_code, 0u);
    tr_ptcc_labm_limits_t limits{};
    ASSERT_EQ(tr_PtccGetLabMLimits(&limits), TR_PTCC_OK);
    EXPECT_TRUE(limits.valid);
    tr_ptcc_labm_monitor_t monitor{};
    ASSERT_EQ(tr_PtccReadLabMMonitor(&monitor), TR_PTCC_OK);
    EXPECT_TRUE(monitor.valid);
}

TEST_F(Simulator, StatusTextsComeWithoutQuotes)
{
    ASSERT_EQ(control("status 18"), "ok");
    tr_ptcc_monitor_t m{};
    ASSERT_EQ(tr_PtccReadMonitor(&m), TR_PTCC_OK);
    EXPECT_EQ(m.status, 18);
    bool error = false;
    ASSERT_EQ(tr_PtccIsErrorStatus(m.status, &error), TR_PTCC_OK);
    EXPECT_TRUE(error);
    const std::string text = tr_PtccGetStatusText(m.status);
    EXPECT_THAT(text, HasSubstr(" TH pins"));
    // These three bytes are the UTF-8 form of the left double quotation mark.
    EXPECT_EQ(text.find("\xE2\x80\x9C"), std::string::npos);
    // The forced status would otherwise stay in place for later tests.
    ASSERT_EQ(control("status auto"), "ok");
}

TEST_F(Simulator, RejectedFramesAreCountedAndRetried)
{
    // One damaged frame is asked for, yet the read below must still succeed, so the retry happens
    // inside the library call.
    ASSERT_EQ(control("corrupt 1"), "ok");
    tr_ptcc_monitor_t m{};
    ASSERT_EQ(tr_PtccReadMonitor(&m), TR_PTCC_OK);
    uint64_t rejected = 0;
    ASSERT_EQ(tr_PtccGetErrorCount(&rejected), TR_PTCC_OK);
    // A lower bound is used because frames rejected earlier may be included in the count.
    EXPECT_GE(rejected, 1u);
}

TEST_F(Simulator, TimesOutAndReconnectsAfterAnUnplug)
{
    ASSERT_EQ(control("silent on"), "ok");
    tr_ptcc_monitor_t m{};
    tr_testing::StderrCapture stderrCapture;
    EXPECT_EQ(tr_PtccReadMonitor(&m), TR_PTCC_ETIMEOUT);
    // Answers are switched back on before the unplugging, so the next failure comes from the lost
    // port and not from silence.
    ASSERT_EQ(control("silent off"), "ok");

    ASSERT_EQ(control("unplug 2"), "ok");
    EXPECT_EQ(tr_PtccReadMonitor(&m), TR_PTCC_EIO);
    stderrCapture.stop();
    // Starting from true makes sure that the false checked below was written by the call.
    bool connected = true;
    ASSERT_EQ(tr_PtccIsConnected(&connected), TR_PTCC_OK);
    EXPECT_FALSE(connected);

    // The service's way back: release and open again until the port returns.
    tr_testing::StderrCapture stderrCapture2;
    // Each try releases first and then opens, which also restores the short timings. The captured
    // stderr takes the log lines of the tries that fail before the port is back.
    EXPECT_TRUE(eventually([] {
        tr_PtccRelease();
        return open() == TR_PTCC_OK;
    }));
    stderrCapture2.stop();
    ASSERT_EQ(tr_PtccReadMonitor(&m), TR_PTCC_OK);
    EXPECT_TRUE(m.valid);
}

TEST_F(Simulator, ThePollerKeepsTheCacheFresh)
{
    tr_testing::StderrCapture stderrCapture;
    // 100 ms is shorter than the 550 ms throttle interval, which draws a warning but does not
    // prevent the start.
    ASSERT_EQ(tr_PtccStartMonitoring(100), TR_PTCC_OK);
    stderrCapture.stop();
    tr_ptcc_monitor_t first{};
    // The getter succeeds with an empty record before the first sample, so the return code alone
    // would not do; valid has to be checked as well.
    ASSERT_TRUE(eventually([&] { return tr_PtccGetMonitor(&first) == TR_PTCC_OK && first.valid; }));
    tr_ptcc_monitor_t later{};
    // A larger timestamp can come only from a further sample, so this shows that polling goes on
    // after the first one.
    EXPECT_TRUE(eventually(
        [&] { return tr_PtccGetMonitor(&later) == TR_PTCC_OK && later.timestamp > first.timestamp; }));
    tr_ptcc_labm_monitor_t labm{};
    // Within a cycle the LabM read comes after the general one, so its cache may fill later and
    // gets a wait of its own.
    EXPECT_TRUE(eventually([&] { return tr_PtccGetLabMMonitor(&labm) == TR_PTCC_OK && labm.valid; }));
    EXPECT_EQ(tr_PtccStopMonitoring(), TR_PTCC_OK);
}

} // namespace
