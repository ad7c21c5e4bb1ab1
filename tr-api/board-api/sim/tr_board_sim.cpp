// The simulated board API. Exported: the tr_* functions (C) and the
// tr_board_sim controls.
#include "tr_board_sim.h"

#include <tr_board_api.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

// Keeps the marked functions visible to callers outside the library even when the build hides
// symbols by default.
#define SIM_EXPORT __attribute__((visibility("default")))

namespace {

const float MAX_VOLTS = 1.0f;
// A float holds 62500000 exactly, so the limit is sharp: a direct frequency of 62500000 Hz passes
// and 62500001 is refused.
const float MAX_FREQUENCY = 62.5e6f;

// All state of the simulation. Everything after the mutex is read and written only while it is
// held.
struct Sim {
    std::mutex mutex;
    tr_board_sim::Channel out[2];
    std::vector<std::string> log;
    struct Failure {
        int code;
        // Calls still let through before the failure starts. It stops at 0, so the failure then
        // repeats until the script is replaced or removed.
        int after;
    };
    std::map<std::string, Failure> failures;
    // Kept as an int because tests may set codes that are no value of the enumeration.
    int model = TR_HP_MODEL_1;
    int modelCode = 0;
    int modelQueries = 0;
};

Sim& sim()
{
    // Built on first use, which the language makes safe when several threads arrive at once.
    static Sim s;
    return s;
}

std::string number(double value)
{
    char text[32];
    // Nine significant digits are enough to tell any two floats apart.
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// Logs the call and says whether it was scripted to fail (*code set).
bool enter(Sim& s, const std::string& name, const std::string& args, int* code)
{
    // Logged before any check, so refused and scripted-to-fail calls appear too. The caller must
    // already hold the mutex.
    s.log.push_back(name + "(" + args + ")");
    auto it = s.failures.find(name);
    if (it == s.failures.end())
        return false;
    // With after = 2, the first two calls lower it to 1 and 0 and proceed; the third and later
    // ones return the code.
    if (it->second.after > 0) {
        it->second.after--;
        return false;
    }
    *code = it->second.code;
    return true;
}

// Channels come from callers as an enumeration that may hold any int.
bool outputChannel(tr_channel_t channel)
{
    const int c = static_cast<int>(channel);
    return c == TR_CH_1 || c == TR_CH_2;
}

int setLevel(const char* name, tr_channel_t channel, float value, bool amplitude)
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    int code = 0;
    if (enter(s, name, number(static_cast<int>(channel)) + ", " + number(value), &code))
        return code;
    if (!outputChannel(channel))
        return tr_board_sim::CODE_CHANNEL;
    tr_board_sim::Channel& out = s.out[channel];
    // The new value is checked together with the stored other one, so the order of calls matters.
    // After a reset (amplitude 1, offset 0) an offset of 0.5 is refused because 1 + 0.5 exceeds 1;
    // lowering the amplitude to 0.5 first makes it fit.
    const float amp = amplitude ? value : out.amplitude;
    const float off = amplitude ? out.offset : value;
    // NaN would slip through the comparisons, since each is false for it, hence the separate
    // finiteness test.
    if (!std::isfinite(value) || amp < 0 || std::fabs(amp) + std::fabs(off) > MAX_VOLTS)
        return tr_board_sim::CODE_RANGE;
    (amplitude ? out.amplitude : out.offset) = value;
    return 0;
}

// `shown` is the frequency as the log writes it.
int setFrequency(const char* name, tr_channel_t channel, const std::string& shown, double frequency)
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    int code = 0;
    if (enter(s, name, number(static_cast<int>(channel)) + ", " + shown, &code))
        return code;
    if (!outputChannel(channel))
        return tr_board_sim::CODE_CHANNEL;
    // Compared as a double, before the narrowing below can round a whole-hertz value.
    if (!std::isfinite(frequency) || frequency < 0 || frequency > MAX_FREQUENCY)
        return tr_board_sim::CODE_RANGE;
    // Storing may round: 16777217 is logged in full but kept as 16777216, the nearest float.
    s.out[channel].frequency = static_cast<float>(frequency);
    return 0;
}

// Calls with a channel only.
template <typename Action>
int onChannel(const char* name, tr_channel_t channel, Action action)
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    int code = 0;
    if (enter(s, name, number(static_cast<int>(channel)), &code))
        return code;
    if (!outputChannel(channel))
        return tr_board_sim::CODE_CHANNEL;
    // Runs with the mutex held, so an action must not call back into the API: the mutex is not
    // recursive.
    action(s.out[channel]);
    return 0;
}

void resetChannels(Sim& s)
{
    s.out[0] = s.out[1] = tr_board_sim::Channel();
}

} // namespace

extern "C" {

SIM_EXPORT int tr_GenReset(void)
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    int code = 0;
    if (enter(s, "tr_GenReset", "", &code))
        return code;
    // Only the channels go back to their defaults, trigger counts included; the log, scripted
    // failures and model stay.
    resetChannels(s);
    return 0;
}

SIM_EXPORT int tr_GenAmp(tr_channel_t channel, float amplitude)
{
    return setLevel("tr_GenAmp", channel, amplitude, true);
}

SIM_EXPORT int tr_GenOffset(tr_channel_t channel, float offset)
{
    return setLevel("tr_GenOffset", channel, offset, false);
}

SIM_EXPORT int tr_GenWaveform(tr_channel_t channel, tr_waveform_t waveform)
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Taken as an int so that values outside the enumeration can be logged and refused.
    const int form = static_cast<int>(waveform);
    int code = 0;
    if (enter(s, "tr_GenWaveform", number(static_cast<int>(channel)) + ", " + number(form), &code))
        return code;
    if (!outputChannel(channel))
        return tr_board_sim::CODE_CHANNEL;
    if (form < TR_WAVEFORM_SINE || form > TR_WAVEFORM_TRIANGLE)
        return tr_board_sim::CODE_WAVEFORM;
    s.out[channel].waveform = form;
    return 0;
}

SIM_EXPORT int tr_GenFreq(tr_channel_t channel, float frequency)
{
    return setFrequency("tr_GenFreq", channel, number(frequency), frequency);
}

SIM_EXPORT int tr_GenFreqDirect(tr_channel_t channel, uint32_t frequency)
{
    // The text is made from the integer, because "%.9g" would shorten a ten-digit frequency.
    return setFrequency("tr_GenFreqDirect", channel, std::to_string(frequency), frequency);
}

SIM_EXPORT int tr_GenOutEnable(tr_channel_t channel)
{
    return onChannel("tr_GenOutEnable", channel, [](tr_board_sim::Channel& c) { c.enabled = true; });
}

SIM_EXPORT int tr_GenOutDisable(tr_channel_t channel)
{
    return onChannel("tr_GenOutDisable", channel, [](tr_board_sim::Channel& c) { c.enabled = false; });
}

SIM_EXPORT int tr_GenResetTrigger(tr_channel_t channel)
{
    return onChannel("tr_GenResetTrigger", channel, [](tr_board_sim::Channel& c) { c.triggerResets++; });
}

// Depends on its argument alone: it is not logged, takes no lock and cannot be scripted to fail.
SIM_EXPORT const char* tr_GetError(int code)
{
    switch (code) {
    case tr_board_sim::CODE_OK: return "Success";
    case tr_board_sim::CODE_CHANNEL: return "Invalid output channel";
    case tr_board_sim::CODE_RANGE: return "Value out of range";
    case tr_board_sim::CODE_WAVEFORM: return "Invalid waveform";
    case tr_board_sim::CODE_FAILED: return "Operation failed";
    default: return nullptr;
    }
}

SIM_EXPORT int tr_HPGetModel(tr_HPeModels_t* model)
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted first, so failing queries count as well.
    s.modelQueries++;
    int code = 0;
    if (enter(s, "tr_HPGetModel", "", &code))
        return code;
    // A failure scripted by name has already won over this code; either way *model is left
    // untouched.
    if (s.modelCode != 0)
        return s.modelCode;
    if (!model)
        return tr_board_sim::CODE_RANGE;
    // Any int code, written as a C library writes it (a negative one is no
    // value of the enumeration).
    static_assert(sizeof *model == sizeof s.model, "model codes are 32-bit");
    std::memcpy(model, &s.model, sizeof s.model);
    return 0;
}

} // extern "C"

namespace tr_board_sim {

SIM_EXPORT void reset()
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    resetChannels(s);
    s.log.clear();
    s.failures.clear();
    s.model = TR_HP_MODEL_1;
    s.modelCode = 0;
    s.modelQueries = 0;
}

SIM_EXPORT std::vector<std::string> calls()
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The copy is made under the lock, so later calls do not change what the caller holds.
    return s.log;
}

SIM_EXPORT void clearCalls()
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.log.clear();
}

SIM_EXPORT void failCall(const std::string& name, int code, int after)
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A non-zero code replaces an earlier script for the name, including its remaining count.
    if (code == 0)
        s.failures.erase(name);
    else
        s.failures[name] = {code, after};
}

SIM_EXPORT void setModel(int model, int code)
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.model = model;
    s.modelCode = code;
}

SIM_EXPORT int modelQueries()
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.modelQueries;
}

SIM_EXPORT Channel channel(int index)
{
    Sim& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Any index other than 1 reads channel 0, so the access stays within the array.
    return s.out[index == 1 ? 1 : 0];
}

} // namespace tr_board_sim
