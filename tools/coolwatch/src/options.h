// The command line of coolwatch.
#ifndef COOLWATCH_OPTIONS_H
#define COOLWATCH_OPTIONS_H

#include <array>
#include <cstdint>
#include <string>

#include "tr_ptcc.h"

namespace coolwatch {

// An option whose value may be left out: without one it reads, with one it
// writes. Choices hold the index of the chosen name.
struct Setting {
    bool given = false;
    bool has_value = false;
    float value = 0.0f;

    // Integer-valued settings: truncated toward zero, negative as 0.
    uint32_t asUnsigned() const;
};

enum SettingIndex {
    kBiasVoltage,
    kBiasCurrent,
    kOffset,
    kGain,
    kVaractor,
    kTransimpedance,
    kCoupling,
    kBandwidth,
    kSupplyMode,
    kSupplyPlus,
    kSupplyMinus,
    kPwm,
    kSettingCount
};

// The first eight settings belong to the detection module.
constexpr int kLabMSettingCount = kSupplyMode;

struct ModeSetting {
    bool given = false;
    bool has_value = false;
    tr_ptcc_ctrl_t value = TR_PTCC_CTRL_AUTO;
};

struct Options {
    bool has_device = false;
    std::string device;
    uint32_t baud = TR_PTCC_DEFAULT_BAUDRATE;
    uint32_t throttle_ms = 0;
    uint32_t timeout_ms = 0;

    bool list = false;
    bool iden = false;
    bool link_state = false;
    bool monitor = false;
    bool temperature = false;
    bool status = false;
    bool json = false;
    bool version = false;
    bool labm_monitor = false;
    bool gains = false;

    bool watch = false;
    uint32_t watch_period = 1000;
    bool params = false;
    tr_ptcc_register_t params_reg = TR_PTCC_REG_USER_SET;
    bool labm_params = false;
    tr_ptcc_register_t labm_params_reg = TR_PTCC_REG_USER_SET;

    Setting setpoint;
    Setting current_limit;
    ModeSetting cooler;
    ModeSetting fan;
    std::array<Setting, kSettingCount> settings;

    bool service = false;
    long service_port = 50001;
    long service_period = 0;

    const char* devicePath() const { return has_device ? device.c_str() : nullptr; }
    bool anyLabMSetting() const;
    bool anySupplySetting() const;
    // Anything that needs the controller beyond opening it.
    bool work() const;
};

enum class ParseStatus {
    kRun,
    kExit
};

// Fills options from the command line. On a usage error, -h or no argument
// prints the message and the usage text to standard error; the caller then
// exits with *exit_status.
ParseStatus parseOptions(int argc, char** argv, Options& options, int* exit_status);

void printUsage(const char* program);

} // namespace coolwatch

#endif
