/*
 * Runs a loop that links a cooler controller to WebSocket front ends: device state goes out as
 * named parameters, and named values coming in become device commands. The server's handlers run
 * on the network thread and put device work in a mutex-guarded queue; the thread inside run()
 * takes it out, so queued commands never overlap. Between commands a periodic tick publishes the
 * poller's cached samples, reads back parameters after writes, and reconnects when samples stop
 * arriving. start() has to come before run(), because it opens the port, learns which module is
 * fitted, settles the period and starts the poller.
 */
#include "service.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <time.h>
#include <utility>
#include <vector>

#include "names.h"
#include "publisher.h"
#include "records.h"
#include "supply.h"
#include "tr_ptcc.h"
#include "tr_websocket.h"

namespace coolwatch {

namespace {

// Shared by both threads and by ptcc_service_stop(). The loop looks at it once per pass, so a
// batch of writes already begun is finished before the service ends.
std::atomic<bool> g_stop{false};

// One device command per throttle interval.
constexpr uint32_t kCommandMs = TR_PTCC_THROTTLE_MS;
// In nanoseconds, unlike the two limits below: m_lastReconnectAttempt and m_lastTick are kept in
// ns, the sample and warning times in ms.
constexpr int64_t kReconnectIntervalNs = 5'000'000'000;
constexpr int64_t kNoSampleWarningMs = 5000;
constexpr int64_t kMinStaleMs = 3000;

// The steady clock keeps intervals right when the wall clock is set. Its values mean something
// only as differences, so they must not be published as times of day.
int64_t nowNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t nowMs()
{
    return nowNs() / 1'000'000;
}

// Takes less than 1000 ms, since everything goes into the nanosecond field, which nanosleep
// requires to stay below one second. A signal cuts the sleep short; nanosleep then leaves the
// remainder in left and the loop sleeps just that.
void sleepMs(long ms)
{
    struct timespec left = {0, ms * 1'000'000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// A double from a front end as the float the device functions take.
float narrow(double value)
{
    // Converting a finite double beyond the float range is undefined in C++, so such a value
    // becomes an infinity of the same sign first: 1e300 gives INFINITY, -1e300 gives -INFINITY.
    // NaN and infinities fail the isfinite test and go through the cast unchanged.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
        return value > 0 ? INFINITY : -INFINITY;
    }
    return static_cast<float>(value);
}

// A failed read of the Set register is reported like a failed write.
tr_ptcc_error setSupply(const SupplyChange& change)
{
    // The present user settings are read first because a change names just some of the supply
    // fields; changedSupply gets both the settings and the change. Without a successful read
    // nothing is written.
    tr_ptcc_params_t p{};
    const tr_ptcc_error code = tr_PtccGetParams(TR_PTCC_REG_USER_SET, &p);
    if (code != TR_PTCC_OK) {
        return code;
    }
    return writeSupply(changedSupply(p, change));
}

// Device writes a front end may ask for.
struct NumberWrite {
    // Serves both as the parameter name to match and as the queue key. Supply entries share a
    // label but not a name, so a pending change of one rail does not replace a pending change of
    // the other.
    const char* name;
    const char* label;
    tr_ptcc_error (*write)(float);
    // Chooses which parameter set is read back after the write: the detection module's when true,
    // the controller's own when false.
    bool labm;
};

// Queued actions keep pointers to these entries, so the table needs static storage. The three
// values in a SupplyChange are the control mode, the positive rail and the negative rail; nullopt
// marks the ones not asked for.
const NumberWrite kNumberWrites[] = {
    {"PTCC_SET_SETPOINT", "Setpoint", tr_PtccSetSetpoint, false},
    {"PTCC_SET_I_TEC_MAX", "Current limit", tr_PtccSetMaxCurrent, false},
    {"PTCC_SET_SUP_U_P", "Supply",
     [](float v) {
         return setSupply({std::nullopt, v, std::nullopt});
     },
     false},
    {"PTCC_SET_SUP_U_N", "Supply",
     [](float v) {
         return setSupply({std::nullopt, std::nullopt, v});
     },
     false},
    {"PTCC_SET_LABM_BIAS_U", "Detector bias", tr_PtccSetLabMDetectorBiasVoltage, true},
    {"PTCC_SET_LABM_BIAS_I", "Bias current compensation", tr_PtccSetLabMDetectorBiasCurrent, true},
    {"PTCC_SET_LABM_OFFSET", "Offset", tr_PtccSetLabMOffset, true},
    {"PTCC_SET_LABM_GAIN", "Gain", tr_PtccSetLabMGain, true},
};

// Same scheme as NumberWrite for whole numbers. The long long holds the full range of both the int
// and the unsigned signal; each entry's function narrows it to the type its device call takes, so
// -1 sent to PTCC_SET_PWM arrives there as 4294967295.
struct IntegerWrite {
    const char* name;
    const char* label;
    tr_ptcc_error (*write)(long long);
    bool labm;
};

// Values that do not fit the device's field are passed on cut to it; the
// device refuses them as out of range.
const IntegerWrite kIntegerWrites[] = {
    {"PTCC_SET_SUP_CTRL", "Supply",
     [](long long v) {
         return setSupply({static_cast<int>(v), std::nullopt, std::nullopt});
     },
     false},
    {"PTCC_SET_COOLER", "Cooler",
     [](long long v) { return tr_PtccSetCooler(enumValue<tr_ptcc_ctrl_t>(static_cast<int>(v))); }, false},
    {"PTCC_SET_FAN", "Fan",
     [](long long v) { return tr_PtccSetFan(enumValue<tr_ptcc_ctrl_t>(static_cast<int>(v))); }, false},
    {"PTCC_SET_PWM", "PWM", [](long long v) { return tr_PtccSetPwm(static_cast<uint32_t>(v)); }, false},
    {"PTCC_SET_LABM_TRANS", "Transimpedance",
     [](long long v) {
         return tr_PtccSetLabMTransimpedance(enumValue<tr_ptcc_trans_t>(static_cast<int>(v)));
     },
     true},
    {"PTCC_SET_LABM_COUPLING", "Coupling",
     [](long long v) { return tr_PtccSetLabMCoupling(enumValue<tr_ptcc_coupling_t>(static_cast<int>(v))); },
     true},
    {"PTCC_SET_LABM_BW", "Bandwidth",
     [](long long v) { return tr_PtccSetLabMBandwidth(enumValue<tr_ptcc_bw_t>(static_cast<int>(v))); }, true},
    {"PTCC_SET_LABM_VARACTOR", "Varactor",
     [](long long v) { return tr_PtccSetLabMVaractor(static_cast<uint32_t>(v)); }, true},
    {"PTCC_SET_LABM_GAIN_CODE", "Gain code",
     [](long long v) { return tr_PtccSetLabMGainCode(static_cast<uint32_t>(v)); }, true},
};

// Linear search for an exact, case-sensitive match. The result points into the table itself, or is
// nullptr for a name the table does not have, which callers use to try the next kind of command.
template <class Write, size_t N>
const Write* lookup(const Write (&table)[N], std::string_view name)
{
    for (const Write& entry : table) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

class Service {
public:
    // A period below one command interval is raised to it, so 0 is accepted; start() may raise it
    // again. A null device is stored as an empty string, which reconnect() turns back into
    // nullptr.
    Service(uint32_t period, const char* device, uint32_t baud);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // False when the server could not listen. Prints the start-up line once
    // the period in force is settled.
    bool start(uint16_t port);
    void run();

private:
    using Action = std::function<void()>;

    // Called from the network thread. A name already waiting gets its action replaced instead of a
    // second entry: setpoints 200, 210 and 220 arriving before the loop gets there lead to one
    // command, with 220.
    void queue(const std::string& name, Action fn);
    void handleDouble(std::string_view name, float value);
    void handleInt(std::string_view name, long long value);
    void handleBool(std::string_view name, bool value);

    // The published fields of a record, in table order (records.h).
    template <class Record, size_t N>
    void publishFields(const Field<Record> (&fields)[N], const Record& record);
    // The code with its text and error flag, looked up once per code.
    void publishStatus(const char* name, uint8_t status);
    // With fresh set the monitor is read by tr_PtccReadMonitor, otherwise by tr_PtccGetMonitor
    // from the poller's cache. Ticks pass false; publishEverything() passes true.
    void publishMonitor(bool fresh);
    void publishLabMMonitor(bool fresh);
    void publishParams();
    void publishLabMParams();
    void publishEverything();
    void reconnect();
    void report(const char* label, tr_ptcc_error code);
    void afterLabMWrite(const char* label, tr_ptcc_error code);
    void logFailure(const char* what, tr_ptcc_error code);

    void drain();
    bool tickDue() const;
    // The period's publication. Between queued writes only what the poller
    // cached is published: the parameter reads and reconnecting wait for
    // the end of the batch.
    void tick(bool deviceReads);

    uint32_t m_period;
    std::string m_device;
    uint32_t m_baud;
    std::shared_ptr<tr_websocket::CWEBServer> m_server;
    std::unique_ptr<Publisher> m_publisher;
    // Guards m_queue alone. The flags and times below are used by the thread that runs start() and
    // run(), also from within queued actions, and so have no lock.
    std::mutex m_queueMutex;
    std::deque<std::pair<std::string, Action>> m_queue;
    // Set after a write and cleared by the next tick that may read the device, so a batch of
    // writes costs one read-back instead of one each.
    bool m_paramsDirty = false;
    bool m_labmParamsDirty = false;
    // Found out by publishEverything() from the module type. While false, the detection module's
    // monitor, limits and parameters are not read.
    bool m_labmPresent = false;
    bool m_connected = false;
    // Compared with the cached sample's timestamp to tell a new sample from the same one seen
    // again. m_lastSampleAt holds the local time at which the change was noticed, and the stale
    // limit is measured from there.
    int64_t m_lastSampleTimestamp = 0;
    int64_t m_lastSampleAt = 0;
    int64_t m_start = 0;
    int64_t m_lastNoSampleWarning = 0;
    int64_t m_lastReconnectAttempt = 0;
    int64_t m_lastTick = 0;       // ns
    bool m_readsDeferred = false; // by a tick between writes
    // The texts of the status codes met since the last full publication,
    // looked up once each: a tick then needs no interpreter, which the poller
    // holds through the throttle wait of each command.
    struct StatusTexts {
        std::string text;
        bool is_error = false;
    };
    std::map<uint8_t, StatusTexts> m_statusTexts;
};

Service::Service(uint32_t period, const char* device, uint32_t baud)
    : m_period(period < kCommandMs ? kCommandMs : period), m_device(device ? device : ""), m_baud(baud),
      m_start(nowMs())
{
    bool connected = false;
    tr_PtccIsConnected(&connected);
    m_connected = connected;
    // An open device gets the stale limit to deliver its first sample
    // before it counts as lost; a closed one is reconnected at once.
    m_lastSampleAt = m_connected ? m_start : 0;

    m_server = std::make_shared<tr_websocket::CWEBServer>();
    m_publisher = std::make_unique<Publisher>(m_server);
    // The handlers capture this, which is one reason the class cannot be copied. Integers are
    // offered to both tables, since a front end may send a whole number for a real-valued
    // parameter: an int 230 for PTCC_SET_SETPOINT matches nothing in handleInt and is then queued
    // by handleDouble as 230.0.
    m_server->doubleSignal.connect(
        [this](std::string_view name, double value) { handleDouble(name, narrow(value)); });
    m_server->intSignal.connect([this](std::string_view name, int value) {
        handleInt(name, value);
        handleDouble(name, static_cast<float>(value));
    });
    m_server->uintSignal.connect([this](std::string_view name, unsigned value) {
        handleInt(name, value);
        handleDouble(name, static_cast<float>(value));
    });
    m_server->boolSignal.connect([this](std::string_view name, bool value) { handleBool(name, value); });
}

Service::~Service()
{
    // The handlers use this object: the network thread ends first.
    m_server->stopServer();
}

bool Service::start(uint16_t port)
{
    // The handlers can fire from here on, before run() is entered. What they queue waits until the
    // first drain().
    m_server->startServer(port);
    if (!m_server->isRun()) {
        std::fprintf(stderr, "[Error] Can't serve on port %u\n", static_cast<unsigned>(port));
        return false;
    }
    // Has to precede the period check, because m_labmPresent is set in here. It also publishes
    // PTCC_PERIOD, which is why a raised period is sent once more below.
    publishEverything();
    m_publisher->flush();

    // With a detection module each period must hold two commands, so a period equal to kCommandMs
    // is raised to twice that; without one it stays as it is.
    const uint32_t commands = m_labmPresent ? 2 : 1;
    const uint32_t minimum = commands * kCommandMs;
    if (m_period < minimum) {
        std::fprintf(stderr,
                     "[Warning] poll period raised from %u to %u ms: %u command(s) per period at "
                     "%u ms each\n",
                     m_period, minimum, commands, kCommandMs);
        std::fflush(stderr);
        m_period = minimum;
        m_publisher->send("PTCC_PERIOD", m_period);
        m_publisher->flush();
    }
    std::printf("coolwatch service on port %u, poll period %u ms\n", static_cast<unsigned>(port), m_period);
    std::fflush(stdout);
    const tr_ptcc_error code = tr_PtccStartMonitoring(m_period);
    if (code != TR_PTCC_OK) {
        logFailure("Starting the monitor poller", code);
    }
    return true;
}

void Service::run()
{
    // start() has just published everything, so the first regular tick is due one full period from
    // now.
    m_lastTick = nowNs();
    while (!g_stop.load()) {
        drain();
        // Deferred reads do not wait for the next period: once drain() is through, a full tick
        // follows at once, even if a tick between writes has just run.
        if (tickDue() || m_readsDeferred) {
            tick(true);
        }
        sleepMs(10);
    }
    tr_PtccStopMonitoring();
}

void Service::drain()
{
    // Only the writes queued before this pass: each takes a device command,
    // and a front end writing faster than that (a dragged slider) would
    // otherwise keep the loop here and hold off every tick.
    size_t batch = 0;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        batch = m_queue.size();
    }
    for (; batch > 0; --batch) {
        Action action;
        {
            // The entry is removed before its action runs, and the lock is not held during the
            // device command. Handlers can go on queueing meanwhile, and a newer value for the
            // same name gets an entry of its own instead of being dropped with the one in
            // progress.
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_queue.empty()) {
                return;
            }
            action = std::move(m_queue.front().second);
            m_queue.pop_front();
        }
        action();
        m_publisher->flush();
        // Writes queued together take a device command each, behind the
        // poller's: the monitor's publications keep their period meanwhile.
        if (batch > 1 && tickDue()) {
            tick(false);
        }
    }
}

bool Service::tickDue() const
{
    // The cast comes before the multiplication because the product outgrows 32 bits quickly: 5000
    // ms is already 5,000,000,000 ns.
    return nowNs() - m_lastTick >= static_cast<int64_t>(m_period) * 1'000'000;
}

void Service::tick(bool deviceReads)
{
    // Becomes m_lastTick at the end, so periods are counted from start to start and the time spent
    // on device reads does not lengthen them.
    const int64_t started = nowNs();
    tr_ptcc_monitor_t m{};
    tr_PtccGetMonitor(&m);
    const int64_t t = nowMs();
    if (m.valid && m.timestamp != m_lastSampleTimestamp) {
        m_lastSampleTimestamp = m.timestamp;
        m_lastSampleAt = t;
    }
    // Four periods, but at least 3 s: a 500 ms period gives 3000 ms, a 1000 ms period 4000 ms. A
    // few late samples therefore do not count as a lost device.
    const int64_t stale = std::max<int64_t>(4 * static_cast<int64_t>(m_period), kMinStaleMs);
    const bool verdict = t - m_lastSampleAt < stale;
    if (verdict != m_connected) {
        m_connected = verdict;
        m_publisher->send("PTCC_CONNECTED", m_connected);
    }
    if (m_connected) {
        publishMonitor(false);
        publishLabMMonitor(false);
        if (deviceReads && m_paramsDirty) {
            m_paramsDirty = false;
            publishParams();
        }
        if (deviceReads && m_labmParamsDirty) {
            m_labmParamsDirty = false;
            publishLabMParams();
        }
    } else if (deviceReads) {
        // A loss noticed in this tick is followed by a reconnection attempt in the same tick;
        // reconnect() itself limits how often that happens.
        reconnect();
    }
    m_readsDeferred = !deviceReads;
    m_publisher->send("PTCC_UPTIME", static_cast<unsigned>((nowMs() - m_start) / 1000));
    m_publisher->flush();
    m_lastTick = started;
}

void Service::queue(const std::string& name, Action fn)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    for (auto& entry : m_queue) {
        // Replacing in place keeps the order in which different parameters were first written.
        if (entry.first == name) {
            entry.second = std::move(fn); // keeps its place
            return;
        }
    }
    m_queue.emplace_back(name, std::move(fn));
}

void Service::handleDouble(std::string_view name, float value)
{
    if (const NumberWrite* w = lookup(kNumberWrites, name)) {
        queue(w->name, [this, w, value] {
            const tr_ptcc_error code = w->write(value);
            if (w->labm) {
                // Both branches ask for a read-back whether or not the write succeeded, so what is
                // published next is what the device reports, not what was requested.
                afterLabMWrite(w->label, code);
            } else {
                report(w->label, code);
                m_paramsDirty = true;
            }
        });
    }
}

void Service::handleInt(std::string_view name, long long value)
{
    if (const IntegerWrite* w = lookup(kIntegerWrites, name)) {
        queue(w->name, [this, w, value] {
            const tr_ptcc_error code = w->write(value);
            if (w->labm) {
                afterLabMWrite(w->label, code);
            } else {
                report(w->label, code);
                m_paramsDirty = true;
            }
        });
    } else if (name == "PTCC_PING") {
        // Answered straight from the handler, so the reply does not wait behind queued device
        // commands.
        m_publisher->sendAlways("PTCC_PONG", std::to_string(value));
        m_publisher->flush();
    } else if (name == "PTCC_RECONNECT") {
        queue("PTCC_RECONNECT", [this] {
            // Zero stands for no attempt yet and lifts the five-second limit, so a request from a
            // front end is carried out without waiting.
            m_lastReconnectAttempt = 0;
            reconnect();
        });
    } else {
        handleBool(name, true); // the commands that take any integer
    }
}

void Service::handleBool(std::string_view name, bool value)
{
    // For these commands true is the trigger, and false does nothing.
    if (!value) {
        return;
    }
    if (name == "PTCC_REFRESH") {
        m_publisher->resendAll();
    } else if (name == "PTCC_RELOAD") {
        // Queued because it reads the device, unlike PTCC_REFRESH, which just has the publisher
        // send again.
        queue("PTCC_RELOAD", [this] { publishEverything(); });
    } else if (name == "PTCC_STOP") {
        g_stop.store(true);
    }
}

void Service::logFailure(const char* what, tr_ptcc_error code)
{
    std::fprintf(stderr, "[Warning] %s failed: %s (%s)\n", what, tr_PtccGetErrorText(code),
                 tr_PtccGetLastPythonError());
    std::fflush(stderr);
}

void Service::report(const char* label, tr_ptcc_error code)
{
    // The code is sent on success too, and the text is emptied with it, so an old error does not
    // remain after a later command works.
    m_publisher->send("PTCC_LAST_ERROR_CODE", static_cast<int>(code));
    if (code == TR_PTCC_OK) {
        m_publisher->send("PTCC_LAST_ERROR", "");
        return;
    }
    std::string text = std::string(label) + ": " + tr_PtccGetErrorText(code);
    const std::string python = tr_PtccGetLastPythonError();
    if (!python.empty()) {
        text += " (" + python + ")";
    }
    m_publisher->sendAlways("PTCC_LAST_ERROR", text);
}

void Service::afterLabMWrite(const char* label, tr_ptcc_error code)
{
    report(label, code);
    m_labmParamsDirty = true;
}

template <class Record, size_t N>
void Service::publishFields(const Field<Record> (&fields)[N], const Record& record)
{
    Publisher& p = *m_publisher;
    for (const Field<Record>& field : fields) {
        // A field without a parameter name is not published.
        if (field.param == nullptr) {
            continue;
        }
        const FieldValue v = field.get(record);
        switch (field.format.kind) {
        case FieldKind::kReal: p.send(field.param, static_cast<float>(v.real)); break;
        case FieldKind::kUnsigned: p.send(field.param, static_cast<unsigned>(v.whole)); break;
        case FieldKind::kInteger: // never published (records.h)
            break;
        case FieldKind::kBool: p.send(field.param, v.whole != 0); break;
        case FieldKind::kChoice: p.send(field.param, static_cast<int>(v.whole)); break;
        case FieldKind::kStatus: publishStatus(field.param, static_cast<uint8_t>(v.whole)); break;
        }
    }
}

void Service::publishMonitor(bool fresh)
{
    tr_ptcc_monitor_t m{};
    const tr_ptcc_error code = fresh ? tr_PtccReadMonitor(&m) : tr_PtccGetMonitor(&m);
    if (code != TR_PTCC_OK) {
        logFailure("Reading the cached monitor", code);
    }
    if (fresh) {
        m_statusTexts.clear(); // publishing everything asks for everything
    }
    // Also reached after a failed read, since m starts zeroed. The warning is held to one per five
    // seconds because ticks may come much more often.
    if (!m.valid) {
        const int64_t now = nowMs();
        if (now - m_lastNoSampleWarning > kNoSampleWarningMs) {
            std::fputs("[Warning] no monitor sample yet\n", stderr);
            std::fflush(stderr);
            m_lastNoSampleWarning = now;
        }
        return;
    }
    m_lastSampleTimestamp = m.timestamp;
    publishFields(kMonitorFields, m);
}

void Service::publishStatus(const char* name, uint8_t status)
{
    Publisher& p = *m_publisher;
    p.send(name, static_cast<int>(status));
    StatusTexts texts;
    const auto known = m_statusTexts.find(status);
    if (known != m_statusTexts.end()) {
        texts = known->second;
    } else {
        texts.text = tr_PtccGetStatusText(status);
        // Remembered only when the error flag could be determined; otherwise the code is looked up
        // again next time.
        if (tr_PtccIsErrorStatus(status, &texts.is_error) == TR_PTCC_OK) {
            m_statusTexts.emplace(status, texts);
        }
    }
    p.send("PTCC_STATUS_TEXT", texts.text);
    p.send("PTCC_STATUS_IS_ERROR", texts.is_error);
}

void Service::publishLabMMonitor(bool fresh)
{
    if (!m_labmPresent) {
        return;
    }
    tr_ptcc_labm_monitor_t m{};
    const tr_ptcc_error code = fresh ? tr_PtccReadLabMMonitor(&m) : tr_PtccGetLabMMonitor(&m);
    if (code != TR_PTCC_OK) {
        logFailure("Reading the cached detection module monitor", code);
    }
    if (!m.valid) {
        return;
    }
    publishFields(kLabMMonitorFields, m);
}

void Service::publishParams()
{
    tr_ptcc_params_t r{};
    const tr_ptcc_error code = tr_PtccGetParams(TR_PTCC_REG_USER_SET, &r);
    if (code != TR_PTCC_OK) {
        logFailure("Reading the parameters", code);
        return;
    }
    publishFields(kParamsFields, r);
}

void Service::publishLabMParams()
{
    if (!m_labmPresent) {
        return;
    }
    tr_ptcc_labm_params_t r{};
    const tr_ptcc_error code = tr_PtccGetLabMParams(TR_PTCC_REG_USER_SET, &r);
    if (code != TR_PTCC_OK) {
        logFailure("Reading the detection module parameters", code);
        return;
    }
    publishFields(kLabMParamsFields, r);
}

void Service::publishEverything()
{
    Publisher& p = *m_publisher;
    p.send("PTCC_CONNECTED", m_connected);
    p.send("PTCC_PERIOD", m_period);
    p.send("PTCC_VERSION", tr_PtccGetVersion());
    p.send("PTCC_PROTOCOL", tr_PtccGetProtocolRevision());
    char port[256] = "";
    if (tr_PtccGetDevicePath(port, sizeof port) != TR_PTCC_OK) {
        port[0] = '\0';
    }
    p.send("PTCC_PORT", port);

    tr_ptcc_module_t type = TR_PTCC_MODULE_NONE;
    // If the type cannot be read, m_labmPresent keeps its earlier value. The sections below
    // likewise skip their parameters when a query fails and carry on with the next.
    if (tr_PtccGetModuleType(&type) == TR_PTCC_OK) {
        m_labmPresent = rawValue(type) == TR_PTCC_MODULE_LAB_M;
        p.send("PTCC_MODULE_TYPE", serviceModuleName(type));
        p.send("PTCC_LABM_PRESENT", m_labmPresent);
    }
    tr_ptcc_device_iden_t dev{};
    if (tr_PtccGetDeviceIden(&dev) == TR_PTCC_OK) {
        p.send("PTCC_DEV_NAME", dev.name);
        p.send("PTCC_DEV_TYPE", dev.type);
        p.send("PTCC_DEV_SERIAL", dev.serial);
        p.send("PTCC_DEV_FIRMWARE", std::to_string(dev.firmware_version));
        p.send("PTCC_DEV_HARDWARE", std::to_string(dev.hardware_version));
    }
    tr_ptcc_module_iden_t mod{};
    if (tr_PtccGetModuleIden(&mod) == TR_PTCC_OK) {
        p.send("PTCC_MOD_NAME", mod.name);
        p.send("PTCC_MOD_TYPE", mod.type);
        p.send("PTCC_MOD_SERIAL", mod.serial);
        p.send("PTCC_DET_NAME", mod.detector_name);
        p.send("PTCC_DET_SERIAL", mod.detector_serial);
        p.send("PTCC_COOL_TIME", static_cast<unsigned>(mod.cool_time));
    }
    tr_ptcc_limits_t limits{};
    if (tr_PtccGetLimits(&limits) == TR_PTCC_OK) {
        p.send("PTCC_SETPOINT_MIN", limits.setpoint_min);
        p.send("PTCC_SETPOINT_MAX", limits.setpoint_max);
        p.send("PTCC_I_TEC_MAX_MIN", limits.i_tec_max_min);
        p.send("PTCC_I_TEC_MAX_MAX", limits.i_tec_max_max);
        tr_ptcc_params_t lo{};
        tr_ptcc_params_t hi{};
        if (tr_PtccGetParams(TR_PTCC_REG_USER_MIN, &lo) == TR_PTCC_OK &&
            tr_PtccGetParams(TR_PTCC_REG_USER_MAX, &hi) == TR_PTCC_OK) {
            p.send("PTCC_SUP_U_P_MIN", lo.u_sup_plus);
            p.send("PTCC_SUP_U_P_MAX", hi.u_sup_plus);
            p.send("PTCC_SUP_U_N_MIN", lo.u_sup_minus);
            p.send("PTCC_SUP_U_N_MAX", hi.u_sup_minus);
            p.send("PTCC_PWM_MIN", static_cast<unsigned>(lo.pwm));
            p.send("PTCC_PWM_MAX", static_cast<unsigned>(hi.pwm));
        }
    }
    publishParams();

    size_t count = 0;
    // The first call, without a buffer, asks for the number of gains; the second fills the vector
    // and sets count again, so the list is cut to the smaller of the two sizes. Gains 1, 2.5 and
    // 10 are published as "1,2.5,10".
    if (tr_PtccGetLabMGainValues(nullptr, 0, &count) == TR_PTCC_OK && count != 0) {
        std::vector<float> gains(count);
        if (tr_PtccGetLabMGainValues(gains.data(), gains.size(), &count) == TR_PTCC_OK) {
            gains.resize(std::min(count, gains.size()));
            std::string list;
            for (float gain : gains) {
                char text[16];
                std::snprintf(text, sizeof text, "%g", gain);
                list += (list.empty() ? "" : ",") + std::string(text);
            }
            p.send("PTCC_LABM_GAINS", list);
        }
    }
    tr_ptcc_labm_limits_t labm{};
    if (m_labmPresent && tr_PtccGetLabMLimits(&labm) == TR_PTCC_OK) {
        p.send("PTCC_LABM_BIAS_U_MIN", labm.det_bias_u_min);
        p.send("PTCC_LABM_BIAS_U_MAX", labm.det_bias_u_max);
        p.send("PTCC_LABM_BIAS_I_MIN", labm.det_bias_i_min);
        p.send("PTCC_LABM_BIAS_I_MAX", labm.det_bias_i_max);
        p.send("PTCC_LABM_OFFSET_MIN", labm.offset_min);
        p.send("PTCC_LABM_OFFSET_MAX", labm.offset_max);
        p.send("PTCC_LABM_VARACTOR_MIN", static_cast<unsigned>(labm.varactor_min));
        p.send("PTCC_LABM_VARACTOR_MAX", static_cast<unsigned>(labm.varactor_max));
    }
    publishLabMParams();
    publishMonitor(true);
    publishLabMMonitor(true);
}

void Service::reconnect()
{
    const int64_t now = nowNs();
    // Ticks call this every period while the device is lost, so attempts are spaced at least five
    // seconds apart, counted from the start of the previous one.
    if (m_lastReconnectAttempt != 0 && now - m_lastReconnectAttempt < kReconnectIntervalNs) {
        return;
    }
    m_lastReconnectAttempt = now;
    // The old connection is released before a new one is opened. If opening fails, m_connected is
    // left alone and a later tick tries again.
    tr_PtccRelease();
    const tr_ptcc_error code = tr_PtccInitEx(m_device.empty() ? nullptr : m_device.c_str(), m_baud);
    if (code != TR_PTCC_OK) {
        report("Reconnect", code);
        return;
    }
    tr_PtccStartMonitoring(m_period);
    m_connected = true;
    // Gives the reopened device the full stale limit to deliver a sample; with the old time the
    // next tick could declare it lost again.
    m_lastSampleAt = nowMs();
    m_publisher->sendAlways("PTCC_LAST_ERROR", "");
    m_publisher->send("PTCC_LAST_ERROR_CODE", 0);
    // The device may have been changed or power-cycled meanwhile, so identity, limits and
    // parameters are all read anew.
    publishEverything();
}

} // namespace

} // namespace coolwatch

int ptcc_service_run(uint16_t port, uint32_t period_ms, const char* device, uint32_t baud)
{
    using coolwatch::g_stop;
    // Clears a stop left over from an earlier run, so the service can be started again in the same
    // process.
    g_stop.store(false);
    auto service = std::make_unique<coolwatch::Service>(period_ms, device, baud);
    if (!service->start(port)) {
        return -1;
    }
    service->run();
    return 0;
}

void ptcc_service_stop()
{
    coolwatch::g_stop.store(true);
}
