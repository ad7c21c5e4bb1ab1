/*
 * Drives a cooler controller through a Python module in an embedded interpreter, turning response
 * dictionaries into records and Python exceptions into result codes. Calls into the module take
 * the process-wide interpreter mutex first and the GIL second, then look the function up by name.
 * Device calls need a successful initialize(), which open() runs itself. Monitor samples are also
 * copied into a cache under a separate mutex; a background poller refreshes it, and the cached
 * getters read it without entering Python. Failure texts are kept both process-wide and per
 * thread.
 */
#include "ptcc_bridge.h"

#include <tr_diag.h>

#include <chrono>
#include <memory>
#include <optional>

#include "python_api.h"

namespace ptcc {
namespace {

// A mutex that serves its callers in arrival order. The poller takes the
// interpreter again right after each of its commands and holds it through
// the device package's throttle wait; a plain mutex let it win again and
// again, and a device write waited seconds. In turn, a caller that comes back
// at once queues behind the poller, so the poller is not starved either.
class FairMutex {
public:
    // Each caller draws a ticket and sleeps until it is served. With m_next at 5 and m_serving at
    // 3, the caller gets ticket 5 and waits for two unlocks. The lock is not recursive: a holder
    // locking again would wait for itself.
    void lock()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const uint64_t ticket = m_next++;
        m_turn.wait(lock, [&] { return m_serving == ticket; });
    }

    void unlock()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_serving;
        }
        // Waiters sleep on one condition but for different tickets; waking just one could pick the
        // wrong thread and leave the next in line asleep.
        m_turn.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    // The two counters are equal when the mutex is free; otherwise their difference is the holder
    // plus those waiting.
    uint64_t m_next = 0;
    uint64_t m_serving = 0;
};

// Process-wide: one interpreter, one bridge module, one error text.
PyObject* g_module = nullptr;
// Never destroyed: a host may exit with the poller still waiting on it.
FairMutex& g_interpreter = *new FairMutex;
// Guarded by the interpreter mutex, unlike the thread-local pair below, which needs no lock.
std::string g_lastError;

// The text of this thread's last call that set or cleared the error text.
// The poller's reads change the process-wide text at any time; a caller asking
// about its own failed call must still get that call's reason.
thread_local bool t_ownFailed = false;
thread_local std::string t_ownError;

// Callers hold the interpreter mutex.
void setLastError(const std::string& text)
{
    g_lastError = text;
    t_ownError = text;
    t_ownFailed = true;
}

// Dropping the thread's own failure makes lastPythonError() fall back to the shared text for this
// thread.
void clearLastError()
{
    g_lastError.clear();
    t_ownError.clear();
    t_ownFailed = false;
}

using InterpreterLock = std::lock_guard<FairMutex>;

const py::Api& P()
{
    return py::api();
}

// Releasing a reference needs the GIL, so a Ref must be declared after the Gil of its scope in
// order to be destroyed before it.
struct Decref {
    void operator()(PyObject* object) const { P().Py_DecRef(object); }
};
using Ref = std::unique_ptr<PyObject, Decref>;

// The interpreter lock for this thread; taken after the interpreter mutex.
class Gil {
public:
    // PyGILState_Ensure works on threads Python has not seen before and may nest; each call needs
    // its matching release on the same thread.
    Gil() : m_state(P().PyGILState_Ensure()) {}
    ~Gil() { P().PyGILState_Release(m_state); }
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

private:
    PyGILState_STATE m_state;
};

bool interpreterRunning()
{
    // The order matters: the interpreter may be asked for its state only once its library is
    // loaded.
    return py::loaded() && P().Py_IsInitialized();
}

// Caller holds the interpreter mutex.
bool imported()
{
    return g_module != nullptr && interpreterRunning();
}

// Copies the text, because the buffer belongs to the Python object. Text that has no UTF-8 form
// gives nullopt with the exception cleared.
std::optional<std::string> utf8(PyObject* text)
{
    Py_ssize_t size = 0;
    const char* data = P().PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        P().PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<size_t>(size));
}

// Turns the pending exception into a result code and records its message, leaving nothing pending.
// Without an exception it returns the fallback and leaves the error text alone. The caller holds
// the interpreter mutex and the GIL.
Result consumeError(Result fallback)
{
    if (P().PyErr_Occurred() == nullptr)
        return fallback;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching clears the error indicator and passes ownership of the three objects, which the
    // Refs below take over. Normalising makes value an exception instance, so that str() gives its
    // message.
    P().PyErr_Fetch(&type, &value, &traceback);
    P().PyErr_NormalizeException(&type, &value, &traceback);
    Ref typeRef(type), valueRef(value), tracebackRef(traceback);

    std::string text;
    if (value != nullptr) {
        Ref str(P().PyObject_Str(value));
        if (str)
            text = utf8(str.get()).value_or(std::string());
        else
            P().PyErr_Clear();
    }
    if (text.empty())
        text = "unknown Python error";

    // First match wins: TimeoutError is an OSError too.
    const std::pair<PyObject**, Result> classes[] = {
        {P().PyExc_TimeoutError, Timeout},    {P().PyExc_NotImplementedError, NotSupported},
        {P().PyExc_LookupError, BadResponse}, {P().PyExc_ValueError, OutOfRange},
        {P().PyExc_TypeError, NotSupported},  {P().PyExc_OSError, Io},
    };
    Result code = fallback;
    // Subclasses match as well: a KeyError is a LookupError and gives BadResponse, a
    // FileNotFoundError is an OSError and gives Io. A RuntimeError matches none of these and keeps
    // the caller's fallback.
    for (const auto& [cls, mapped] : classes) {
        if (type != nullptr && P().PyErr_GivenExceptionMatches(type, *cls)) {
            code = mapped;
            break;
        }
    }
    setLastError(text);
    TR_ERROR("%s", text.c_str());
    return code;
}

// Calls a function of the bridge module; null when it raised, is missing or
// no module is imported (then nothing is pending).
template <typename... Args>
Ref invoke(const char* function, const char* format, Args... args)
{
    if (g_module == nullptr)
        return nullptr;
    Ref callable(P().PyObject_GetAttrString(g_module, function));
    if (!callable)
        return nullptr;
    Ref arguments;
    if (format != nullptr) {
        // The format needs its parentheses: "(d)" builds a one-element tuple, while "d" would
        // build a bare float, which PyObject_CallObject rejects as arguments.
        arguments.reset(P().Py_BuildValue(format, args...));
        if (!arguments)
            return nullptr;
    }
    // A null argument pointer means a call without arguments, which is how the overload without a
    // format works.
    return Ref(P().PyObject_CallObject(callable.get(), arguments.get()));
}

Ref invoke(const char* function)
{
    return invoke(function, nullptr);
}

// For calls whose failure is answered with a substitute text: an exception is dropped and the last
// error text stays as it was.
std::string textResult(Ref result, const char* failure)
{
    if (result && PyUnicode_Check(result.get())) {
        if (auto text = utf8(result.get()))
            return *text;
    }
    P().PyErr_Clear();
    return failure;
}

// Reads the keys of one response dictionary. Every key is looked up even
// after a failure, so the error text names the last key that failed.
class Fields {
public:
    // Borrows the dictionary, so the caller's Ref must outlive this object. Any other type leaves
    // m_dict null, which makes the lookups fail and ok() false.
    explicit Fields(PyObject* result) : m_dict(PyDict_Check(result) ? result : nullptr) {}

    bool ok() const { return m_ok; }

    double number(const char* key)
    {
        PyObject* item = find(key);
        if (item == nullptr)
            return 0;
        const double value = P().PyFloat_AsDouble(item);
        // -1.0 is both a legal value and the error marker, so only a pending exception tells a
        // failed conversion apart.
        if (value == -1.0 && P().PyErr_Occurred() != nullptr) {
            P().PyErr_Clear();
            fail("field is not a number: ", key);
            return 0;
        }
        return value;
    }

    long integer(const char* key)
    {
        PyObject* item = find(key);
        if (item == nullptr)
            return 0;
        // An integer too large for a long raises OverflowError and ends up in the same failure
        // branch as a wrong type.
        const long value = P().PyLong_AsLong(item);
        if (value == -1 && P().PyErr_Occurred() != nullptr) {
            P().PyErr_Clear();
            fail("field is not an integer: ", key);
            return 0;
        }
        return value;
    }

    bool flag(const char* key)
    {
        PyObject* item = find(key);
        if (item == nullptr)
            return false;
        // Follows Python's truth rules, so a nonzero number counts as true as well as True itself.
        const int truth = P().PyObject_IsTrue(item);
        if (truth < 0)
            P().PyErr_Clear();
        return truth == 1;
    }

    std::string text(const char* key)
    {
        PyObject* item = find(key);
        if (item == nullptr)
            return {};
        std::optional<std::string> value;
        if (PyUnicode_Check(item)) {
            value = utf8(item);
        } else {
            // Other types are accepted through str(), so a serial number sent as the integer 42
            // arrives as "42".
            Ref str(P().PyObject_Str(item));
            if (str)
                value = utf8(str.get());
            else
                P().PyErr_Clear();
        }
        if (!value) {
            fail("field is not a string: ", key);
            return {};
        }
        return *value;
    }

private:
    PyObject* find(const char* key)
    {
        // The reference is borrowed and lives as long as the dictionary. PyDict_GetItemString
        // leaves no exception pending for a missing key, so there is nothing to clear.
        PyObject* item = m_dict ? P().PyDict_GetItemString(m_dict, key) : nullptr;
        if (item == nullptr)
            fail("field missing from the bridge response: ", key);
        return item;
    }

    void fail(const char* what, const char* key)
    {
        m_ok = false;
        setLastError(std::string(what) + key);
    }

    PyObject* m_dict;
    bool m_ok = true;
};

// The steady clock keeps timestamps free of wall-clock changes. The division cuts off fractions:
// 2999999 ns becomes 2 ms.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 1000000;
}

// Needs the GIL. Errors are cleared one by one, so a failed entry neither stops the rest nor
// leaves an exception pending for the import that follows.
void extendPath()
{
    static const char* const entries[] = {
        "/workspace/build/lib/python",
        "/workspace/build/lib/python/ptcc_library",
        "/opt/trelvik/lib/python",
        "/opt/trelvik/lib/python/ptcc_library",
    };
    PyObject* path = P().PySys_GetObject("path"); // borrowed
    if (path == nullptr || !PyList_Check(path))
        return;
    // New entries go to the end in this order, so an earlier one wins when two directories hold
    // the same module.
    for (const char* entry : entries) {
        Ref text(P().PyUnicode_FromString(entry));
        if (!text) {
            P().PyErr_Clear();
            continue;
        }
        // Entries already on the path keep their place and precedence.
        const int present = P().PySequence_Contains(path, text.get());
        if (present < 0 || (present == 0 && P().PyList_Append(path, text.get()) != 0))
            P().PyErr_Clear();
    }
}

// The record type selects the overload, which lets readRecord() serve them all. Fields that fail
// read as zero or empty for the moment; readRecord() checks ok() afterwards and discards the whole
// record.
void decode(Fields& f, MonitorData& r)
{
    r.t_det = f.number("t_det");
    r.t_int = f.number("t_int");
    r.i_tec = f.number("i_tec");
    r.u_tec = f.number("u_tec");
    r.i_sup_plus = f.number("i_sup_plus");
    r.i_sup_minus = f.number("i_sup_minus");
    r.u_sup_plus = f.number("u_sup_plus");
    r.u_sup_minus = f.number("u_sup_minus");
    r.i_fan = f.number("i_fan");
    r.th_resistance = f.number("th_resistance");
    r.pwm = static_cast<uint32_t>(f.integer("pwm"));
    r.status = static_cast<uint8_t>(f.integer("status"));
    r.supply_on = f.flag("supply_on");
    r.fan_on = f.flag("fan_on");
}

void decode(Fields& f, BasicParams& r)
{
    r.setpoint = f.number("setpoint");
    r.i_tec_max = f.number("i_tec_max");
    r.u_sup_plus = f.number("u_sup_plus");
    r.u_sup_minus = f.number("u_sup_minus");
    r.pwm = static_cast<int32_t>(f.integer("pwm"));
    r.supply_ctrl = static_cast<int32_t>(f.integer("supply_ctrl"));
    r.fan_ctrl = static_cast<int32_t>(f.integer("fan_ctrl"));
    r.tec_ctrl = static_cast<int32_t>(f.integer("tec_ctrl"));
}

void decode(Fields& f, Limits& r)
{
    r.setpoint_min = f.number("setpoint_min");
    r.setpoint_max = f.number("setpoint_max");
    r.i_tec_max_min = f.number("i_tec_max_min");
    r.i_tec_max_max = f.number("i_tec_max_max");
}

void decode(Fields& f, LabMMonitor& r)
{
    r.u_sup_plus = f.number("u_sup_plus");
    r.u_sup_minus = f.number("u_sup_minus");
    r.u_fan = f.number("u_fan");
    r.i_tec_plus = f.number("i_tec_plus");
    r.i_tec_minus = f.number("i_tec_minus");
    r.u_th1 = f.number("u_th1");
    r.u_th2 = f.number("u_th2");
    r.u_det = f.number("u_det");
    r.u_1st = f.number("u_1st");
    r.u_out = f.number("u_out");
    r.temperature = f.number("temperature");
}

void decode(Fields& f, LabMParams& r)
{
    r.det_bias_u = f.number("det_bias_u");
    r.det_bias_i = f.number("det_bias_i");
    r.offset = f.number("offset");
    r.gain = f.number("gain");
    r.gain_code = static_cast<uint32_t>(f.integer("gain_code"));
    r.gain_known = f.flag("gain_known");
    r.varactor = static_cast<uint32_t>(f.integer("varactor"));
    r.transimpedance = static_cast<int32_t>(f.integer("transimpedance"));
    r.coupling = static_cast<int32_t>(f.integer("coupling"));
    r.bandwidth = static_cast<int32_t>(f.integer("bandwidth"));
}

void decode(Fields& f, LabMLimits& r)
{
    r.det_bias_u_min = f.number("det_bias_u_min");
    r.det_bias_u_max = f.number("det_bias_u_max");
    r.det_bias_i_min = f.number("det_bias_i_min");
    r.det_bias_i_max = f.number("det_bias_i_max");
    r.offset_min = f.number("offset_min");
    r.offset_max = f.number("offset_max");
    r.varactor_min = static_cast<uint32_t>(f.integer("varactor_min"));
    r.varactor_max = static_cast<uint32_t>(f.integer("varactor_max"));
}

void decode(Fields& f, DeviceIden& r)
{
    r.type = f.text("type");
    r.name = f.text("name");
    r.serial = f.text("serial");
    r.firmware_version = static_cast<uint32_t>(f.integer("firmware_version"));
    r.hardware_version = static_cast<uint32_t>(f.integer("hardware_version"));
}

void decode(Fields& f, ModuleIden& r)
{
    r.type = f.text("type");
    r.name = f.text("name");
    r.detector_name = f.text("detector_name");
    r.serial = f.text("serial");
    r.detector_serial = f.text("detector_serial");
    r.cool_time = static_cast<uint32_t>(f.integer("cool_time"));
}

} // namespace

// The code is the index into the table, so the texts must keep the order of the Result values. A
// number outside the table gets a general text instead of reading past its end.
const char* resultText(Result code)
{
    static const char* const texts[] = {
        "OK",
        "library not initialized",
        "cannot open serial port",
        "serial I/O error",
        "timed out waiting for a response",
        "unexpected or malformed response",
        "invalid parameter",
        "value out of the allowed range",
        "not supported by the attached module",
        "no PTCC device found",
        "python bridge error",
    };
    const int index = static_cast<int>(code);
    if (index < 0 || index >= static_cast<int>(sizeof texts / sizeof texts[0]))
        return "unknown error";
    return texts[index];
}

std::string lastPythonError()
{
    // A thread's own failure is answered without locking. The shared text needs the interpreter
    // mutex, so that path can wait for a Python call in progress.
    if (t_ownFailed)
        return t_ownError;
    InterpreterLock lock(g_interpreter);
    return g_lastError;
}

Bridge::~Bridge()
{
    // The poller runs on this object and must be joined before the members go; destroying a
    // joinable std::thread would also end the process.
    close();
}

// Takes no lock, so it can be called with the interpreter mutex held, which is not recursive.
bool Bridge::usable() const
{
    return m_initialised.load() && interpreterRunning();
}

// Can be repeated: after a success it returns at once, and after a failure it starts over, because
// the flag is set last.
Result Bridge::initialize()
{
    InterpreterLock lock(g_interpreter);
    if (m_initialised.load())
        return Ok;
    std::string error;
    if (!py::load(error)) {
        setLastError(error);
        TR_ERROR("%s", error.c_str());
        return PythonError;
    }
    // A host that already runs Python keeps its interpreter. One started here gets argument 0,
    // which leaves the process's signal handlers alone.
    if (!P().Py_IsInitialized()) {
        P().Py_InitializeEx(0);
        // Every later use, this thread's included, goes through PyGILState.
        P().PyEval_SaveThread();
    }
    Gil gil;
    extendPath();
    // The module is shared by the Bridge objects of the process, so a later one finds it imported
    // and merely sets its own flag.
    if (g_module == nullptr) {
        g_module = P().PyImport_ImportModule("tr_ptcc_bridge");
        if (g_module == nullptr)
            return consumeError(PythonError);
    }
    m_initialised.store(true);
    clearLastError();
    return Ok;
}

Result Bridge::open(const std::string& port, unsigned baud)
{
    Result code = initialize();
    if (code != Ok)
        return code;
    // Must come before the lock: the poller may be queued for the interpreter mutex, and joining
    // it while holding that mutex would deadlock. Monitoring is not resumed here; the caller
    // starts it again.
    stopMonitoring();
    InterpreterLock lock(g_interpreter);
    // The mutex was free between initialize() and here, so the interpreter's state is checked
    // again.
    if (!interpreterRunning())
        return NoInit;
    Gil gil;
    // Py_BuildValue turns a null string under "s" into None.
    const char* path = port.empty() ? nullptr : port.c_str(); // None probes
    Ref result = invoke("open_device", "(sI)", path, baud);
    if (result) {
        clearLastError();
        return Ok;
    }
    code = consumeError(OpenFailed);
    // An I/O error is given a meaning that fits opening: NoDevice when ports were probed,
    // OpenFailed when one was named. Other codes, such as Timeout, pass through.
    if (code == Io)
        return port.empty() ? NoDevice : OpenFailed;
    return code;
}

void Bridge::close()
{
    // Joins the poller before locking, for the same reason as in open().
    stopMonitoring();
    InterpreterLock lock(g_interpreter);
    if (!usable())
        return;
    Gil gil;
    // A failing close is not reported. The initialised flag stays set, so the object can open a
    // device again.
    if (!invoke("close_device"))
        P().PyErr_Clear();
}

bool Bridge::isOpen() const
{
    InterpreterLock lock(g_interpreter);
    if (!usable())
        return false;
    Gil gil;
    Ref result = invoke("is_open");
    // -1 stands for a failed call and for a failed truth test alike; both count as not open.
    const int truth = result ? P().PyObject_IsTrue(result.get()) : -1;
    if (truth < 0)
        P().PyErr_Clear();
    return truth == 1;
}

std::string Bridge::devicePath() const
{
    InterpreterLock lock(g_interpreter);
    if (!usable())
        return {};
    Gil gil;
    return textResult(invoke("port"), "");
}

std::string Bridge::listPorts() const
{
    InterpreterLock lock(g_interpreter);
    // Needs just the shared module, so it also works on an object that was not initialised itself,
    // once another has done the import.
    if (!imported())
        return {};
    Gil gil;
    Ref result = invoke("list_ports");
    std::string ports;
    if (!result || !PyList_Check(result.get())) {
        P().PyErr_Clear();
        return ports;
    }
    const Py_ssize_t size = P().PyList_Size(result.get());
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = P().PyList_GetItem(result.get(), i); // borrowed
        if (item == nullptr || !PyUnicode_Check(item))
            continue;
        if (auto text = utf8(item)) {
            // The separator goes between entries, so two ports give "a\nb" without a trailing
            // newline, and skipped items leave no blank line.
            if (!ports.empty())
                ports += '\n';
            ports += *text;
        }
    }
    P().PyErr_Clear();
    return ports;
}

Result Bridge::moduleType(int& type) const
{
    InterpreterLock lock(g_interpreter);
    if (!usable())
        return NoInit;
    Gil gil;
    Ref result = invoke("module_type");
    if (!result)
        return consumeError(PythonError);
    const long value = P().PyLong_AsLong(result.get());
    // -1 could be a real value, so the pending exception decides. The caller's variable is written
    // on success alone.
    if (value == -1 && P().PyErr_Occurred() != nullptr)
        return consumeError(BadResponse);
    type = static_cast<int>(value);
    return Ok;
}

std::string Bridge::protocolRevision() const
{
    InterpreterLock lock(g_interpreter);
    if (!imported())
        return "unknown";
    Gil gil;
    return textResult(invoke("protocol_revision"), "unknown");
}

std::string Bridge::statusText(int code) const
{
    InterpreterLock lock(g_interpreter);
    if (!imported())
        return "unknown status code";
    Gil gil;
    return textResult(invoke("status_text", "(i)", code), "unknown status code");
}

Result Bridge::isErrorStatus(int code, bool& isError) const
{
    InterpreterLock lock(g_interpreter);
    if (!imported())
        return PythonError;
    Gil gil;
    Ref result = invoke("is_error_status", "(i)", code);
    if (!result)
        return consumeError(PythonError);
    const int truth = P().PyObject_IsTrue(result.get());
    if (truth < 0)
        return consumeError(PythonError);
    isError = truth == 1;
    return Ok;
}

Result Bridge::errorCount(unsigned long long& count) const
{
    InterpreterLock lock(g_interpreter);
    if (!usable())
        return NoInit;
    Gil gil;
    Ref result = invoke("error_count");
    if (!result)
        return consumeError(PythonError);
    const unsigned long long value = P().PyLong_AsUnsignedLongLong(result.get());
    // The largest unsigned value doubles as the error marker. A negative number raises in the
    // conversion and so gives BadResponse.
    if (value == static_cast<unsigned long long>(-1) && P().PyErr_Occurred() != nullptr)
        return consumeError(BadResponse);
    count = value;
    return Ok;
}

template <typename... Args>
Result Bridge::bridgeSetter(const char* function, const char* format, Args... args)
{
    // For settings of the module rather than the device: an imported module is enough, and
    // unmapped exceptions count as Python errors.
    InterpreterLock lock(g_interpreter);
    if (!imported())
        return PythonError;
    Gil gil;
    if (!invoke(function, format, args...))
        return consumeError(PythonError);
    clearLastError();
    return Ok;
}

template <typename... Args>
Result Bridge::deviceSetter(const char* function, const char* format, Args... args)
{
    // For commands to the device: this object must be initialised, and an exception that has no
    // mapping is taken for an I/O error.
    InterpreterLock lock(g_interpreter);
    if (!usable())
        return NoInit;
    Gil gil;
    if (!invoke(function, format, args...))
        return consumeError(Io);
    clearLastError();
    return Ok;
}

Result Bridge::setThrottleMs(unsigned ms)
{
    // The module is given seconds, so 550 ms is passed as 0.55.
    return bridgeSetter("set_throttle", "(d)", ms / 1000.0);
}

Result Bridge::setTimeoutMs(unsigned ms)
{
    return bridgeSetter("set_timeout", "(d)", ms / 1000.0);
}

Result Bridge::setTemperature(double kelvin)
{
    return deviceSetter("set_temperature", "(d)", kelvin);
}

Result Bridge::setMaxCurrent(double amperes)
{
    return deviceSetter("set_max_current", "(d)", amperes);
}

Result Bridge::setCooler(int mode)
{
    return deviceSetter("set_cooler", "(i)", mode);
}

Result Bridge::setFan(int mode)
{
    return deviceSetter("set_fan", "(i)", mode);
}

Result Bridge::setSupply(int mode, double plus, double minus)
{
    return deviceSetter("set_supply", "(idd)", mode, plus, minus);
}

Result Bridge::setPwm(unsigned value)
{
    // "k" reads an unsigned long from the variadic arguments, so the cast has to match it in
    // width.
    return deviceSetter("set_pwm", "(k)", static_cast<unsigned long>(value));
}

Result Bridge::setLabMDetectorBiasVoltage(double volts)
{
    return deviceSetter("set_lab_m_detector_bias_voltage", "(d)", volts);
}

Result Bridge::setLabMDetectorBiasCurrent(double amperes)
{
    return deviceSetter("set_lab_m_detector_bias_current", "(d)", amperes);
}

Result Bridge::setLabMOffset(double volts)
{
    return deviceSetter("set_lab_m_offset", "(d)", volts);
}

Result Bridge::setLabMGain(double gain)
{
    return deviceSetter("set_lab_m_gain", "(d)", gain);
}

Result Bridge::setLabMGainCode(unsigned code)
{
    return deviceSetter("set_lab_m_gain_code", "(k)", static_cast<unsigned long>(code));
}

Result Bridge::setLabMVaractor(unsigned code)
{
    return deviceSetter("set_lab_m_varactor", "(k)", static_cast<unsigned long>(code));
}

Result Bridge::setLabMTransimpedance(int value)
{
    return deviceSetter("set_lab_m_transimpedance", "(i)", value);
}

Result Bridge::setLabMCoupling(int value)
{
    return deviceSetter("set_lab_m_coupling", "(i)", value);
}

Result Bridge::setLabMBandwidth(int value)
{
    return deviceSetter("set_lab_m_bandwidth", "(i)", value);
}

// Calls a read function and decodes its dictionary into a local record, so a half-filled one never
// reaches the caller. If the call fails, out stays untouched; if a field is missing or of the
// wrong type, out is reset to a default record.
template <typename Record>
Result Bridge::readRecord(const char* function, Record& out, std::optional<int> reg)
{
    InterpreterLock lock(g_interpreter);
    if (!usable())
        return NoInit;
    Gil gil;
    // An empty reg means the function takes no argument; otherwise the register number is passed.
    Ref result = reg ? invoke(function, "(i)", *reg) : invoke(function);
    if (!result)
        return consumeError(Io);
    Fields fields(result.get());
    Record record;
    decode(fields, record);
    if (!fields.ok()) {
        out = Record();
        return BadResponse;
    }
    record.valid = true;
    clearLastError();
    out = record;
    return Ok;
}

template <class Monitor>
Result Bridge::readSample(const char* function, Monitor& out, Monitor& cache)
{
    // The interpreter mutex is released again when this returns, before the cache mutex is taken,
    // so readers of the cache do not wait for device traffic. A failed read leaves the last good
    // sample in the cache.
    const Result code = readRecord(function, out, std::nullopt);
    if (code != Ok)
        return code;
    out.timestamp = nowMs();
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    cache = out;
    return Ok;
}

Result Bridge::readMonitor(MonitorData& out)
{
    return readSample("read_monitor", out, m_monitorCache);
}

Result Bridge::readBasicParams(BasicParams& out, int reg)
{
    return readRecord("read_params", out, reg);
}

Result Bridge::readLimits(Limits& out)
{
    const Result code = readRecord("limits", out, std::nullopt);
    // A successful read is not enough for valid: limits of 0 and 0 return Ok with valid false.
    if (code == Ok)
        out.valid = out.setpoint_min < out.setpoint_max;
    return code;
}

Result Bridge::readLabMMonitor(LabMMonitor& out)
{
    return readSample("read_lab_m_monitor", out, m_labmCache);
}

Result Bridge::readLabMParams(LabMParams& out, int reg)
{
    return readRecord("read_lab_m_params", out, reg);
}

Result Bridge::readLabMLimits(LabMLimits& out)
{
    const Result code = readRecord("lab_m_limits", out, std::nullopt);
    // As in readLimits(), Ok says that the read worked, and valid that the varactor range is not
    // empty.
    if (code == Ok)
        out.valid = out.varactor_min < out.varactor_max;
    return code;
}

Result Bridge::readDeviceIden(DeviceIden& out)
{
    return readRecord("read_device_iden", out, std::nullopt);
}

Result Bridge::readModuleIden(ModuleIden& out)
{
    return readRecord("read_module_iden", out, std::nullopt);
}

Result Bridge::labMGainValues(std::vector<double>& out)
{
    InterpreterLock lock(g_interpreter);
    if (!usable())
        return NoInit;
    Gil gil;
    Ref result = invoke("lab_m_gain_values");
    if (!result)
        return consumeError(PythonError);
    // Anything that is not a sequence becomes -1 here, and so does a failing size query. The
    // caller's vector is not cleared until this check has passed.
    const Py_ssize_t size = P().PySequence_Check(result.get()) ? P().PySequence_Size(result.get()) : -1;
    if (size < 0) {
        P().PyErr_Clear();
        setLastError("lab_m_gain_values did not return a sequence");
        return BadResponse;
    }
    out.clear();
    out.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item(P().PySequence_GetItem(result.get(), i));
        const double value = item ? P().PyFloat_AsDouble(item.get()) : -1.0;
        // Covers a failed item access and a failed conversion. Such items are skipped, so the list
        // can be shorter than the sequence, while a real -1.0 is kept.
        if (P().PyErr_Occurred() != nullptr) {
            P().PyErr_Clear();
            continue;
        }
        out.push_back(value);
    }
    clearLastError();
    return Ok;
}

Result Bridge::startMonitoring(unsigned periodMs)
{
    if (!m_initialised.load())
        return NoInit;
    // The exchange lets one of several concurrent starters create the thread.
    if (m_running.exchange(true))
        return Ok; // the running poller keeps its period
    m_poller = std::thread(&Bridge::poll, this, periodMs);
    return Ok;
}

void Bridge::stopMonitoring()
{
    // Whoever turns the flag off does the join; a call with no poller running returns here.
    if (!m_running.exchange(false))
        return;
    // Passing through the wait mutex closes the gap between the poller's
    // check of the flag and its wait, so the wake-up cannot be lost.
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
    }
    m_wake.notify_all();
    if (m_poller.joinable())
        m_poller.join();
}

// Reads a sample, then sleeps for what is left of the period. With 1000 ms and reads taking 300 ms
// it waits 700 ms; reads longer than the period are followed by the next round at once. Failed
// reads are not acted on here, so the next round simply tries again.
void Bridge::poll(unsigned periodMs)
{
    using namespace std::chrono;
    while (m_running.load()) {
        const auto start = steady_clock::now();
        MonitorData monitor;
        readMonitor(monitor);
        int type = 0;
        // 3 is TR_PTCC_MODULE_LAB_M of the C interface; other modules have no second sample to
        // read.
        if (moduleType(type) == Ok && type == 3) {
            LabMMonitor labm;
            readLabMMonitor(labm);
        }
        const int64_t elapsed = duration_cast<milliseconds>(steady_clock::now() - start).count();
        const int64_t remaining = static_cast<int64_t>(periodMs) - elapsed;
        if (remaining >= 1) {
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            // The predicate ends the wait as soon as stopMonitoring() clears the flag and sends a
            // spurious wake-up back to sleep.
            m_wake.wait_until(lock, steady_clock::now() + milliseconds(remaining),
                              [this] { return !m_running.load(); });
        }
    }
}

// Copies under the mutex, so the caller gets one whole sample and not parts of two.
MonitorData Bridge::cachedMonitor() const
{
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    return m_monitorCache;
}

LabMMonitor Bridge::cachedLabMMonitor() const
{
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    return m_labmCache;
}

} // namespace ptcc
