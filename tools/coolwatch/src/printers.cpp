#include "printers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "json.h"
#include "names.h"

namespace coolwatch {

namespace {

const char *onOff(bool on) { return on ? "on" : "off"; }

void printLine(const std::string &text)
{
    std::printf("%s\n", text.c_str());
}

bool isErrorStatus(uint8_t status)
{
    bool is_error = false;
    tr_PtccIsErrorStatus(status, &is_error);
    return is_error;
}

std::string devicePath()
{
    char path[1024] = "";
    tr_PtccGetDevicePath(path, sizeof path);
    return path;
}

} // namespace

void reportError(const char *what, tr_ptcc_error code)
{
    const std::string python = tr_PtccGetLastPythonError();
    if (python.empty()) {
        std::fprintf(stderr, "[Error] %s: %s\n", what, tr_PtccGetErrorText(code));
    } else {
        std::fprintf(stderr, "[Error] %s: %s (%s)\n", what, tr_PtccGetErrorText(code),
                     python.c_str());
    }
}

void printMonitor(const tr_ptcc_monitor_t &m)
{
    std::printf("Detector temperature = %8.3f K\n", m.t_det);
    std::printf("Internal temperature = %8.1f C\n", m.t_int);
    std::printf("TEC current          = %8.4f A\n", m.i_tec);
    std::printf("TEC voltage          = %8.3f V\n", m.u_tec);
    std::printf("Supply current +/-   = %8.4f / %8.4f A\n", m.i_sup_plus, m.i_sup_minus);
    std::printf("Supply voltage +/-   = %8.3f / %8.3f V\n", m.u_sup_plus, m.u_sup_minus);
    std::printf("Fan current          = %8.4f A\n", m.i_fan);
    std::printf("Thermistor           = %8.1f Ohm\n", m.th_resistance);
    std::printf("PWM                  = %8u\n", m.pwm);
    std::printf("Supply / fan         = %s / %s\n", onOff(m.supply_on), onOff(m.fan_on));
    const bool is_error = isErrorStatus(m.status);
    // The status text is fetched last: it lives until the next such call.
    std::printf("Status               = %u %s - %s\n", m.status, is_error ? "[ERROR]" : "",
                tr_PtccGetStatusText(m.status));
}

void printMonitorJson(const tr_ptcc_monitor_t &m)
{
    JsonObject json;
    json.number("t_det", "%.3f", m.t_det)
        .number("t_int", "%.1f", m.t_int)
        .number("i_tec", "%.4f", m.i_tec)
        .number("u_tec", "%.3f", m.u_tec)
        .number("i_sup_plus", "%.4f", m.i_sup_plus)
        .number("i_sup_minus", "%.4f", m.i_sup_minus)
        .number("u_sup_plus", "%.3f", m.u_sup_plus)
        .number("u_sup_minus", "%.3f", m.u_sup_minus)
        .number("i_fan", "%.4f", m.i_fan)
        .number("th_resistance", "%.1f", m.th_resistance)
        .unsignedInteger("pwm", m.pwm)
        .boolean("supply_on", m.supply_on)
        .boolean("fan_on", m.fan_on)
        .unsignedInteger("status", m.status)
        .boolean("is_error", isErrorStatus(m.status))
        .text("status_text", tr_PtccGetStatusText(m.status))
        .boolean("valid", m.valid)
        .integer("timestamp", m.timestamp);
    printLine(json.str());
    std::fflush(stdout);
}

bool printParams(tr_ptcc_register_t reg, bool json)
{
    tr_ptcc_params_t p{};
    const tr_ptcc_error code = tr_PtccGetParams(reg, &p);
    if (code != TR_PTCC_OK) {
        reportError("Can't read parameters", code);
        return false;
    }
    if (json) {
        JsonObject out;
        out.text("register", registerName(reg))
            .number("setpoint", "%.3f", p.setpoint)
            .number("i_tec_max", "%.4f", p.i_tec_max)
            .number("u_sup_plus", "%.3f", p.u_sup_plus)
            .number("u_sup_minus", "%.3f", p.u_sup_minus)
            .unsignedInteger("pwm", p.pwm)
            .text("supply_ctrl", ctrlName(p.supply_ctrl))
            .text("fan_ctrl", ctrlName(p.fan_ctrl))
            .text("tec_ctrl", ctrlName(p.tec_ctrl));
        printLine(out.str());
        return true;
    }
    std::printf("Register             = %s\n", registerName(reg));
    std::printf("Setpoint             = %8.3f K\n", p.setpoint);
    std::printf("TEC current limit    = %8.4f A\n", p.i_tec_max);
    std::printf("Supply voltage +/-   = %8.3f / %8.3f V\n", p.u_sup_plus, p.u_sup_minus);
    std::printf("PWM                  = %8u\n", p.pwm);
    std::printf("Supply control       = %s\n", ctrlName(p.supply_ctrl));
    std::printf("Fan control          = %s\n", ctrlName(p.fan_ctrl));
    std::printf("Cooler control       = %s\n", ctrlName(p.tec_ctrl));
    return true;
}

bool printLabMMonitor(bool json)
{
    tr_ptcc_labm_monitor_t m{};
    const tr_ptcc_error code = tr_PtccReadLabMMonitor(&m);
    if (code != TR_PTCC_OK) {
        reportError("Can't read the detection module monitor", code);
        return false;
    }
    if (json) {
        JsonObject out;
        out.number("u_sup_plus", "%.3f", m.u_sup_plus)
            .number("u_sup_minus", "%.3f", m.u_sup_minus)
            .number("u_fan", "%.3f", m.u_fan)
            .number("i_tec_plus", "%.4f", m.i_tec_plus)
            .number("i_tec_minus", "%.4f", m.i_tec_minus)
            .number("u_th1", "%.3f", m.u_th1)
            .number("u_th2", "%.3f", m.u_th2)
            .number("u_det", "%.3f", m.u_det)
            .number("u_1st", "%.3f", m.u_1st)
            .number("u_out", "%.3f", m.u_out)
            .number("temperature", "%.1f", m.temperature)
            .boolean("valid", m.valid)
            .integer("timestamp", m.timestamp);
        printLine(out.str());
        return true;
    }
    std::printf("Supply voltage +/-   = %8.3f / %8.3f V\n", m.u_sup_plus, m.u_sup_minus);
    std::printf("Fan voltage          = %8.3f V\n", m.u_fan);
    std::printf("TEC current +/-      = %8.4f / %8.4f A\n", m.i_tec_plus, m.i_tec_minus);
    std::printf("Thermistor 1 / 2     = %8.3f / %8.3f V\n", m.u_th1, m.u_th2);
    std::printf("Detector bias        = %8.3f V\n", m.u_det);
    std::printf("Preamp 1st stage     = %8.3f V\n", m.u_1st);
    std::printf("Preamp output        = %8.3f V\n", m.u_out);
    std::printf("Enclosure temp.      = %8.1f C\n", m.temperature);
    return true;
}

bool printLabMParams(tr_ptcc_register_t reg, bool json)
{
    tr_ptcc_labm_params_t p{};
    const tr_ptcc_error code = tr_PtccGetLabMParams(reg, &p);
    if (code != TR_PTCC_OK) {
        reportError("Can't read the detection module parameters", code);
        return false;
    }
    const char *trans = tableName(kTransimpedanceTable, rawValue(p.transimpedance));
    const char *coupling = tableName(kCouplingTable, rawValue(p.coupling));
    const char *bandwidth = tableName(kBandwidthTable, rawValue(p.bandwidth));
    if (json) {
        JsonObject out;
        out.text("register", registerName(reg))
            .number("det_bias_u", "%.4f", p.det_bias_u)
            .number("det_bias_i", "%.6f", p.det_bias_i)
            .number("offset", "%.4f", p.offset)
            .number("gain", "%.1f", p.gain)
            .unsignedInteger("gain_code", p.gain_code)
            .boolean("gain_known", p.gain_known)
            .unsignedInteger("varactor", p.varactor)
            .text("transimpedance", trans)
            .text("coupling", coupling)
            .text("bandwidth", bandwidth);
        printLine(out.str());
        return true;
    }
    std::printf("Register             = %s\n", registerName(reg));
    std::printf("Detector bias        = %8.4f V\n", p.det_bias_u);
    std::printf("Bias current comp.   = %8.6f A\n", p.det_bias_i);
    std::printf("Output DC offset     = %8.4f V\n", p.offset);
    if (p.gain_known) {
        std::printf("Preamplifier gain    = %8.1f V/V (code %u)\n", p.gain, p.gain_code);
    } else {
        std::printf("Preamplifier gain    = code %u, outside the documented set\n", p.gain_code);
    }
    std::printf("Varactor             = %8u\n", p.varactor);
    std::printf("Transimpedance       = %s\n", trans);
    std::printf("Signal coupling      = %s\n", coupling);
    std::printf("Bandwidth            = %s\n", bandwidth);
    tr_ptcc_labm_limits_t limits{};
    if (tr_PtccGetLabMLimits(&limits) == TR_PTCC_OK && limits.valid) {
        std::printf("Bias range           = %.4f .. %.4f V\n", limits.det_bias_u_min,
                    limits.det_bias_u_max);
        std::printf("Bias current range   = %.6f .. %.6f A\n", limits.det_bias_i_min,
                    limits.det_bias_i_max);
        std::printf("Offset range         = %.4f .. %.4f V\n", limits.offset_min, limits.offset_max);
        std::printf("Varactor range       = %u .. %u\n", limits.varactor_min, limits.varactor_max);
    }
    return true;
}

bool printIden(bool json)
{
    tr_ptcc_device_iden_t dev{};
    const tr_ptcc_error code = tr_PtccGetDeviceIden(&dev);
    if (code != TR_PTCC_OK) {
        reportError("Can't read device identification", code);
        return false;
    }
    tr_ptcc_module_iden_t mod{};
    const tr_ptcc_error mod_code = tr_PtccGetModuleIden(&mod);
    if (mod_code != TR_PTCC_OK) {
        mod = tr_ptcc_module_iden_t{};
        if (mod_code != TR_PTCC_ENOTSUP) {
            std::fprintf(stderr, "[Warning] Can't read module identification: %s\n",
                         tr_PtccGetErrorText(mod_code));
        }
    }
    tr_ptcc_module_t type = TR_PTCC_MODULE_NONE;
    tr_PtccGetModuleType(&type);
    const std::string port = devicePath();

    if (json) {
        JsonObject device;
        device.text("type", dev.type)
            .text("name", dev.name)
            .text("serial", dev.serial)
            .unsignedInteger("firmware", dev.firmware_version)
            .unsignedInteger("hardware", dev.hardware_version);
        JsonObject module;
        module.text("type", mod.type)
            .text("name", mod.name)
            .text("serial", mod.serial)
            .text("detector", mod.detector_name)
            .text("detector_serial", mod.detector_serial)
            .unsignedInteger("cool_time", mod.cool_time);
        JsonObject out;
        out.text("port", port.c_str())
            .text("module_type", moduleName(type))
            .member("device", device.str())
            .member("module", module.str());
        printLine(out.str());
        return true;
    }
    std::printf("Port                 = %s\n", port.c_str());
    std::printf("Module type          = %s\n", moduleName(type));
    tr_ptcc_limits_t limits{};
    if (tr_PtccGetLimits(&limits) == TR_PTCC_OK && limits.valid) {
        std::printf("Setpoint range       = %.1f .. %.1f K\n", limits.setpoint_min,
                    limits.setpoint_max);
        std::printf("Current limit range  = %.4f .. %.4f A\n", limits.i_tec_max_min,
                    limits.i_tec_max_max);
    }
    std::printf("---- Controller ----\n");
    std::printf("Type                 = %s\n", dev.type);
    std::printf("Name                 = %s\n", dev.name);
    std::printf("Serial               = %s\n", dev.serial);
    std::printf("Firmware version     = %u\n", dev.firmware_version);
    std::printf("Hardware version     = %u\n", dev.hardware_version);
    if (mod.valid) {
        std::printf("---- Module ----\n");
        std::printf("Type                 = %s\n", mod.type);
        std::printf("Name                 = %s\n", mod.name);
        std::printf("Serial               = %s\n", mod.serial);
        std::printf("Detector             = %s\n", mod.detector_name);
        std::printf("Detector serial      = %s\n", mod.detector_serial);
        std::printf("Cool down time       = %u s\n", mod.cool_time);
    }
    return true;
}

void printLinkState(bool json)
{
    bool connected = false;
    tr_PtccIsConnected(&connected);
    uint64_t rejected = 0;
    tr_PtccGetErrorCount(&rejected);
    const std::string port = devicePath();
    if (json) {
        JsonObject out;
        out.boolean("connected", connected)
            .text("port", port.c_str())
            .unsignedInteger("rejected_frames", rejected);
        printLine(out.str());
        return;
    }
    std::printf("Connected            = %s\n", connected ? "yes" : "no");
    std::printf("Port                 = %s\n", port.c_str());
    std::printf("Rejected frames      = %llu\n", static_cast<unsigned long long>(rejected));
}

bool listPorts(bool json)
{
    char buffer[1024] = "";
    size_t count = 0;
    const tr_ptcc_error code = tr_PtccListPorts(buffer, sizeof buffer, &count);
    if (code != TR_PTCC_OK) {
        std::fprintf(stderr, "[Error] Can't list ports: %s\n", tr_PtccGetErrorText(code));
        return false;
    }
    if (json) {
        std::string out = "{\"count\":" + std::to_string(count) + ",\"ports\":[";
        const std::string list = buffer;
        size_t start = 0;
        while (!list.empty() && start <= list.size()) {
            size_t end = list.find('\n', start);
            if (end == std::string::npos) {
                end = list.size();
            }
            if (start > 0) {
                out += ',';
            }
            out += jsonString(list.substr(start, end - start).c_str());
            start = end + 1;
        }
        printLine(out + "]}");
        return true;
    }
    std::printf("Found %u candidate port(s)\n", static_cast<unsigned>(count));
    if (count != 0) {
        printLine(buffer);
    }
    return true;
}

bool printGainValues(bool json)
{
    size_t count = 0;
    tr_ptcc_error code = tr_PtccGetLabMGainValues(nullptr, 0, &count);
    std::vector<float> gains(count);
    if (code == TR_PTCC_OK && count != 0) {
        code = tr_PtccGetLabMGainValues(gains.data(), gains.size(), &count);
        // The module may have changed between the two calls.
        gains.resize(std::min(count, gains.size()));
    }
    if (code != TR_PTCC_OK) {
        reportError("Can't read the gain list", code);
        return false;
    }
    if (json) {
        std::string out = "[";
        for (size_t i = 0; i < gains.size(); ++i) {
            out += (i ? "," : "") + jsonNumber("%.1f", gains[i]);
        }
        printLine(out + "]");
        return true;
    }
    std::printf("Gains [V/V]          =");
    for (float gain : gains) {
        std::printf(" %g", gain);
    }
    std::printf("\n");
    return true;
}

bool watchMonitor(uint32_t period_ms, bool json)
{
    tr_ptcc_error code = tr_PtccStartMonitoring(period_ms);
    if (code != TR_PTCC_OK) {
        std::fprintf(stderr, "[Error] Can't start monitoring: %s\n", tr_PtccGetErrorText(code));
        return false;
    }
    if (!json) {
        std::printf("%-14s %-12s %-12s %-10s %s\n", "T_det [K]", "I_TEC [A]", "U_TEC [V]", "PWM",
                    "Status");
        std::fflush(stdout);
    }
    int64_t last = 0;
    for (;;) {
        tr_ptcc_monitor_t m{};
        code = tr_PtccGetMonitor(&m);
        if (code != TR_PTCC_OK) {
            std::fprintf(stderr, "[Error] Can't read cached monitor: %s\n",
                         tr_PtccGetErrorText(code));
            tr_PtccStopMonitoring();
            return false;
        }
        if (m.valid && m.timestamp != last) {
            if (json) {
                printMonitorJson(m);
            } else {
                std::printf("%-14.3f %-12.4f %-12.3f %-10u %u %s\n", m.t_det, m.i_tec, m.u_tec,
                            m.pwm, m.status, tr_PtccGetStatusText(m.status));
                std::fflush(stdout);
            }
            last = m.timestamp;
        }
        const struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

} // namespace coolwatch
