// ptcc::Bridge: the embedded interpreter's side of the cooler library. It
// calls the bridge module tr_ptcc_bridge, decodes its dictionaries into
// double-precision records, maps Python exceptions to result codes and keeps
// the background poller's monitor caches.
#ifndef PTCC_BRIDGE_H
#define PTCC_BRIDGE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ptcc {

// Same numbering as tr_ptcc_error.
enum Result : int {
    Ok = 0,
    NoInit = 1,
    OpenFailed = 2,
    Io = 3,
    Timeout = 4,
    BadResponse = 5,
    InvalidParameter = 6,
    OutOfRange = 7,
    NotSupported = 8,
    NoDevice = 9,
    PythonError = 10,
};

const char* resultText(Result code);

// The last Python or decoding failure; empty after a successful device call.
// A thread whose own last call failed gets that call's text, which the
// poller's later reads neither clear nor replace; other threads get the text
// of whichever call came last. Takes the interpreter mutex for the latter.
std::string lastPythonError();

struct MonitorData {
    double t_det = 0, t_int = 0, i_tec = 0, u_tec = 0, i_sup_plus = 0, i_sup_minus = 0, u_sup_plus = 0,
           u_sup_minus = 0, i_fan = 0, th_resistance = 0;
    uint32_t pwm = 0;
    uint8_t status = 0;
    bool supply_on = false, fan_on = false;
    int64_t timestamp = 0;
    bool valid = false;
};

struct BasicParams {
    double setpoint = 0, i_tec_max = 0, u_sup_plus = 0, u_sup_minus = 0;
    int32_t pwm = 0, supply_ctrl = 0, fan_ctrl = 0, tec_ctrl = 0;
    bool valid = false;
};

struct Limits {
    double setpoint_min = 0, setpoint_max = 0, i_tec_max_min = 0, i_tec_max_max = 0;
    bool valid = false;
};

struct LabMMonitor {
    double u_sup_plus = 0, u_sup_minus = 0, u_fan = 0, i_tec_plus = 0, i_tec_minus = 0, u_th1 = 0, u_th2 = 0,
           u_det = 0, u_1st = 0, u_out = 0, temperature = 0;
    int64_t timestamp = 0;
    bool valid = false;
};

struct LabMParams {
    double det_bias_u = 0, det_bias_i = 0, offset = 0, gain = 0;
    uint32_t gain_code = 0;
    bool gain_known = false;
    uint32_t varactor = 0;
    int32_t transimpedance = 0, coupling = 0, bandwidth = 0;
    bool valid = false;
};

struct LabMLimits {
    double det_bias_u_min = 0, det_bias_u_max = 0, det_bias_i_min = 0, det_bias_i_max = 0, offset_min = 0,
           offset_max = 0;
    uint32_t varactor_min = 0, varactor_max = 0;
    bool valid = false;
};

struct DeviceIden {
    std::string type, name, serial;
    uint32_t firmware_version = 0, hardware_version = 0;
    bool valid = false;
};

struct ModuleIden {
    std::string type, name, detector_name, serial, detector_serial;
    uint32_t cool_time = 0;
    bool valid = false;
};

class Bridge {
public:
    Bridge() = default;
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    Result initialize();
    // An empty port asks the device package to probe every candidate.
    Result open(const std::string& port, unsigned baud);
    void close();

    bool isOpen() const;
    std::string devicePath() const;
    std::string listPorts() const;
    Result moduleType(int& type) const;
    std::string protocolRevision() const;
    std::string statusText(int code) const;
    Result isErrorStatus(int code, bool& isError) const;
    Result errorCount(unsigned long long& count) const;

    Result setThrottleMs(unsigned ms);
    Result setTimeoutMs(unsigned ms);
    Result setTemperature(double kelvin);
    Result setMaxCurrent(double amperes);
    Result setCooler(int mode);
    Result setFan(int mode);
    Result setSupply(int mode, double plus, double minus);
    Result setPwm(unsigned value);
    Result setLabMDetectorBiasVoltage(double volts);
    Result setLabMDetectorBiasCurrent(double amperes);
    Result setLabMOffset(double volts);
    Result setLabMGain(double gain);
    Result setLabMGainCode(unsigned code);
    Result setLabMVaractor(unsigned code);
    Result setLabMTransimpedance(int value);
    Result setLabMCoupling(int value);
    Result setLabMBandwidth(int value);

    Result readMonitor(MonitorData& out);
    Result readBasicParams(BasicParams& out, int reg);
    Result readLimits(Limits& out);
    Result readLabMMonitor(LabMMonitor& out);
    Result readLabMParams(LabMParams& out, int reg);
    Result readLabMLimits(LabMLimits& out);
    Result readDeviceIden(DeviceIden& out);
    Result readModuleIden(ModuleIden& out);
    Result labMGainValues(std::vector<double>& out);

    Result startMonitoring(unsigned periodMs);
    void stopMonitoring();
    MonitorData cachedMonitor() const;
    LabMMonitor cachedLabMMonitor() const;

private:
    template <typename... Args>
    Result deviceSetter(const char* function, const char* format, Args... args);
    template <typename... Args>
    Result bridgeSetter(const char* function, const char* format, Args... args);
    template <typename Record>
    Result readRecord(const char* function, Record& out, std::optional<int> reg);
    // A monitor read: decoded, stamped, then kept as the latest sample.
    template <class Monitor>
    Result readSample(const char* function, Monitor& out, Monitor& cache);
    bool usable() const;
    void poll(unsigned periodMs);

    mutable std::mutex m_cacheMutex;
    MonitorData m_monitorCache;
    LabMMonitor m_labmCache;
    std::thread m_poller;
    std::atomic<bool> m_running{false};
    std::condition_variable m_wake;
    std::mutex m_wakeMutex;
    // Atomic because the poller reads it while the interface may initialise.
    std::atomic<bool> m_initialised{false};
};

} // namespace ptcc

#endif
