/*
 * Fetches controller and detection module records through the tr_Ptcc calls and renders them as
 * text or JSON. The record printers walk the field tables of records.h: printTable and printValue
 * build the text lines, addMembers the JSON members, so a new table row shows up in both without a
 * change here. The one-shot functions fetch their main record before they print, so a failed fetch
 * leaves nothing on standard output. watchMonitor differs: it starts the library's own polling and
 * then loops over the cached sample, printing those it has not shown yet.
 */
#include "printers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "json.h"
#include "names.h"
#include "records.h"

namespace coolwatch {

namespace {

const char* onOff(bool on)
{
    return on ? "on" : "off";
}

void printLine(const std::string& text)
{
    std::printf("%s\n", text.c_str());
}

// The result of the call is not checked: if it leaves the flag untouched, the status counts as no
// error.
bool isErrorStatus(uint8_t status)
{
    bool is_error = false;
    tr_PtccIsErrorStatus(status, &is_error);
    return is_error;
}

std::string devicePath()
{
    // Starts empty, so a call that writes nothing yields an empty path. Returning a std::string
    // copies the text out of this local buffer.
    char path[1024] = "";
    tr_PtccGetDevicePath(path, sizeof path);
    return path;
}

// The value of a field's text line.
template <class Record>
void printValue(const Field<Record>& field, const Record& record)
{
    // A field with its own text function bypasses the format here. addMembers ignores that
    // function, so JSON still shows the plain value from get, as for the gain.
    if (field.text != nullptr) {
        field.text(record);
        return;
    }
    const FieldValue v = field.get(record);
    switch (field.format.kind) {
    // Numbers are right-aligned to eight characters so that the units line up: 77.5 with three
    // decimals becomes two spaces and 77.500.
    case FieldKind::kReal: std::printf("%8.*f", field.format.decimals, v.real); break;
    case FieldKind::kUnsigned: std::printf("%8u", static_cast<unsigned>(v.whole)); break;
    case FieldKind::kInteger: std::printf("%8lld", static_cast<long long>(v.whole)); break;
    case FieldKind::kBool: std::printf("%s", onOff(v.whole != 0)); break;
    case FieldKind::kChoice:
        std::printf("%s", tableName(*field.format.names, static_cast<long>(v.whole)));
        break;
    case FieldKind::kStatus: {
        const auto status = static_cast<uint8_t>(v.whole);
        const bool is_error = isErrorStatus(status);
        // The status text is fetched last: it lives until the next such call.
        std::printf("%u %s - %s", status, is_error ? "[ERROR]" : "", tr_PtccGetStatusText(status));
        break;
    }
    }
}

// One line per labelled field; a field marked kSameLine joins the line above,
// whose unit then comes after both values.
template <class Record, std::size_t N>
void printTable(const Field<Record> (&fields)[N], const Record& record)
{
    const char* unit = nullptr; // of the line being written
    for (const Field<Record>& field : fields) {
        // Fields without a label, such as valid and timestamp, appear only in the JSON output.
        if (field.label == nullptr) {
            continue;
        }
        // Compares addresses, not text. This works because kSameLine is one inline object for the
        // whole program; a table row that spelled out its own " / " literal would not be sure to
        // match.
        if (field.label == kSameLine) {
            std::printf("%s", kSameLine);
        } else {
            // A line is closed only when the next one begins, because a joined field may still
            // follow. Null means that no line is open yet; an empty unit still ends its line.
            if (unit != nullptr) {
                std::printf("%s\n", unit);
            }
            std::printf("%-20s = ", field.label);
        }
        printValue(field, record);
        // A joined field replaces the unit of the field before it. Supply currents 0.0123 and
        // 0.0045 thus share one line with a single " A" after the second value.
        unit = field.unit;
    }
    if (unit != nullptr) {
        std::printf("%s\n", unit);
    }
}

// Every field of the record, in table order.
template <class Record, std::size_t N>
void addMembers(JsonObject& json, const Field<Record> (&fields)[N], const Record& record)
{
    for (const Field<Record>& field : fields) {
        const FieldValue v = field.get(record);
        switch (field.format.kind) {
        case FieldKind::kReal: {
            char format[8];
            // Builds the printf format at run time: three decimals give "%.3f". The buffer of
            // eight holds up to four digits of precision with the terminator.
            std::snprintf(format, sizeof format, "%%.%df", field.format.decimals);
            json.number(field.key, format, v.real);
            break;
        }
        case FieldKind::kUnsigned:
            json.unsignedInteger(field.key, static_cast<unsigned long long>(v.whole));
            break;
        case FieldKind::kInteger: json.integer(field.key, v.whole); break;
        case FieldKind::kBool: json.boolean(field.key, v.whole != 0); break;
        case FieldKind::kChoice:
            json.text(field.key, tableName(*field.format.names, static_cast<long>(v.whole)));
            break;
        case FieldKind::kStatus: {
            const auto status = static_cast<uint8_t>(v.whole);
            // One status field becomes three members. The last two have fixed names, so a table
            // can hold only one kStatus field without repeating a key.
            json.unsignedInteger(field.key, status)
                .boolean("is_error", isErrorStatus(status))
                .text("status_text", tr_PtccGetStatusText(status));
            break;
        }
        }
    }
}

} // namespace

void reportError(const char* what, tr_ptcc_error code)
{
    // Copied before tr_PtccGetErrorText runs, so that call cannot change the text tested and
    // printed here.
    const std::string python = tr_PtccGetLastPythonError();
    if (python.empty()) {
        std::fprintf(stderr, "[Error] %s: %s\n", what, tr_PtccGetErrorText(code));
    } else {
        std::fprintf(stderr, "[Error] %s: %s (%s)\n", what, tr_PtccGetErrorText(code), python.c_str());
    }
}

void printMonitor(const tr_ptcc_monitor_t& m)
{
    printTable(kMonitorFields, m);
}

void printMonitorJson(const tr_ptcc_monitor_t& m)
{
    JsonObject json;
    addMembers(json, kMonitorFields, m);
    printLine(json.str());
    // Standard output is normally fully buffered when it goes to a pipe or file. Without the
    // flush, a reader of watchMonitor's JSON would get samples late and in blocks.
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
        out.text("register", registerName(reg));
        addMembers(out, kParamsFields, p);
        printLine(out.str());
        return true;
    }
    // Padded by hand to the column printTable uses: 20 characters of label, then " = ".
    std::printf("Register             = %s\n", registerName(reg));
    printTable(kParamsFields, p);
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
        addMembers(out, kLabMMonitorFields, m);
        printLine(out.str());
        return true;
    }
    printTable(kLabMMonitorFields, m);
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
    if (json) {
        JsonObject out;
        out.text("register", registerName(reg));
        addMembers(out, kLabMParamsFields, p);
        printLine(out.str());
        return true;
    }
    std::printf("Register             = %s\n", registerName(reg));
    printTable(kLabMParamsFields, p);
    tr_ptcc_labm_limits_t limits{};
    // The ranges are an extra of the text output. If they can't be read or are not valid, the
    // lines are left out and the function still succeeds, since the parameters are already
    // printed.
    if (tr_PtccGetLabMLimits(&limits) == TR_PTCC_OK && limits.valid) {
        std::printf("Bias range           = %.4f .. %.4f V\n", limits.det_bias_u_min, limits.det_bias_u_max);
        std::printf("Bias current range   = %.6f .. %.6f A\n", limits.det_bias_i_min, limits.det_bias_i_max);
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
    // Only the controller's identification is required. A module that can't be identified does not
    // fail the command.
    const tr_ptcc_error mod_code = tr_PtccGetModuleIden(&mod);
    if (mod_code != TR_PTCC_OK) {
        // Drops whatever the failed call may have written. With valid cleared, the text output
        // omits the module section, while JSON keeps the module object with cool_time 0.
        mod = tr_ptcc_module_iden_t{};
        if (mod_code != TR_PTCC_ENOTSUP) {
            std::fprintf(stderr, "[Warning] Can't read module identification: %s\n",
                         tr_PtccGetErrorText(mod_code));
        }
    }
    // Stays at this value if the call below does not set it, as its result is not checked.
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
        // The nested objects must be complete by now, because out takes their finished text from
        // str().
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
        std::printf("Setpoint range       = %.1f .. %.1f K\n", limits.setpoint_min, limits.setpoint_max);
        std::printf("Current limit range  = %.4f .. %.4f A\n", limits.i_tec_max_min, limits.i_tec_max_max);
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
    // Neither call's result is checked, so these starting values are what gets printed when a call
    // sets nothing: not connected, and no rejected frames.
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
        // Splits the newline-separated list. For "A\nB", of size 3, the first pass takes "A" and
        // moves start to 2; the second finds no newline, takes "B" and sets start to 4, which ends
        // the loop. An empty list gives an empty array.
        while (!list.empty() && start <= list.size()) {
            size_t end = list.find('\n', start);
            if (end == std::string::npos) {
                end = list.size();
            }
            // True from the second entry on, since start has then moved past a newline.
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
    // The first call passes no buffer and only asks for the count; the second fills a vector of
    // that size. A count of zero skips the second call and prints an empty list.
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
        std::printf("%-14s %-12s %-12s %-10s %s\n", "T_det [K]", "I_TEC [A]", "U_TEC [V]", "PWM", "Status");
        std::fflush(stdout);
    }
    // Timestamp of the last printed sample. Starting at 0 means a sample stamped 0 is not shown.
    int64_t last = 0;
    for (;;) {
        tr_ptcc_monitor_t m{};
        code = tr_PtccGetMonitor(&m);
        if (code != TR_PTCC_OK) {
            std::fprintf(stderr, "[Error] Can't read cached monitor: %s\n", tr_PtccGetErrorText(code));
            // Polling was started above, so it is stopped before the only way out of the loop.
            tr_PtccStopMonitoring();
            return false;
        }
        // The cache is read far more often than it changes, about 20 times per sample at a period
        // of 1000 ms, so the timestamp keeps each sample from being printed again.
        if (m.valid && m.timestamp != last) {
            if (json) {
                printMonitorJson(m);
            } else {
                // The column widths must match those of the header printed before the loop.
                std::printf("%-14.3f %-12.4f %-12.3f %-10u %u %s\n", m.t_det, m.i_tec, m.u_tec, m.pwm,
                            m.status, tr_PtccGetStatusText(m.status));
                std::fflush(stdout);
            }
            last = m.timestamp;
        }
        // 50 ms between reads of the cache. With a shorter polling period, samples replaced
        // between two reads are not printed. A signal that cuts the sleep short only brings the
        // next read forward.
        const struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

} // namespace coolwatch
