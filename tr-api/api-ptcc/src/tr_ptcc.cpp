// The flat C interface over one process-wide ptcc::Bridge.
#include "tr_ptcc.h"

#include <tr_diag.h>
#include <tr_raw_value.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ptcc_bridge.h"
#include "ptcc_text.h"

namespace {

std::mutex g_interface;           // held for the whole of every call
ptcc::Bridge* g_bridge = nullptr; // created on first need, never destroyed
// True after the last open succeeded, false again after a close or a failed open. It is set only
// once bridgeOnDemand() has returned a bridge, so true implies that g_bridge is not null. The
// reverse does not hold: listing ports creates a bridge and leaves this false.
bool g_deviceOpen = false;

// The bridge, created and initialised if none exists yet; a bridge that
// cannot initialise is dropped so that the next call tries again.
ptcc::Bridge* bridgeOnDemand()
{
    // The caller must hold g_interface: neither the test nor the assignment below is guarded here.
    if (g_bridge == nullptr) {
        // Held by a unique_ptr until initialize() succeeds, so the early return destroys the
        // half-made bridge and g_bridge stays null.
        auto bridge = std::make_unique<ptcc::Bridge>();
        if (bridge->initialize() != ptcc::Ok)
            return nullptr;
        // Ownership passes to a plain pointer, so no destructor runs for the bridge at process
        // exit.
        g_bridge = bridge.release();
    }
    return g_bridge;
}

// Null without an open device, even when a bridge exists; callers turn that into TR_PTCC_ENOINIT.
// It goes by the recorded flag and does not ask the bridge about the link. The caller must hold
// g_interface, and the pointer is good for use only while it does.
ptcc::Bridge* openBridge()
{
    return g_deviceOpen ? g_bridge : nullptr;
}

// Enumerations arrive from C and Python as any int.
using tr::rawValue;

// Stores an int in an enumeration field by copying its bytes, because casting an int outside the
// range of an enumeration without a fixed underlying type is undefined in C++. The copy takes
// sizeof field bytes from value, so Enum must not be larger than int.
template <typename Enum>
void setRaw(Enum& field, int value)
{
    std::memcpy(&field, &value, sizeof field);
}

// Relies on ptcc::Result and tr_ptcc_error using the same numbers for the same outcome: a code
// from TR_PTCC_OK to TR_PTCC_EPYTHON passes through unchanged, and one outside that range becomes
// TR_PTCC_EIO. A new result therefore needs the same number in both enumerations, and the upper
// bound here has to follow if it is added at the end.
tr_ptcc_error toError(ptcc::Result result)
{
    const int code = static_cast<int>(result);
    if (code < TR_PTCC_OK || code > TR_PTCC_EPYTHON)
        return TR_PTCC_EIO;
    return static_cast<tr_ptcc_error>(code);
}

// The convert() overloads are chosen by the record types that readInto() is given. Each copies
// field by field, so a field added to a public record stays unset until it is added here too.
void convert(const ptcc::MonitorData& from, tr_ptcc_monitor_t* to)
{
    to->t_det = static_cast<float>(from.t_det);
    to->t_int = static_cast<float>(from.t_int);
    to->i_tec = static_cast<float>(from.i_tec);
    to->u_tec = static_cast<float>(from.u_tec);
    to->i_sup_plus = static_cast<float>(from.i_sup_plus);
    to->i_sup_minus = static_cast<float>(from.i_sup_minus);
    to->u_sup_plus = static_cast<float>(from.u_sup_plus);
    to->u_sup_minus = static_cast<float>(from.u_sup_minus);
    to->i_fan = static_cast<float>(from.i_fan);
    to->th_resistance = static_cast<float>(from.th_resistance);
    to->pwm = from.pwm;
    to->status = from.status;
    to->supply_on = from.supply_on;
    to->fan_on = from.fan_on;
    to->timestamp = from.timestamp;
    to->valid = from.valid;
}

void convert(const ptcc::BasicParams& from, tr_ptcc_params_t* to)
{
    to->setpoint = static_cast<float>(from.setpoint);
    to->i_tec_max = static_cast<float>(from.i_tec_max);
    to->u_sup_plus = static_cast<float>(from.u_sup_plus);
    to->u_sup_minus = static_cast<float>(from.u_sup_minus);
    to->pwm = static_cast<uint32_t>(from.pwm);
    // The modes go through setRaw() so that a number without an enumerator still reaches the
    // caller as it was read.
    setRaw(to->supply_ctrl, from.supply_ctrl);
    setRaw(to->fan_ctrl, from.fan_ctrl);
    setRaw(to->tec_ctrl, from.tec_ctrl);
    to->valid = from.valid;
}

void convert(const ptcc::Limits& from, tr_ptcc_limits_t* to)
{
    to->setpoint_min = static_cast<float>(from.setpoint_min);
    to->setpoint_max = static_cast<float>(from.setpoint_max);
    to->i_tec_max_min = static_cast<float>(from.i_tec_max_min);
    to->i_tec_max_max = static_cast<float>(from.i_tec_max_max);
    to->valid = from.valid;
}

void convert(const ptcc::LabMMonitor& from, tr_ptcc_labm_monitor_t* to)
{
    to->u_sup_plus = static_cast<float>(from.u_sup_plus);
    to->u_sup_minus = static_cast<float>(from.u_sup_minus);
    to->u_fan = static_cast<float>(from.u_fan);
    to->i_tec_plus = static_cast<float>(from.i_tec_plus);
    to->i_tec_minus = static_cast<float>(from.i_tec_minus);
    to->u_th1 = static_cast<float>(from.u_th1);
    to->u_th2 = static_cast<float>(from.u_th2);
    to->u_det = static_cast<float>(from.u_det);
    to->u_1st = static_cast<float>(from.u_1st);
    to->u_out = static_cast<float>(from.u_out);
    to->temperature = static_cast<float>(from.temperature);
    to->timestamp = from.timestamp;
    to->valid = from.valid;
}

void convert(const ptcc::LabMParams& from, tr_ptcc_labm_params_t* to)
{
    to->det_bias_u = static_cast<float>(from.det_bias_u);
    to->det_bias_i = static_cast<float>(from.det_bias_i);
    to->offset = static_cast<float>(from.offset);
    to->gain = static_cast<float>(from.gain);
    to->gain_code = from.gain_code;
    to->gain_known = from.gain_known;
    to->varactor = from.varactor;
    // As with the modes of the basic parameters, these three keep whatever number was read.
    setRaw(to->transimpedance, from.transimpedance);
    setRaw(to->coupling, from.coupling);
    setRaw(to->bandwidth, from.bandwidth);
    to->valid = from.valid;
}

void convert(const ptcc::LabMLimits& from, tr_ptcc_labm_limits_t* to)
{
    to->det_bias_u_min = static_cast<float>(from.det_bias_u_min);
    to->det_bias_u_max = static_cast<float>(from.det_bias_u_max);
    to->det_bias_i_min = static_cast<float>(from.det_bias_i_min);
    to->det_bias_i_max = static_cast<float>(from.det_bias_i_max);
    to->offset_min = static_cast<float>(from.offset_min);
    to->offset_max = static_cast<float>(from.offset_max);
    to->varactor_min = from.varactor_min;
    to->varactor_max = from.varactor_max;
    to->valid = from.valid;
}

void convert(const ptcc::DeviceIden& from, tr_ptcc_device_iden_t* to)
{
    // sizeof gives the capacity only because the public fields are arrays inside the record; with
    // pointer fields it would give the pointer's size. A longer text is cut to sizeof - 1 bytes
    // and still ends in NUL.
    ptcc::copyText(to->type, sizeof to->type, from.type);
    ptcc::copyText(to->name, sizeof to->name, from.name);
    ptcc::copyText(to->serial, sizeof to->serial, from.serial);
    to->firmware_version = from.firmware_version;
    to->hardware_version = from.hardware_version;
    to->valid = from.valid;
}

void convert(const ptcc::ModuleIden& from, tr_ptcc_module_iden_t* to)
{
    ptcc::copyText(to->type, sizeof to->type, from.type);
    ptcc::copyText(to->name, sizeof to->name, from.name);
    ptcc::copyText(to->detector_name, sizeof to->detector_name, from.detector_name);
    ptcc::copyText(to->serial, sizeof to->serial, from.serial);
    ptcc::copyText(to->detector_serial, sizeof to->detector_serial, from.detector_serial);
    to->cool_time = from.cool_time;
    to->valid = from.valid;
}

// A read through the open bridge into a bridge record, converted into the
// caller's record only on success.
template <typename Record, typename Public, typename Read>
tr_ptcc_error readInto(Public* out, Read read)
{
    // Checked before the lock, so a null record is reported as TR_PTCC_EIP whether or not a device
    // is open.
    if (out == nullptr)
        return TR_PTCC_EIP;
    std::lock_guard<std::mutex> lock(g_interface);
    ptcc::Bridge* bridge = openBridge();
    if (bridge == nullptr)
        return TR_PTCC_ENOINIT;
    // Record cannot be deduced from the arguments, so each caller names it; Public follows from
    // out. The read fills this local, which keeps a failed or partial read away from the caller's
    // record.
    Record record;
    const tr_ptcc_error code = toError(read(*bridge, record));
    if (code == TR_PTCC_OK)
        convert(record, out);
    return code;
}

// Runs call with g_interface held and a device open, and otherwise returns TR_PTCC_ENOINIT without
// running it. The mutex is not recursive, so call must not enter another function of this
// interface that locks it. The lambdas may capture parameters by reference because they finish
// before this returns.
template <typename Call>
tr_ptcc_error withOpenBridge(Call call)
{
    std::lock_guard<std::mutex> lock(g_interface);
    ptcc::Bridge* bridge = openBridge();
    if (bridge == nullptr)
        return TR_PTCC_ENOINIT;
    return toError(call(*bridge));
}

} // namespace

extern "C" {

// Opens a device, replacing the one already open. The old device is closed first, so if the new
// open fails neither is left open and later device calls return TR_PTCC_ENOINIT. TR_PTCC_EPYTHON
// here means that the bridge itself could not be set up.
tr_ptcc_error tr_PtccInitEx(const char* device, uint32_t baudrate)
{
    std::lock_guard<std::mutex> lock(g_interface);
    ptcc::Bridge* bridge = bridgeOnDemand();
    if (bridge == nullptr)
        return TR_PTCC_EPYTHON;
    if (g_deviceOpen) {
        bridge->close();
        // Cleared before the open, so the flag does not describe the closed device while the new
        // one is tried.
        g_deviceOpen = false;
    }
    // A null device is passed on as an empty text, so the bridge does not receive a null pointer.
    const tr_ptcc_error code = toError(bridge->open(device ? device : "", baudrate));
    g_deviceOpen = code == TR_PTCC_OK;
    return code;
}

// Takes no lock itself, because tr_PtccInitEx() does and a second lock on the same thread would
// deadlock.
tr_ptcc_error tr_PtccInit(void)
{
    return tr_PtccInitEx(nullptr, TR_PTCC_DEFAULT_BAUDRATE);
}

tr_ptcc_error tr_PtccInitDevice(const char* device)
{
    return tr_PtccInitEx(device, TR_PTCC_DEFAULT_BAUDRATE);
}

// Succeeds with nothing open too, so it can be repeated. The bridge object stays, and a later init
// reuses it instead of initialising a new one.
tr_ptcc_error tr_PtccRelease(void)
{
    std::lock_guard<std::mutex> lock(g_interface);
    if (g_bridge != nullptr)
        g_bridge->close();
    g_deviceOpen = false;
    return TR_PTCC_OK;
}

// Having no device is an answer here, not an error: the result is false with TR_PTCC_OK. With a
// device recorded as open, the bridge is asked for its present state.
tr_ptcc_error tr_PtccIsConnected(bool* connected)
{
    if (connected == nullptr)
        return TR_PTCC_EIP;
    std::lock_guard<std::mutex> lock(g_interface);
    ptcc::Bridge* bridge = openBridge();
    *connected = bridge != nullptr && bridge->isOpen();
    return TR_PTCC_OK;
}

tr_ptcc_error tr_PtccGetDevicePath(char* buffer, size_t size)
{
    // A size of 0 is refused because copyText() needs room for at least the terminating NUL.
    if (buffer == nullptr || size == 0)
        return TR_PTCC_EIP;
    return withOpenBridge([&](ptcc::Bridge& bridge) {
        ptcc::copyText(buffer, size, bridge.devicePath());
        return ptcc::Ok;
    });
}

tr_ptcc_error tr_PtccGetModuleType(tr_ptcc_module_t* type)
{
    if (type == nullptr)
        return TR_PTCC_EIP;
    return withOpenBridge([&](ptcc::Bridge& bridge) {
        // The bridge reports the type as an int; the caller's enumeration is written only when the
        // read succeeds.
        int value = 0;
        const ptcc::Result result = bridge.moduleType(value);
        if (result == ptcc::Ok)
            setRaw(*type, value);
        return result;
    });
}

// Needs no open device, since a port is usually looked up before the init; the bridge is created
// if necessary.
tr_ptcc_error tr_PtccListPorts(char* buffer, size_t size, size_t* count)
{
    if (buffer == nullptr || size == 0 || count == nullptr)
        return TR_PTCC_EIP;
    std::lock_guard<std::mutex> lock(g_interface);
    ptcc::Bridge* bridge = bridgeOnDemand();
    if (bridge == nullptr)
        return TR_PTCC_EPYTHON;
    // The count below comes from the full list, not from the buffer. If three ports are found and
    // the buffer holds only the first, count is still 3, which tells the caller that the text was
    // cut.
    const std::string ports = bridge->listPorts();
    ptcc::copyText(buffer, size, ports);
    *count = ptcc::countLines(ports);
    return TR_PTCC_OK;
}

// A value below the firmware limit draws a warning but is still applied. The test for an open
// bridge comes first, so a call without a device returns TR_PTCC_ENOINIT without the warning.
tr_ptcc_error tr_PtccSetThrottle(uint32_t ms)
{
    std::lock_guard<std::mutex> lock(g_interface);
    ptcc::Bridge* bridge = openBridge();
    if (bridge == nullptr)
        return TR_PTCC_ENOINIT;
    if (ms < TR_PTCC_THROTTLE_MS)
        TR_WARNING("throttle %u ms is below the firmware limit of %d ms, commands may be lost", ms,
                   TR_PTCC_THROTTLE_MS);
    return toError(bridge->setThrottleMs(ms));
}

tr_ptcc_error tr_PtccSetTimeout(uint32_t ms)
{
    return withOpenBridge([&](ptcc::Bridge& bridge) { return bridge.setTimeoutMs(ms); });
}

tr_ptcc_error tr_PtccReadMonitor(tr_ptcc_monitor_t* monitor)
{
    return readInto<ptcc::MonitorData>(
        monitor, [](ptcc::Bridge& b, ptcc::MonitorData& r) { return b.readMonitor(r); });
}

// Copies the bridge's cached record instead of starting a read. The result is TR_PTCC_OK whenever
// a device is open, so the record's valid field, not the return code, tells whether it holds data.
tr_ptcc_error tr_PtccGetMonitor(tr_ptcc_monitor_t* monitor)
{
    return readInto<ptcc::MonitorData>(monitor, [](ptcc::Bridge& b, ptcc::MonitorData& r) {
        r = b.cachedMonitor();
        return ptcc::Ok;
    });
}

tr_ptcc_error tr_PtccStartMonitoring(uint32_t period_ms)
{
    std::lock_guard<std::mutex> lock(g_interface);
    ptcc::Bridge* bridge = openBridge();
    if (bridge == nullptr)
        return TR_PTCC_ENOINIT;
    // Compared with the firmware minimum, not with the throttle in force.
    if (period_ms < TR_PTCC_THROTTLE_MS)
        TR_WARNING("polling period %u ms is shorter than the throttle interval %d ms", period_ms,
                   TR_PTCC_THROTTLE_MS);
    // The warning does not stop the start: a period of 1 ms is handed on as it is.
    return toError(bridge->startMonitoring(period_ms));
}

tr_ptcc_error tr_PtccStopMonitoring(void)
{
    return withOpenBridge([](ptcc::Bridge& bridge) {
        bridge.stopMonitoring();
        return ptcc::Ok;
    });
}

// Performs a full monitor read and keeps one field. It must not hold g_interface, because
// tr_PtccReadMonitor() locks it.
tr_ptcc_error tr_PtccGetTemperature(float* kelvin)
{
    if (kelvin == nullptr)
        return TR_PTCC_EIP;
    tr_ptcc_monitor_t monitor = {};
    const tr_ptcc_error code = tr_PtccReadMonitor(&monitor);
    if (code == TR_PTCC_OK)
        *kelvin = monitor.t_det;
    return code;
}

// rawValue() hands the register on as an int, so the bridge has to deal with numbers that have no
// enumerator.
tr_ptcc_error tr_PtccGetParams(tr_ptcc_register_t reg, tr_ptcc_params_t* params)
{
    return readInto<ptcc::BasicParams>(params, [&reg](ptcc::Bridge& b, ptcc::BasicParams& r) {
        return b.readBasicParams(r, rawValue(reg));
    });
}

// Reads the whole TR_PTCC_REG_USER_SET register for one field; like tr_PtccGetTemperature() it
// leaves the locking to the call it makes.
tr_ptcc_error tr_PtccGetSetpoint(float* kelvin)
{
    if (kelvin == nullptr)
        return TR_PTCC_EIP;
    tr_ptcc_params_t params = {};
    const tr_ptcc_error code = tr_PtccGetParams(TR_PTCC_REG_USER_SET, &params);
    if (code == TR_PTCC_OK)
        *kelvin = params.setpoint;
    return code;
}

tr_ptcc_error tr_PtccGetLimits(tr_ptcc_limits_t* limits)
{
    return readInto<ptcc::Limits>(limits, [](ptcc::Bridge& b, ptcc::Limits& r) { return b.readLimits(r); });
}

tr_ptcc_error tr_PtccSetSetpoint(float kelvin)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setTemperature(kelvin); });
}

tr_ptcc_error tr_PtccSetMaxCurrent(float amperes)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setMaxCurrent(amperes); });
}

tr_ptcc_error tr_PtccSetCooler(tr_ptcc_ctrl_t mode)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setCooler(rawValue(mode)); });
}

tr_ptcc_error tr_PtccSetFan(tr_ptcc_ctrl_t mode)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setFan(rawValue(mode)); });
}

tr_ptcc_error tr_PtccSetSupply(tr_ptcc_ctrl_t mode, float u_plus, float u_minus)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setSupply(rawValue(mode), u_plus, u_minus); });
}

// No range check in this layer: the value goes on as given and a refusal comes back through the
// result. In the concurrency test a ValueError from the package arrives as TR_PTCC_ERANGE.
tr_ptcc_error tr_PtccSetPwm(uint32_t value)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setPwm(value); });
}

tr_ptcc_error tr_PtccGetErrorCount(uint64_t* count)
{
    if (count == nullptr)
        return TR_PTCC_EIP;
    return withOpenBridge([&](ptcc::Bridge& b) {
        // A separate variable, because a reference to unsigned long long cannot bind to a uint64_t
        // on platforms where that is unsigned long.
        unsigned long long value = 0;
        const ptcc::Result result = b.errorCount(value);
        if (result == ptcc::Ok)
            *count = value;
        return result;
    });
}

tr_ptcc_error tr_PtccReadLabMMonitor(tr_ptcc_labm_monitor_t* monitor)
{
    return readInto<ptcc::LabMMonitor>(
        monitor, [](ptcc::Bridge& b, ptcc::LabMMonitor& r) { return b.readLabMMonitor(r); });
}

// Cached like tr_PtccGetMonitor(), with the same need to look at valid.
tr_ptcc_error tr_PtccGetLabMMonitor(tr_ptcc_labm_monitor_t* monitor)
{
    return readInto<ptcc::LabMMonitor>(monitor, [](ptcc::Bridge& b, ptcc::LabMMonitor& r) {
        r = b.cachedLabMMonitor();
        return ptcc::Ok;
    });
}

tr_ptcc_error tr_PtccGetLabMParams(tr_ptcc_register_t reg, tr_ptcc_labm_params_t* params)
{
    return readInto<ptcc::LabMParams>(
        params, [&reg](ptcc::Bridge& b, ptcc::LabMParams& r) { return b.readLabMParams(r, rawValue(reg)); });
}

tr_ptcc_error tr_PtccGetLabMLimits(tr_ptcc_labm_limits_t* limits)
{
    return readInto<ptcc::LabMLimits>(
        limits, [](ptcc::Bridge& b, ptcc::LabMLimits& r) { return b.readLabMLimits(r); });
}

tr_ptcc_error tr_PtccSetLabMDetectorBiasVoltage(float volts)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setLabMDetectorBiasVoltage(volts); });
}

tr_ptcc_error tr_PtccSetLabMDetectorBiasCurrent(float amperes)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setLabMDetectorBiasCurrent(amperes); });
}

tr_ptcc_error tr_PtccSetLabMOffset(float volts)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setLabMOffset(volts); });
}

tr_ptcc_error tr_PtccSetLabMGain(float gain)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setLabMGain(gain); });
}

tr_ptcc_error tr_PtccSetLabMGainCode(uint32_t code)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setLabMGainCode(code); });
}

tr_ptcc_error tr_PtccSetLabMVaractor(uint32_t code)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setLabMVaractor(code); });
}

tr_ptcc_error tr_PtccSetLabMTransimpedance(tr_ptcc_trans_t value)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setLabMTransimpedance(rawValue(value)); });
}

tr_ptcc_error tr_PtccSetLabMCoupling(tr_ptcc_coupling_t value)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setLabMCoupling(rawValue(value)); });
}

tr_ptcc_error tr_PtccSetLabMBandwidth(tr_ptcc_bw_t value)
{
    return withOpenBridge([&](ptcc::Bridge& b) { return b.setLabMBandwidth(rawValue(value)); });
}

// Can be called twice: first with a null values and capacity 0 to learn the number of gains, then
// with an array of that size. On failure neither values nor count is written.
tr_ptcc_error tr_PtccGetLabMGainValues(float* values, size_t capacity, size_t* count)
{
    if (count == nullptr || (values == nullptr && capacity != 0))
        return TR_PTCC_EIP;
    return withOpenBridge([&](ptcc::Bridge& b) {
        std::vector<double> gains;
        const ptcc::Result result = b.labMGainValues(gains);
        if (result != ptcc::Ok)
            return result;
        *count = gains.size();
        // Both bounds matter: with 5 gains and a capacity of 3, values[0] to values[2] are filled
        // and count is 5; with a capacity of 8, the last three elements keep their old contents.
        for (size_t i = 0; i < gains.size() && i < capacity; ++i)
            values[i] = static_cast<float>(gains[i]);
        return ptcc::Ok;
    });
}

tr_ptcc_error tr_PtccGetDeviceIden(tr_ptcc_device_iden_t* iden)
{
    return readInto<ptcc::DeviceIden>(
        iden, [](ptcc::Bridge& b, ptcc::DeviceIden& r) { return b.readDeviceIden(r); });
}

tr_ptcc_error tr_PtccGetModuleIden(tr_ptcc_module_iden_t* iden)
{
    return readInto<ptcc::ModuleIden>(
        iden, [](ptcc::Bridge& b, ptcc::ModuleIden& r) { return b.readModuleIden(r); });
}

// Works without an open device. The returned pointer stays valid after the lock is released
// because the text belongs to the calling thread; that thread's next call of this function
// overwrites it.
const char* tr_PtccGetStatusText(uint8_t status)
{
    thread_local std::string text;
    std::lock_guard<std::mutex> lock(g_interface);
    ptcc::Bridge* bridge = bridgeOnDemand();
    if (bridge == nullptr)
        return "unknown status code";
    text = ptcc::removeQuotes(bridge->statusText(status));
    return text.c_str();
}

// Depends on the bridge but not on a device, so its setup failure is TR_PTCC_EPYTHON and not
// TR_PTCC_ENOINIT.
tr_ptcc_error tr_PtccIsErrorStatus(uint8_t status, bool* is_error)
{
    if (is_error == nullptr)
        return TR_PTCC_EIP;
    std::lock_guard<std::mutex> lock(g_interface);
    ptcc::Bridge* bridge = bridgeOnDemand();
    if (bridge == nullptr)
        return TR_PTCC_EPYTHON;
    bool value = false;
    const tr_ptcc_error code = toError(bridge->isErrorStatus(status, value));
    if (code == TR_PTCC_OK)
        *is_error = value;
    return code;
}

// Needs neither lock nor bridge, so it can explain a failed init. The code passes through
// rawValue() because a C caller may hand in any int.
const char* tr_PtccGetErrorText(tr_ptcc_error code)
{
    return ptcc::resultText(static_cast<ptcc::Result>(rawValue(code)));
}

// Does not take g_interface, so it does not queue behind a device call running on another thread.
// The copy is per thread and lasts until that thread asks again.
const char* tr_PtccGetLastPythonError(void)
{
    thread_local std::string text;
    text = ptcc::lastPythonError();
    return text.c_str();
}

const char* tr_PtccGetVersion(void)
{
    return "3.03-903-307d7a67b";
}

// Creates the bridge if needed but opens no device. The test helpers in standin.cpp use this to
// get the interpreter started, so that effect has to stay.
const char* tr_PtccGetProtocolRevision(void)
{
    thread_local std::string text;
    std::lock_guard<std::mutex> lock(g_interface);
    ptcc::Bridge* bridge = bridgeOnDemand();
    if (bridge == nullptr)
        return "unknown";
    text = bridge->protocolRevision();
    return text.c_str();
}

} // extern "C"
