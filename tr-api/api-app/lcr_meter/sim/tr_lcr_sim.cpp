// The simulated LCR core. Exported: the lcr_* functions (C) and the
// tr_lcr_sim controls.
#include "tr_lcr_sim.h"

#include <lcr_core.h>
#include <lcr_generator.h>
#include <lcr_hw.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

// Keeps a function visible to callers even when the library is built with hidden visibility.
#define SIM_EXPORT __attribute__((visibility("default")))

namespace {

// The whole state of the simulation, guarded by its mutex. The starting values of the settings are
// repeated in defaults(), so a change to one has to be made in both.
struct Core {
    std::mutex mutex;
    bool initialised = false;
    bool running = false;
    bool paused = false;
    bool shuntAuto = false;
    bool series = true;
    // Held as int, like shuntMode, because the setters check the plain number before storing it.
    int calib = LCR_CALIB_NONE;
    int customShunt = 1000;
    int shuntMode = LCR_SHUNT_MODE_TABLE;
    // Held by pointer because a generator cannot be copied or assigned; reset() swaps in a new
    // object. The same goes for the hardware.
    std::unique_ptr<CLCRGenerator> generator = std::make_unique<CLCRGenerator>();
    std::unique_ptr<CLCRHardware> hardware = std::make_unique<CLCRHardware>();
    std::vector<std::string> log;
    // Function name, without arguments, to the code it shall return.
    std::map<std::string, int> failures;
};

Core& core()
{
    // Built on the first call, which the language makes thread-safe, so it is ready even for
    // callers that run before main().
    static Core c;
    return c;
}

std::string text(double value)
{
    char out[32];
    // Nine significant digits tell any two floats apart: 0.1f is logged as 0.100000001. Flags
    // arrive here too, as 1 or 0, and integers of up to nine digits print in full.
    std::snprintf(out, sizeof out, "%.9g", value);
    return out;
}

std::string text(const void* p)
{
    // Addresses change from run to run, so the log only tells whether a pointer was given.
    return p ? "ptr" : "null";
}

// One core call: logged, scripted results first, then 7 before lcr_Init,
// then `action` under the core's mutex.
template <typename Action>
int call(const std::string& name, const std::string& args, Action action, bool needsInit = true)
{
    Core& c = core();
    // Held until the action returns. The mutex is not recursive, so an action must not call
    // another lcr_ function.
    std::lock_guard<std::mutex> lock(c.mutex);
    // Logged before any check, so refused and scripted calls appear as well.
    c.log.push_back(name + "(" + args + ")");
    // A scripted code replaces the action, so the state stays as it was: a scripted lcr_Init
    // leaves the core uninitialised.
    auto it = c.failures.find(name);
    if (it != c.failures.end())
        return it->second;
    if (needsInit && !c.initialised)
        return LCR_ERR_NOT_RUNNING;
    return action(c);
}

bool inRange(float value, float low, float high)
{
    // Both limits belong to the range; NaN and the infinities are refused.
    return std::isfinite(value) && value >= low && value <= high;
}

// Leaves the initialised flag, the log and the scripted codes alone. Of the generator only the
// frequency goes back; amplitude, offset and the selected shunt stay.
void defaults(Core& c)
{
    c.running = c.paused = c.shuntAuto = false;
    c.series = true;
    c.calib = LCR_CALIB_NONE;
    c.customShunt = 1000;
    c.shuntMode = LCR_SHUNT_MODE_TABLE;
    c.generator->setDefault();
}

} // namespace

extern "C" {

// The one call that passes needsInit as false; otherwise it would itself be refused with 7. A
// repeated call changes no setting.
SIM_EXPORT int lcr_Init(void)
{
    return call(
        "lcr_Init", "",
        [](Core& c) {
            c.initialised = true;
            return 0;
        },
        false);
}

SIM_EXPORT int lcr_Release(void)
{
    return call("lcr_Release", "", [](Core& c) {
        // The settings survive, so a later lcr_Init finds them as they were. A second release in a
        // row returns 7.
        c.initialised = false;
        c.running = false;
        return 0;
    });
}

SIM_EXPORT int lcr_Reset(void)
{
    return call("lcr_Reset", "", [](Core& c) {
        defaults(c);
        return 0;
    });
}

SIM_EXPORT int lcr_Run(void)
{
    return call("lcr_Run", "", [](Core& c) {
        // Only sets the flag; the sine output has its own calls, lcr_GenRun and lcr_GenStop.
        c.running = true;
        return 0;
    });
}

SIM_EXPORT int lcr_Stop(void)
{
    return call("lcr_Stop", "", [](Core& c) {
        c.running = false;
        return 0;
    });
}

SIM_EXPORT int lcr_SetPause(bool pause)
{
    return call("lcr_SetPause", text(pause), [pause](Core& c) {
        c.paused = pause;
        return 0;
    });
}

SIM_EXPORT int lcr_GenRun(void)
{
    // The result is that of the generator's sequence, so a failure carries the board API's code
    // and not one of lcr_error.
    return call("lcr_GenRun", "", [](Core& c) { return c.generator->start(); });
}

SIM_EXPORT int lcr_GenStop(void)
{
    return call("lcr_GenStop", "", [](Core& c) { return c.generator->stop(); });
}

SIM_EXPORT int lcr_GenSetSettings(void)
{
    // The amplitude, offset and frequency setters only store their values in the generator; this
    // call or lcr_GenRun brings them to the output.
    return call("lcr_GenSetSettings", "", [](Core& c) { return c.generator->setSettings(); });
}

SIM_EXPORT int lcr_CopyParams(data_e* data)
{
    return call("lcr_CopyParams", text(data), [data](Core& c) {
        // The cast gives both return statements the type int, without which the lambda does not
        // compile. The other actions do the same.
        if (!data)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        *data = data_e{};
        // Set after the record is cleared: the frequency is the setting, all other members read 0.
        data->frequency = c.generator->getFreq();
        return 0;
    });
}

SIM_EXPORT int lcr_SetFrequency(float frequency)
{
    return call("lcr_SetFrequency", text(frequency), [frequency](Core& c) {
        // A refused value leaves the former one in place, here and in the other setters with a
        // range.
        if (!inRange(frequency, 1.0f, 1e6f))
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        // The fraction is dropped: 10.7 is stored as 10, and lcr_GetFrequency then gives 10. The
        // range check before it keeps the conversion defined.
        c.generator->setFreq(static_cast<unsigned int>(frequency));
        return 0;
    });
}

SIM_EXPORT int lcr_GetFrequency(float* frequency)
{
    return call("lcr_GetFrequency", text(frequency), [frequency](Core& c) {
        if (!frequency)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        *frequency = static_cast<float>(c.generator->getFreq());
        return 0;
    });
}

SIM_EXPORT int lcr_SetAmplitude(float amplitude)
{
    return call("lcr_SetAmplitude", text(amplitude), [amplitude](Core& c) {
        if (!inRange(amplitude, 0.0f, 1.0f))
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        c.generator->setAmplitude(amplitude);
        return 0;
    });
}

SIM_EXPORT int lcr_GetAmplitude(float* amplitude)
{
    return call("lcr_GetAmplitude", text(amplitude), [amplitude](Core& c) {
        if (!amplitude)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        *amplitude = c.generator->getAmplitude();
        return 0;
    });
}

SIM_EXPORT int lcr_SetOffset(float offset)
{
    return call("lcr_SetOffset", text(offset), [offset](Core& c) {
        if (!inRange(offset, -1.0f, 1.0f))
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        c.generator->setOffset(offset);
        return 0;
    });
}

SIM_EXPORT int lcr_GetOffset(float* offset)
{
    return call("lcr_GetOffset", text(offset), [offset](Core& c) {
        if (!offset)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        *offset = c.generator->getOffset();
        return 0;
    });
}

SIM_EXPORT int lcr_setRShunt(lcr_shunt shunt)
{
    // No range check here; the hardware object judges the number and its code is passed on.
    return call("lcr_setRShunt", text(static_cast<int>(shunt)),
                [shunt](Core& c) { return static_cast<int>(c.hardware->setI2CShunt(shunt)); });
}

SIM_EXPORT int lcr_getRShunt(lcr_shunt* shunt)
{
    // Gives the shunt selected on the module, which lcr_SetCustomShunt does not affect.
    return call("lcr_getRShunt", text(shunt), [shunt](Core& c) {
        if (!shunt)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        *shunt = c.hardware->getShunt();
        return 0;
    });
}

SIM_EXPORT int lcr_setRShuntIsAuto(bool automatic)
{
    return call("lcr_setRShuntIsAuto", text(automatic), [automatic](Core& c) {
        c.shuntAuto = automatic;
        return 0;
    });
}

SIM_EXPORT int lcr_SetCalibMode(calibration mode)
{
    // Taken as a number so that values outside the named modes can be compared and refused.
    const int m = static_cast<int>(mode);
    return call("lcr_SetCalibMode", text(m), [m](Core& c) {
        if (m < LCR_CALIB_NONE || m > LCR_CALIB_SHORT)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        c.calib = m;
        return 0;
    });
}

SIM_EXPORT int lcr_GetCalibMode(calibration* mode)
{
    return call("lcr_GetCalibMode", text(mode), [mode](Core& c) {
        if (!mode)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        *mode = static_cast<calibration>(c.calib);
        return 0;
    });
}

SIM_EXPORT int lcr_SetMeasSeries(bool series)
{
    return call("lcr_SetMeasSeries", text(series), [series](Core& c) {
        c.series = series;
        return 0;
    });
}

SIM_EXPORT int lcr_GetMeasSeries(bool* series)
{
    return call("lcr_GetMeasSeries", text(series), [series](Core& c) {
        if (!series)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        *series = c.series;
        return 0;
    });
}

SIM_EXPORT int lcr_CheckModuleConnection(bool quiet)
{
    return call("lcr_CheckModuleConnection", text(quiet), [quiet](Core& c) {
        return static_cast<int>(c.hardware->checkExtensionModuleConnection(quiet));
    });
}

SIM_EXPORT int lcr_IsModuleConnected(bool* connected)
{
    return call("lcr_IsModuleConnected", text(connected), [connected](Core& c) {
        if (!connected)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        *connected = c.hardware->isExtensionConnected(true);
        return 0;
    });
}

SIM_EXPORT int lcr_SetCustomShunt(int shunt)
{
    return call("lcr_SetCustomShunt", text(shunt), [shunt](Core& c) {
        // Any positive value is taken, whether or not the table has it, and it is kept in both
        // shunt modes.
        if (shunt <= 0)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        c.customShunt = shunt;
        return 0;
    });
}

SIM_EXPORT int lcr_GetCustomShunt(int* shunt)
{
    return call("lcr_GetCustomShunt", text(shunt), [shunt](Core& c) {
        if (!shunt)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        *shunt = c.customShunt;
        return 0;
    });
}

SIM_EXPORT int lcr_SetShuntMode(lcr_shunt_mode mode)
{
    const int m = static_cast<int>(mode);
    return call("lcr_SetShuntMode", text(m), [m](Core& c) {
        if (m != LCR_SHUNT_MODE_TABLE && m != LCR_SHUNT_MODE_CUSTOM)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        c.shuntMode = m;
        return 0;
    });
}

SIM_EXPORT int lcr_GetShuntMode(lcr_shunt_mode* mode)
{
    return call("lcr_GetShuntMode", text(mode), [mode](Core& c) {
        if (!mode)
            return static_cast<int>(LCR_ERR_INVALID_VALUE);
        *mode = static_cast<lcr_shunt_mode>(c.shuntMode);
        return 0;
    });
}

} // extern "C"

namespace tr_lcr_sim {

SIM_EXPORT void reset()
{
    Core& c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.initialised = false;
    defaults(c);
    // New objects, because defaults() keeps the amplitude, the offset and the selected shunt. The
    // lock ensures that no call is still using the old ones.
    c.generator = std::make_unique<CLCRGenerator>();
    c.hardware = std::make_unique<CLCRHardware>();
    c.log.clear();
    c.failures.clear();
}

SIM_EXPORT std::vector<std::string> calls()
{
    Core& c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    // A copy made under the lock, in call order, with entries such as "lcr_SetPause(1)"; later
    // calls do not change it.
    return c.log;
}

SIM_EXPORT void failCall(const std::string& name, int code)
{
    Core& c = core();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Code 0 removes the script and the function works normally again. Any other code stays in
    // force for every call until then or until reset(). The name is not checked, so a misspelled
    // one has no effect.
    if (code == 0)
        c.failures.erase(name);
    else
        c.failures[name] = code;
}

} // namespace tr_lcr_sim
