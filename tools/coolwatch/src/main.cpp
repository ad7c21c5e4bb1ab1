// coolwatch: reads and writes the cooler controller from the command line,
// watches its monitor, or serves it over WebSocket (service.h).
#include <csignal>
#include <cstdio>

#include "names.h"
#include "options.h"
#include "printers.h"
#include "service.h"
#include "supply.h"
#include "tr_ptcc.h"

using namespace coolwatch;

namespace {

// Exit status of any failure. It is kept apart from the device's status code, which -s prints
// instead of returning.
constexpr int kFailure = 255;

// Runs in signal context, so whatever ptcc_service_stop() does has to be async-signal-safe.
extern "C" void onSignal(int)
{
    ptcc_service_stop();
}

// Called for --service alone. The flags stay zero, so SA_RESTART is off and a blocking call that
// is not restarted can return with EINTR when a stop signal arrives.
void installServiceSignals()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A client that closes its socket during a write must cost an EPIPE error there, not the whole
    // process.
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

// The requested steps, in their fixed order; a failing step is reported and
// the others still run.
class Steps {
public:
    // Keeps a reference, so the Options must outlive this object; main() holds both.
    explicit Steps(const Options& options) : o(options) {}

    int run();

private:
    // For steps that answer with a bool: records the failure and prints nothing itself.
    void check(bool ok)
    {
        if (!ok) {
            status = kFailure;
        }
    }
    // True on success; a failure is reported under what.
    bool call(tr_ptcc_error code, const char* what)
    {
        // The failure stays in status while the caller goes on, so one bad step among several good
        // ones still makes the exit status 255.
        if (code != TR_PTCC_OK) {
            reportError(what, code);
            status = kFailure;
        }
        return code == TR_PTCC_OK;
    }
    tr_ptcc_error open() const;
    // Reads the Set register, reporting a failure under text.
    bool readParams(tr_ptcc_params_t& params, const char* what = "Can't read parameters")
    {
        return call(tr_PtccGetParams(TR_PTCC_REG_USER_SET, &params), what);
    }
    void setpoint();
    void currentLimit();
    void mode(const ModeSetting& mode, tr_ptcc_error (*write)(tr_ptcc_ctrl_t), const char* failure,
              const char* label, const tr_ptcc_ctrl_t tr_ptcc_params_t::*field);
    void supplyAndPwm();
    void labMSettings();
    void temperature();
    void monitorOrStatus();
    // Returns after open() go through here, also when opening failed, so the library is released
    // on each of them. The early returns for -v and -l come before open() and have nothing to
    // release.
    int finish(int exit_status)
    {
        tr_PtccRelease();
        return exit_status;
    }

    const Options& o;
    int status = 0;
};

tr_ptcc_error Steps::open() const
{
    // Only tr_PtccInitEx() takes a line rate. A -b that names the default rate goes on to the
    // plain calls below, where a missing -d leaves the choice of port to the library.
    if (o.baud != TR_PTCC_DEFAULT_BAUDRATE) {
        return tr_PtccInitEx(o.devicePath(), o.baud);
    }
    return o.has_device ? tr_PtccInitDevice(o.device.c_str()) : tr_PtccInit();
}

// Three cases, shared by the settings below: not given does nothing, given with a value writes,
// given alone reads. After -t=230 the line shows the 230.000 K that was sent, not a value read
// back.
void Steps::setpoint()
{
    const Setting& s = o.setpoint;
    if (!s.given) {
        return;
    }
    if (s.has_value) {
        if (call(tr_PtccSetSetpoint(s.value), "Can't set temperature")) {
            std::printf("Setpoint = %.3f K\n", s.value);
        }
        return;
    }
    float kelvin = 0.0f;
    if (call(tr_PtccGetSetpoint(&kelvin), "Can't get temperature setpoint")) {
        std::printf("Setpoint = %.3f K\n", kelvin);
    }
}

// Unlike the setpoint, the limit is read out of the whole Set register.
void Steps::currentLimit()
{
    const Setting& s = o.current_limit;
    if (!s.given) {
        return;
    }
    if (s.has_value) {
        if (call(tr_PtccSetMaxCurrent(s.value), "Can't set current limit")) {
            std::printf("TEC current limit = %.4f A\n", s.value);
        }
        return;
    }
    tr_ptcc_params_t p{};
    if (readParams(p)) {
        std::printf("TEC current limit = %.4f A\n", p.i_tec_max);
    }
}

// One body for cooler and fan: write is the library call that sets the mode, and field picks the
// member of the Set register that holds it. Both have to belong to the same device part, or
// reading would show something other than what was written.
void Steps::mode(const ModeSetting& mode, tr_ptcc_error (*write)(tr_ptcc_ctrl_t), const char* failure,
                 const char* label, const tr_ptcc_ctrl_t tr_ptcc_params_t::*field)
{
    if (!mode.given) {
        return;
    }
    if (mode.has_value) {
        if (call(write(mode.value), failure)) {
            std::printf("%s = %s\n", label, ctrlName(mode.value));
        }
        return;
    }
    tr_ptcc_params_t p{};
    if (readParams(p)) {
        std::printf("%s = %s\n", label, ctrlName(p.*field));
    }
}

// Handles the two rails, the supply mode and the PWM together, because they share one read of the
// Set register. The supply fields are written as one message, the PWM by a call of its own.
void Steps::supplyAndPwm()
{
    if (!o.anySupplySetting()) {
        return;
    }
    const Setting& mode = o.settings[kSupplyMode];
    const Setting& plus = o.settings[kSupplyPlus];
    const Setting& minus = o.settings[kSupplyMinus];
    const Setting& pwm = o.settings[kPwm];

    // Only fields that came with a value enter the change. With --supply-plus=5 alone, mode and
    // minus stay unset and are filled from the register by changedSupply().
    SupplyChange change;
    if (mode.has_value) {
        change.mode = static_cast<int>(mode.asUnsigned());
    }
    if (plus.has_value) {
        change.plus = plus.value;
    }
    if (minus.has_value) {
        change.minus = minus.value;
    }

    // Runs for --pwm=100 alone too; if the read fails there, the PWM is still written but the exit
    // status is 255.
    tr_ptcc_params_t p{};
    const bool known = readParams(p);
    const bool writing = !change.empty();
    // Without the register contents the untouched fields would be unknown, so a failed read means
    // no supply write. On success all three fields are printed, which also answers a supply option
    // given without a value next to one that has a value.
    if (writing && known) {
        const Supply supply = changedSupply(p, change);
        if (call(writeSupply(supply), "Can't set the module supply")) {
            std::printf("Supply = %s, %.3f / %.3f V\n", tableName(kSupplyModeTable, supply.mode), supply.plus,
                        supply.minus);
        }
    } else if (!writing && known) {
        if (mode.given) {
            std::printf("Supply control = %s\n", ctrlName(p.supply_ctrl));
        }
        if (plus.given) {
            std::printf("Supply voltage + = %.3f V\n", p.u_sup_plus);
        }
        if (minus.given) {
            std::printf("Supply voltage - = %.3f V\n", p.u_sup_minus);
        }
    }
    // Needs no earlier read to write, so it does not depend on known; printing the current value
    // does.
    if (pwm.has_value) {
        if (call(tr_PtccSetPwm(pwm.asUnsigned()), "Can't set the PWM")) {
            std::printf("PWM = %u\n", pwm.asUnsigned());
        }
    } else if (pwm.given && known) {
        std::printf("PWM = %u\n", p.pwm);
    }
}

// Walks the detection module settings in a fixed order, whatever their order on the command line.
// Each one goes through step(), which decides between writing and printing.
void Steps::labMSettings()
{
    if (!o.anyLabMSetting()) {
        return;
    }
    // One register read serves all settings given without a value, and none is made when each has
    // one. It comes before the writes, so --offset --gain=10 prints the offset as it was before
    // the gain changed.
    bool need_read = false;
    for (int i = 0; i < kLabMSettingCount; ++i) {
        need_read = need_read || (o.settings[i].given && !o.settings[i].has_value);
    }
    tr_ptcc_labm_params_t p{};
    const bool known = need_read && call(tr_PtccGetLabMParams(TR_PTCC_REG_USER_SET, &p),
                                         "Can't read the detection module parameters");

    // Writes the setting when it has a value, else prints what was read.
    auto step = [&](int index, const char* failure, auto write, auto print) {
        const Setting& s = o.settings[index];
        if (!s.given) {
            return;
        }
        if (s.has_value) {
            // Prints after a successful write only; the flag tells print to use the requested
            // value, because p may never have been read.
            if (call(write(s), failure)) {
                print(true, s);
            }
        } else if (known) {
            print(false, s);
        }
    };
    auto unsignedValue = [](const Setting& s) { return s.asUnsigned(); };

    step(
        kBiasVoltage, "Can't set the detector bias voltage",
        [](const Setting& s) { return tr_PtccSetLabMDetectorBiasVoltage(s.value); },
        [&](bool written, const Setting& s) {
            std::printf("Detector bias = %.4f V\n", written ? s.value : p.det_bias_u);
        });
    step(
        kBiasCurrent, "Can't set the bias current compensation",
        [](const Setting& s) { return tr_PtccSetLabMDetectorBiasCurrent(s.value); },
        [&](bool written, const Setting& s) {
            std::printf("Bias current comp. = %.6f A\n", written ? s.value : p.det_bias_i);
        });
    step(
        kOffset, "Can't set the output DC offset",
        [](const Setting& s) { return tr_PtccSetLabMOffset(s.value); },
        [&](bool written, const Setting& s) {
            std::printf("Output DC offset = %.4f V\n", written ? s.value : p.offset);
        });
    step(
        kGain, "Can't set the preamplifier gain",
        [](const Setting& s) { return tr_PtccSetLabMGain(s.value); },
        [&](bool written, const Setting& s) {
            if (written) {
                std::printf("Preamplifier gain = %g V/V\n", s.value);
            } else {
                // The gain code comes from the register, so it can be shown after a read but not
                // after a write.
                std::printf("Preamplifier gain = %g V/V (code %u)\n", p.gain, p.gain_code);
            }
        });
    step(
        kVaractor, "Can't set the varactor compensation",
        [&](const Setting& s) { return tr_PtccSetLabMVaractor(unsignedValue(s)); },
        [&](bool written, const Setting& s) {
            std::printf("Varactor = %u\n", written ? unsignedValue(s) : p.varactor);
        });
    // A choice prints its name; one read outside the table prints "Unknown".
    auto choice = [&](int index, const NameTable& table, const char* failure, auto write, const char* label,
                      int read_value) {
        step(
            index, failure, [&](const Setting& s) { return write(static_cast<int>(unsignedValue(s))); },
            [&](bool written, const Setting& s) {
                // The parser stored the index of the chosen name, which is also the enumeration
                // value. For --bandwidth=Mid that is 1, sent as 1 and printed back as "Mid".
                const long value = written ? static_cast<long>(unsignedValue(s)) : read_value;
                std::printf("%s = %s\n", label, tableName(table, value));
            });
    };
    // The last argument is evaluated here, so these calls must stay below the register read.
    // Without a read it is the zero from initialization, but step() then has known false and does
    // not print it.
    choice(
        kTransimpedance, kTransimpedanceTable, "Can't set the transimpedance",
        [](int v) { return tr_PtccSetLabMTransimpedance(enumValue<tr_ptcc_trans_t>(v)); }, "Transimpedance",
        rawValue(p.transimpedance));
    choice(
        kCoupling, kCouplingTable, "Can't set the signal coupling",
        [](int v) { return tr_PtccSetLabMCoupling(enumValue<tr_ptcc_coupling_t>(v)); }, "Signal coupling",
        rawValue(p.coupling));
    choice(
        kBandwidth, kBandwidthTable, "Can't set the bandwidth",
        [](int v) { return tr_PtccSetLabMBandwidth(enumValue<tr_ptcc_bw_t>(v)); }, "Bandwidth",
        rawValue(p.bandwidth));
}

// Prints the bare number without a name or unit, which scripts can take as it is.
void Steps::temperature()
{
    float kelvin = 0.0f;
    if (o.temperature && call(tr_PtccGetTemperature(&kelvin), "Can't read temperature")) {
        std::printf("%.3f\n", kelvin);
    }
}

// One monitor read serves both options. With -m and -s together the full monitor is printed and
// the bare status code is not.
void Steps::monitorOrStatus()
{
    if (!o.monitor && !o.status) {
        return;
    }
    tr_ptcc_monitor_t m{};
    if (!call(tr_PtccReadMonitor(&m), "Can't read monitor")) {
        return;
    }
    if (o.monitor) {
        if (o.json) {
            printMonitorJson(m);
        } else {
            printMonitor(m);
        }
    } else {
        std::printf("%u\n", m.status);
    }
}

// Runs in this order: version and port list, which need no controller, then opening, the one-shot
// steps, and last the watch or the service, which go on until they end. The result is the process
// exit status.
int Steps::run()
{
    const bool work = o.work();
    if (o.version) {
        std::printf("coolwatch, library %s, protocol %s\n", tr_PtccGetVersion(),
                    tr_PtccGetProtocolRevision());
        // -v alone ends here without touching a port; with -l it goes on to the list, with any
        // other command to the device.
        if (!work && !o.list) {
            return 0;
        }
    }
    if (o.list) {
        check(listPorts(o.json));
        if (!work) {
            return status;
        }
    }

    const tr_ptcc_error opened = open();
    if (opened != TR_PTCC_OK) {
        reportError("Can't open PTCC controller", opened);
        // Without --service nothing can work on a closed controller. With it the run continues,
        // and the one-shot steps below are still tried.
        if (!o.service) {
            return finish(kFailure);
        }
        status = kFailure; // the service reconnects by itself
    }
    // Zero means the library keeps its own value, so -T 0 and -O 0 change nothing. Both are set
    // before the first step so that they hold for all of them.
    if (o.throttle_ms != 0) {
        tr_PtccSetThrottle(o.throttle_ms);
    }
    if (o.timeout_ms != 0) {
        tr_PtccSetTimeout(o.timeout_ms);
    }

    // Identification and the parameter dump come before the writes, the monitor after them: -p
    // -t=230 -m dumps the old setpoint and then reads the monitor with the new one already sent.
    if (o.iden) {
        check(printIden(o.json));
    }
    if (o.link_state) {
        printLinkState(o.json);
    }
    if (o.params) {
        check(printParams(o.params_reg, o.json));
    }
    setpoint();
    currentLimit();
    mode(o.cooler, tr_PtccSetCooler, "Can't set cooler mode", "Cooler", &tr_ptcc_params_t::tec_ctrl);
    mode(o.fan, tr_PtccSetFan, "Can't set fan mode", "Fan", &tr_ptcc_params_t::fan_ctrl);
    supplyAndPwm();
    if (o.labm_params) {
        check(printLabMParams(o.labm_params_reg, o.json));
    }
    if (o.labm_monitor) {
        check(printLabMMonitor(o.json));
    }
    if (o.gains) {
        check(printGainValues(o.json));
    }
    labMSettings();
    temperature();
    monitorOrStatus();

    // Both would run until stopped, so only one can be had. The one-shot steps have already run by
    // now.
    if (o.watch && o.service) {
        std::fprintf(stderr, "[Error] -w and --service cannot be combined\n");
        return finish(kFailure);
    }
    if (o.watch) {
        check(watchMonitor(o.watch_period, o.json));
    } else if (o.service) {
        // Installed just before the service starts; until then Ctrl-C ends the process in the
        // default way.
        installServiceSignals();
        // The service prints its start-up line once the period is settled.
        const int result = ptcc_service_run(static_cast<uint16_t>(o.service_port),
                                            static_cast<uint32_t>(o.service_period), o.devicePath(), o.baud);
        // Replaces the status instead of adding to it: a failed first open or a failed step is
        // forgotten when the service ends with 0.
        status = result == 0 ? 0 : kFailure;
    }
    return finish(status);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    int exit_status = 0;
    // Covers both usage errors and a plain request for help; the exit status was set by the
    // parser.
    if (parseOptions(argc, argv, options, &exit_status) == ParseStatus::kExit) {
        return exit_status;
    }
    return Steps(options).run();
}
