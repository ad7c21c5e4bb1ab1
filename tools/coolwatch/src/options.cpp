/*
 * Turns the command line into an Options record and answers questions about it. parseOptions()
 * hands each option getopt finds to applyOption(), or to parseWatch() for -w. The small parsers
 * below them store a value or print a message and throw UsageError, which parseOptions() catches
 * to show the usage text. A setting has two flags: given alone asks for the current value, given
 * with has_value asks for a write. The long settings share one array and a consecutive range of
 * option codes, so subtraction turns a code into its index.
 */
#include "options.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "names.h"

namespace coolwatch {

namespace {

// Every %s stands for the program name.
const char kUsage[] = R"USAGE(
Usage: %s [-d Device] [-b Baudrate] [-T Ms] [-O Ms]
          [-l] [-i] [-e] [-m] [-q] [-w[=Period]] [-p[=Register]]
          [-t[=Kelvin]] [-x[=Amperes]] [-c[=State]] [-f[=State]]
          [-s] [-j] [-v]

Connection:
   -d    Serial device to use, for example /dev/ttyACM0.
         Without this option all ttyACM and ttyUSB nodes are probed.
   -b    Line rate. 57600 by default.
   -T    Minimum interval between commands in milliseconds.
         550 by default. Lower values make the firmware drop commands.
   -O    Response timeout in milliseconds. 2000 by default.

Reading:
   -l    List candidate serial ports and exit.
   -i    Print controller and module identification.
   -e    Print link state and the number of rejected frames.
   -m    Read the monitor container once and print it.
   -q    Print the detector temperature only.
   -w    Watch the monitor through the background poller. Period in
         milliseconds, 1000 by default. Stop with Ctrl-C.
   -p    Dump a parameter register, Set by default.
   -s    Print the status code only. Useful in shell scripts.
   -j    Print machine readable JSON instead of a table.
   -v    Print the library version and protocol revision.

Control:
   -t    Without a value prints the temperature setpoint.
         With =Kelvin writes a new setpoint, fractions allowed.
         The accepted range depends on the module, see -i.
   -x    TEC current limit in Amperes.
   -c    Cooler control. Without a value prints the current mode.
   -f    Fan control. Without a value prints the current mode.
   --supply-mode[=State]   Module supply control.
   --supply-plus[=V]       Positive supply rail, 3 to 15 V.
   --supply-minus[=V]      Negative supply rail, -15 to -3 V.
         The three travel in one message: the fields left out keep
         the value the module already holds.
   --pwm[=value]           TEC PWM setting, 0 to 65535.

Service:
   --service[=port]        Keep the controller open and serve it over a
                           websocket, 50001 by default. Runs until stopped.
   --period=ms             Monitor poll period in service mode. As fast as
                           the controller allows by default, never below
                           one command interval per monitor container.

Detection module, LAB_M modules only:
   --labm-monitor          Read the detection module monitor.
   --labm-params[=Reg]     Dump a detection module register, Set by default.
   --gains                 List the gains the device accepts.
   --bias-voltage[=V]      Detector bias voltage.
   --bias-current[=A]      Detector bias current compensation.
   --offset[=V]            Output DC offset.
   --gain[=V/V]            Preamplifier gain, one of --gains.
   --varactor[=code]       Preamp 1st stage frequency compensation.
   --transimpedance[=Low|High]
   --coupling[=AC|DC]
   --bandwidth[=Low|Mid|High]
         Each of these prints the current value when given without one.

Optional parameters:
    State    = [Off | On | Auto]
    Register = [Set | Default | Min | Max]

WARNING: -t, -x and every detection module setting write to the module
         EEPROM. Do not call them in a loop, the memory has a limited
         number of write cycles.

Examples:
    %s -i                    print identification
    %s -m                    read the monitor once
    %s -w=2000               watch every two seconds
    %s -p=Max                show the upper parameter limits
    %s -t                    print the current setpoint
    %s -t=230                cool the detector to 230 K
    %s -c=On -d /dev/ttyACM0 force the cooler on
    %s --labm-params        detection module settings
    %s --gain=10 --coupling=DC
                             set the preamplifier gain and coupling
)USAGE";

} // namespace

// Writes the text piece by piece instead of using it as a printf format, so the number of marks is
// free to change and no argument list has to match it.
void printUsage(const char* program)
{
    // The first line break belongs to the raw string's layout only.
    const char* text = kUsage + 1;
    // Each round prints up to the mark, then the name, and skips the two characters of "%s". The
    // rest after the last mark is printed below.
    while (const char* mark = std::strstr(text, "%s")) {
        std::fwrite(text, 1, static_cast<size_t>(mark - text), stderr);
        std::fputs(program, stderr);
        text = mark + 2;
    }
    std::fputs(text, stderr);
}

// Settings are stored as float, also the whole-number ones; this turns them back. Fractions are
// dropped, so 7.9 gives 7, and the PWM range of 0 to 65535 is exact in a float.
uint32_t Setting::asUnsigned() const
{
    // Written as a negation because each comparison with NaN is false; value <= 0 would let it
    // through to the cast.
    if (!(value > 0.0f)) {
        return 0; // negative, zero and NaN
    }
    // Converting a float that does not fit the integer type is undefined, so the limit of 2^32 is
    // tested before the cast.
    if (value >= 4294967296.0f) {
        return UINT32_MAX; // the device refuses it as out of range
    }
    return static_cast<uint32_t>(value);
}

// Relies on the detection module settings filling the first kLabMSettingCount places of the array;
// the supply and PWM entries lie behind them.
bool Options::anyLabMSetting() const
{
    for (int i = 0; i < kLabMSettingCount; ++i) {
        if (settings[i].given) {
            return true;
        }
    }
    return false;
}

// The PWM counts as a supply setting because the same step handles it.
bool Options::anySupplySetting() const
{
    return settings[kSupplyMode].given || settings[kSupplyPlus].given || settings[kSupplyMinus].given ||
           settings[kPwm].given;
}

// Tells whether anything needs the controller. -v and -l are left out on purpose of that question,
// as are modifiers such as -d, -b and -j. A new command has to be added here, or -v and -l next to
// it would end the run before it is reached.
bool Options::work() const
{
    bool any_setting = false;
    for (const Setting& s : settings) {
        any_setting = any_setting || s.given;
    }
    return iden || link_state || monitor || temperature || watch || params || setpoint.given ||
           current_limit.given || cooler.given || fan.given || status || labm_monitor || labm_params ||
           gains || service || any_setting;
}

namespace {

enum LongOption {
    // Starts at 256, above any character code, so a long option cannot be mistaken for a short
    // one.
    kOptLabMMonitor = 256,
    kOptLabMParams,
    kOptGains,
    kOptSettingFirst, // kOptSettingFirst + SettingIndex
    // Leaves room for one code per setting, so a new SettingIndex entry moves the codes behind it
    // without a clash.
    kOptService = kOptSettingFirst + kSettingCount,
    kOptPeriod,
};

// getopt takes an optional argument only when it is attached: --gain=10 carries the 10, while
// "--gain 10" leaves it as a stray argument that parseOptions() refuses. The all-null entry ends
// the table.
const struct option kLongOptions[] = {
    {"labm-monitor", no_argument, nullptr, kOptLabMMonitor},
    {"labm-params", optional_argument, nullptr, kOptLabMParams},
    {"gains", no_argument, nullptr, kOptGains},
    {"bias-voltage", optional_argument, nullptr, kOptSettingFirst + kBiasVoltage},
    {"bias-current", optional_argument, nullptr, kOptSettingFirst + kBiasCurrent},
    {"offset", optional_argument, nullptr, kOptSettingFirst + kOffset},
    {"gain", optional_argument, nullptr, kOptSettingFirst + kGain},
    {"varactor", optional_argument, nullptr, kOptSettingFirst + kVaractor},
    {"transimpedance", optional_argument, nullptr, kOptSettingFirst + kTransimpedance},
    {"coupling", optional_argument, nullptr, kOptSettingFirst + kCoupling},
    {"bandwidth", optional_argument, nullptr, kOptSettingFirst + kBandwidth},
    {"supply-mode", optional_argument, nullptr, kOptSettingFirst + kSupplyMode},
    {"supply-plus", optional_argument, nullptr, kOptSettingFirst + kSupplyPlus},
    {"supply-minus", optional_argument, nullptr, kOptSettingFirst + kSupplyMinus},
    {"pwm", optional_argument, nullptr, kOptSettingFirst + kPwm},
    {"service", optional_argument, nullptr, kOptService},
    {"period", required_argument, nullptr, kOptPeriod},
    {nullptr, 0, nullptr, 0},
};

// The name table of a choice setting, or null for a number.
const NameTable* choiceTable(int index)
{
    // A setting listed here takes names and stores their index. One that is missing falls to the
    // default and is parsed as a number.
    switch (index) {
    case kTransimpedance: return &kTransimpedanceTable;
    case kCoupling: return &kCouplingTable;
    case kBandwidth: return &kBandwidthTable;
    case kSupplyMode: return &kSupplyModeTable;
    default: return nullptr;
    }
}

// A usage error: its message has been printed.
struct UsageError {};

// The format must hold exactly one %s, for text. Because this never returns, callers can go on as
// if their check had passed.
[[noreturn]] void fail(const char* format, const char* text)
{
    std::fprintf(stderr, format, text);
    throw UsageError{};
}

// Decimal, unsigned, the whole text, within 32 bits.
uint32_t parseUnsigned(const char* text)
{
    // strtoull skips blanks and accepts a sign, turning "-1" into a huge value. Asking for a digit
    // first refuses these, and the empty text as well.
    if (*text < '0' || *text > '9') {
        fail("Not a number: %s\n", text);
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // Three tests: text left over as in "550ms", more than 64 bits, and more than 32 bits.
    // 4294967295 is the last value accepted.
    if (*end != '\0' || errno == ERANGE || value > UINT32_MAX) {
        fail("Not a number: %s\n", text);
    }
    return static_cast<uint32_t>(value);
}

// Takes all that strtod takes, so "1e3", "nan" and "inf" are numbers here; range checks are left
// to those who use the value.
float parseNumber(const char* text)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Nothing converted, as for an empty text, or something left over, as in "230K".
    if (end == text || *end != '\0') {
        fail("Not a number: %s\n", text);
    }
    // A double beyond the float range must not be cast, which would be undefined. 1e39 becomes
    // infinity, with its sign kept.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
        return value > 0 ? INFINITY : -INFINITY;
    }
    return static_cast<float>(value);
}

// Accepts a sign, so --period=-5 gets as far as the caller's range test and its clearer message.
long parseInteger(const char* text)
{
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // strtol returns a clamped limit on overflow, so only errno tells it from a real value.
    if (end == text || *end != '\0' || errno == ERANGE) {
        fail("Not an integer: %s\n", text);
    }
    return value;
}

// The value of a short option's optional argument, written "-x=value".
const char* afterEquals(const char* arg, const char* expected)
{
    // getopt hands over what follows the letter: "-t=230" arrives as "=230" and passes, "-t230"
    // arrives as "230" and is refused.
    if (arg[0] != '=') {
        fail(expected, arg);
    }
    return arg + 1;
}

tr_ptcc_register_t parseRegister(const char* name)
{
    const int index = findName(kRegisterTable, name);
    if (index < 0) {
        fail("Unknown register: %s\n", name);
    }
    // The position in the table is the register's value, so no further mapping is needed.
    return enumValue<tr_ptcc_register_t>(index);
}

void parseMode(const char* arg, ModeSetting& mode)
{
    // Set before the argument is looked at: -c alone has to count as a request to read the mode.
    mode.given = true;
    if (arg == nullptr) {
        return;
    }
    // Only the leading characters count, and case matters.
    if (std::strncmp(arg, "=Off", 4) == 0) {
        // The equals sign is still part of arg, hence a length of 4 for three letters. "=Offline"
        // counts as Off, "=off" matches nothing and fails.
        mode.value = TR_PTCC_CTRL_OFF;
    } else if (std::strncmp(arg, "=On", 3) == 0) {
        mode.value = TR_PTCC_CTRL_ON;
    } else if (std::strncmp(arg, "=Auto", 5) == 0) {
        mode.value = TR_PTCC_CTRL_AUTO;
    } else {
        fail("Unknown mode: %s\n", arg);
    }
    mode.has_value = true;
}

// For long options, whose argument comes without the equals sign. Thus findName() and
// parseNumber() get the text as it is, unlike in parseShortNumber().
void parseSetting(int index, const char* arg, Setting& setting)
{
    setting.given = true;
    if (arg == nullptr) {
        return;
    }
    if (const NameTable* table = choiceTable(index)) {
        const int choice = findName(*table, arg);
        // Lists the accepted names, which fail() cannot do with its single text, and then throws
        // the same error.
        if (choice < 0) {
            std::fprintf(stderr, "Unknown %s: %s (expected", table->label, arg);
            for (std::size_t i = 0; i < table->count; ++i) {
                std::fprintf(stderr, " %s", table->names[i]);
            }
            std::fputs(")\n", stderr);
            throw UsageError{};
        }
        // Small indexes are exact in a float: --coupling=DC stores 1, and asUnsigned() gives 1
        // back.
        setting.value = static_cast<float>(choice);
    } else {
        setting.value = parseNumber(arg);
    }
    // Reached only when parsing succeeded, so has_value means that value can be used.
    setting.has_value = true;
}

void parseShortNumber(const char* arg, Setting& setting)
{
    setting.given = true;
    if (arg != nullptr) {
        setting.value = parseNumber(afterEquals(arg, "Expected =<value>, got: %s\n"));
        setting.has_value = true;
    }
}

// False when the period minimum was not met (its message printed).
bool parseWatch(const char* arg, Options& options)
{
    options.watch = true;
    if (arg == nullptr) {
        return true;
    }
    const char* rest = afterEquals(arg, "Expected -w=<period>, got: %s\n");
    // Lenient on purpose of the minimum test below: text without a number gives 0 and fails it,
    // and trailing text is ignored, so "2000ms" is 2000.
    const long long period = std::strtoll(rest, nullptr, 10);
    if (period < 100) {
        std::fputs("Period must be at least 100 ms\n", stderr);
        return false;
    }
    // Larger periods are held at the 32-bit limit; a plain cast would wrap 4294967297 to 1.
    options.watch_period = period > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(period);
    return true;
}

// Applies one option; false for a usage error whose message getopt printed.
bool applyOption(int opt, const char* arg, Options& options)
{
    // Options that only switch something on are stored here. Nothing is carried out yet, so their
    // order on the command line does not matter; for a repeated option with a value the last one
    // wins.
    switch (opt) {
    case 'd':
        options.has_device = true;
        options.device = arg;
        break;
    case 'b': options.baud = parseUnsigned(arg); break;
    case 'T': options.throttle_ms = parseUnsigned(arg); break;
    case 'O': options.timeout_ms = parseUnsigned(arg); break;
    case 'l': options.list = true; break;
    case 'i': options.iden = true; break;
    case 'e': options.link_state = true; break;
    case 'm': options.monitor = true; break;
    case 'q': options.temperature = true; break;
    case 's': options.status = true; break;
    case 'j': options.json = true; break;
    case 'v': options.version = true; break;
    case 'p':
        options.params = true;
        if (arg != nullptr) {
            // The short form has to lose its equals sign first; --labm-params below gets the bare
            // name from getopt. Without an argument the register keeps the default set in Options.
            options.params_reg = parseRegister(afterEquals(arg, "Expected =<register>, got: %s\n"));
        }
        break;
    case 't': parseShortNumber(arg, options.setpoint); break;
    case 'x': parseShortNumber(arg, options.current_limit); break;
    case 'c': parseMode(arg, options.cooler); break;
    case 'f': parseMode(arg, options.fan); break;
    case kOptLabMMonitor: options.labm_monitor = true; break;
    case kOptLabMParams:
        options.labm_params = true;
        if (arg != nullptr) {
            options.labm_params_reg = parseRegister(arg);
        }
        break;
    case kOptGains: options.gains = true; break;
    case kOptService:
        options.service = true;
        if (arg != nullptr) {
            options.service_port = parseInteger(arg);
            // A port cut to 16 bits would be some other port.
            if (options.service_port < 1 || options.service_port > 65535) {
                fail("Port out of range: %s\n", arg);
            }
        }
        break;
    case kOptPeriod:
        options.service_period = parseInteger(arg);
        // Keeps the later cast to 32 bits in main.cpp free of loss. Zero is accepted.
        if (options.service_period < 0 || options.service_period > static_cast<long>(UINT32_MAX)) {
            fail("Period out of range: %s\n", arg);
        }
        break;
    default:
        // Must match the range reserved in LongOption; the difference is the index of the setting,
        // used both for its name table and its place in the array.
        if (opt >= kOptSettingFirst && opt < kOptSettingFirst + kSettingCount) {
            parseSetting(opt - kOptSettingFirst, arg, options.settings[opt - kOptSettingFirst]);
            break;
        }
        return false; // 'h', or an unknown option or missing argument
    }
    return true;
}

} // namespace

// The exit status stays 1 until the whole command line has been accepted, so -h and a call without
// arguments also end with 1. On kExit the options may be partly filled and must not be used.
ParseStatus parseOptions(int argc, char** argv, Options& options, int* exit_status)
{
    *exit_status = 1;
    // argv[0] may be missing when argc is 0, and the usage text still needs a name.
    const char* program = argc > 0 ? argv[0] : "coolwatch";
    if (argc < 2) {
        printUsage(program);
        return ParseStatus::kExit;
    }
    // getopt keeps its position in a global; resetting it lets this function be called more than
    // once in a process.
    optind = 1;
    try {
        int opt;
        // In the short list one colon means a required argument and two an optional one, which
        // must be attached to its letter. When getopt rejects an option it prints its own message
        // and returns '?', which applyOption() answers with false.
        while ((opt = getopt_long(argc, argv, "d:b:T:O:limqew::p::t::c::f::x::sjvh", kLongOptions,
                                  nullptr)) != -1) {
            // Kept apart from applyOption() because a period below the minimum ends with its
            // message alone, without the long usage text. A missing equals sign still throws and
            // gets both.
            if (opt == 'w') {
                if (!parseWatch(optarg, options)) {
                    return ParseStatus::kExit;
                }
            } else if (!applyOption(opt, optarg, options)) {
                printUsage(program);
                return ParseStatus::kExit;
            }
        }
        // "-t 230" would otherwise quietly read instead of write.
        if (optind < argc) {
            fail("Unexpected argument: %s\n", argv[optind]);
        }
    } catch (const UsageError&) {
        // The message is already out, so only the usage text follows.
        printUsage(program);
        return ParseStatus::kExit;
    }
    *exit_status = 0;
    return ParseStatus::kRun;
}

} // namespace coolwatch
