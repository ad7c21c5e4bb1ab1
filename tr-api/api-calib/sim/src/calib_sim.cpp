// The simulated calibration core: CCalibMan, getADCChannels, the calib_*
// functions and the acquisitions the search is measured with.
#include "tr_calib_sim.h"

#include <acq_math.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr int kChannels = TR_CALIB_MAX_ADC_CHANNELS;
// The one failure code of this core; scriptResult can put another in its place for the functions
// that return through result().
constexpr int kFailed = 1;
// Upper limit decode accepts. The images encodeEeprom writes are 4 + 24 * 6 = 148 bytes long.
constexpr std::size_t kEepromMax = 408;
constexpr uint8_t kEepromVersion = 1;

// Capture windows: baseline, edge, tail, plateau.
constexpr int kEdge = 8;
// Each constant is the first sample of its window and the end of the one before: baseline 0 to 7,
// edge 8 to 71, tail 72 to 135, plateau 136 to 255.
constexpr int kTail = 72;
constexpr int kPlateau = 136;
constexpr int kEnd = tr_calib_sim::CAPTURE_SAMPLES;

// Coefficients move through three stages: setCalibValue writes pending, updateCalib copies pending
// to staged, updateAcqFilter copies staged to effective. Captures read effective alone, so leaving
// out a step keeps older values in force.
struct Channel {
    tr_calib_sim::Truth truth;
    channel_filter_t pending;
    channel_filter_t staged;
    channel_filter_t effective;
    int acquisitions;
};

// Everything the core remembers. The mutex is not recursive: a function that holds it must not
// call one that locks, and helpers taking a State& or a Channel& expect the caller to hold it.
struct State {
    std::mutex mutex;
    int channels = 2;
    int mode = 1;
    std::array<Channel, kChannels> channel{};
    std::vector<std::string> calls;
    std::map<std::string, int> scripted;
    tr_calib_params_t params{};
    // Outcome of the last calib_Init or calib_InitModel, read by calib_GetIsError. A scripted
    // result code does not change it.
    bool error = false;
    // Index 0 is the ordinary zone, index 1 the factory zone.
    std::vector<uint8_t> eeprom[2];
};

State& state()
{
    // Built on first use, so a static initialiser in another source file can call the core before
    // this file's own statics are ready.
    static State s;
    return s;
}

// AA 16384, BB 196608, PP 163840, KK 14260634. The first three differ from the default truth of
// every channel, so a search has something to find; KK already equals it.
const channel_filter_t kDefaultFilter = {0x4000, 0x30000, 0x28000, 0xd9999a};

struct NamedId {
    uint16_t id;
    const char* name;
};

// Universal identifiers: the filter coefficients, then the DC gains and
// offsets of the fast ADC channels.
const NamedId kIds[] = {
    {0, "FAST_ADC_FILTER_AA_CH1"},  {1, "FAST_ADC_FILTER_BB_CH1"},  {2, "FAST_ADC_FILTER_PP_CH1"},
    {3, "FAST_ADC_FILTER_KK_CH1"},  {4, "FAST_ADC_FILTER_AA_CH2"},  {5, "FAST_ADC_FILTER_BB_CH2"},
    {6, "FAST_ADC_FILTER_PP_CH2"},  {7, "FAST_ADC_FILTER_KK_CH2"},  {8, "FAST_ADC_FILTER_AA_CH3"},
    {9, "FAST_ADC_FILTER_BB_CH3"},  {10, "FAST_ADC_FILTER_PP_CH3"}, {11, "FAST_ADC_FILTER_KK_CH3"},
    {12, "FAST_ADC_FILTER_AA_CH4"}, {13, "FAST_ADC_FILTER_BB_CH4"}, {14, "FAST_ADC_FILTER_PP_CH4"},
    {15, "FAST_ADC_FILTER_KK_CH4"}, {16, "FAST_ADC_GAIN_CH1"},      {17, "FAST_ADC_GAIN_CH2"},
    {18, "FAST_ADC_GAIN_CH3"},      {19, "FAST_ADC_GAIN_CH4"},      {20, "FAST_ADC_OFFSET_CH1"},
    {21, "FAST_ADC_OFFSET_CH2"},    {22, "FAST_ADC_OFFSET_CH3"},    {23, "FAST_ADC_OFFSET_CH4"},
};
// encodeEeprom dereferences field() for every identifier below this count without a check, so a
// new entry in kIds needs its case in field() too.
constexpr uint16_t kIdCount = sizeof kIds / sizeof kIds[0];

// Maps an identifier to its place inside p; the pointer lives as long as p. Identifier 6 gives 6 /
// 4 = 1 and 6 % 4 = 2, the PP of the second channel; 21 is that channel's DC offset. Identifiers
// from 24 on give null.
uint32_t* field(tr_calib_params_t& p, uint16_t id)
{
    if (id < 16) {
        channel_filter_t& f = p.fastAdcFilter[id / 4];
        uint32_t* values[] = {&f.aa, &f.bb, &f.pp, &f.kk};
        return values[id % 4];
    }
    if (id < 20)
        return &p.fastAdc[TR_CALIB_DC][id - 16].gain;
    // Reading an int32_t through its unsigned counterpart is allowed by the aliasing rules and
    // keeps the bits, so an offset of -10 travels as 0xFFFFFFF6.
    if (id < 24)
        return reinterpret_cast<uint32_t*>(&p.fastAdc[TR_CALIB_DC][id - 20].offset);
    return nullptr;
}

// Builds the full default set for a model; only the model field depends on the argument, and
// reserved bytes stay zero.
tr_calib_params_t defaults(int model)
{
    tr_calib_params_t p{};
    p.dataStructureId = 6;
    p.version = 1;
    p.model = model;
    for (int ch = 0; ch < kChannels; ++ch) {
        p.fastAdcFilter[ch] = kDefaultFilter;
        p.fastAdcFilter_1_20[ch] = {0x4100, 0x31000, 0x29000, 0xd00000};
        for (int m = 0; m < 2; ++m) {
            // Gains are fixed point with 0x100000 as 1.0. The small amounts added per channel and
            // mode make the entries differ, so a mixed-up index shows: the second channel in AC
            // mode has gain 0x100101 and offset -11.
            p.fastAdc[m][ch] = {static_cast<uint32_t>(0x100000 + 0x100 * ch + m), -10 * ch - m};
            p.fastAdc_1_20[m][ch] = {static_cast<uint32_t>(0x140000 + 0x100 * ch + m), 20 + ch};
        }
    }
    p.fastDac[0][0] = {0x100000, 3};
    p.fastDac[0][1] = {0x100010, -3};
    p.fastDac[1][0] = {0x500000, 5};
    p.fastDac[1][1] = {0x500010, -5};
    return p;
}

// Reads an EEPROM image into out. out.model is an input and must be set beforehand, because every
// value the image does not carry comes from that model's defaults. On failure out is left
// untouched.
bool decode(const uint8_t* data, std::size_t size, tr_calib_params_t& out)
{
    // The size check comes first so that the four header bytes can be read and size - 4 below
    // cannot wrap.
    if (!data || size < 4 || size > kEepromMax || data[0] != kEepromVersion)
        return false;
    const std::size_t length = data[1] | (static_cast<std::size_t>(data[2]) << 8);
    // Bytes after the stated length are tolerated, but the entries must fill it exactly, 6 bytes
    // each.
    if (length > size - 4 || length % 6 != 0)
        return false;
    // Sum of the entry bytes modulo 256; the header is not included.
    uint8_t sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + data[4 + i]);
    if (sum != data[3])
        return false;
    tr_calib_params_t p = defaults(out.model);
    for (std::size_t at = 4; at < 4 + length; at += 6) {
        const uint16_t id = static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
        uint32_t value = 0;
        // Values are stored low byte first, so the loop runs from the highest byte down: 00 40 00
        // 00 becomes 0x4000.
        for (int b = 3; b >= 0; --b)
            value = (value << 8) | data[at + 2 + b];
        uint32_t* target = field(p, id);
        // One unknown identifier rejects the whole image. A repeated identifier is accepted and
        // its last value wins.
        if (!target)
            return false;
        *target = value;
    }
    out = p;
    return true;
}

// Replaces the code a function is about to return by a scripted one, if there is any. Callers ask
// for it at the end, so their work is done either way.
int result(State& s, const char* function, int code)
{
    const auto it = s.scripted.find(function);
    return it == s.scripted.end() ? code : it->second;
}

// Adds one line to the call log, cut to 159 characters. The format attribute lets the compiler
// check the arguments against the format string.
__attribute__((format(printf, 2, 3))) void logCall(State& s, const char* format, ...)
{
    char line[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    s.calls.emplace_back(line);
}

// Fixed text instead of the address, so that logged lines are the same in every run and can be
// compared.
const char* ptr(const void* p)
{
    return p ? "p" : "0";
}

// Copies the bytes instead of converting, since a caller may pass an enumeration holding a number
// outside its enumerators. It copies sizeof(int) bytes, so the enumeration must not be smaller
// than an int.
template <typename Enum>
int raw(Enum value)
{
    int result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

// Tests against the fixed four channels, not the configured count: with the default of 2 channels,
// channels 2 and 3 still accept coefficients.
bool validChannel(int ch)
{
    return ch >= 0 && ch < kChannels;
}

void resetLocked(State& s)
{
    s.channels = 2;
    s.mode = 1;
    s.calls.clear();
    s.scripted.clear();
    s.error = false;
    s.params = defaults(0);
    for (int ch = 0; ch < kChannels; ++ch) {
        Channel& c = s.channel[ch];
        // Each channel gets its own truth, so results of different channels cannot be confused.
        // Channel 1 has A 16500, B 193000 and P 120000.
        c.truth = {16000u + 500u * ch, 190000u + 3000u * ch, 100000u + 20000u * ch, 0xd9999au, 0.9f};
        c.pending = c.staged = c.effective = kDefaultFilter;
        c.acquisitions = 0;
    }
    // Works under the caller's lock because encodeEeprom takes none.
    s.eeprom[0] = s.eeprom[1] = tr_calib_sim::encodeEeprom(s.params);
}

uint32_t toCoefficient(double value)
{
    // Written as a negation so that NaN ends here too, along with zero and negative values.
    if (!(value > 0))
        return 0;
    // Converting a double beyond the range of uint32_t is undefined, so large values stop at the
    // maximum. Fractions are cut off: 16900.9 becomes 16900.
    if (value >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// Builds the step from the coefficients in force. With the defaults on channel 0, rA is 384 /
// 16000 = 0.024, so the first edge sample is 0.9 * 1.012 = 0.9108. rP is 0.6384, which puts the
// plateau at about 1.4746. The truth's A, B, P and K are divisors and must not be zero.
std::vector<float> captureLocked(const Channel& c)
{
    const tr_calib_sim::Truth& t = c.truth;
    const channel_filter_t& f = c.effective;
    // The conversion to double comes before the subtraction; in unsigned arithmetic a coefficient
    // below its truth would wrap to a huge positive error.
    const double rA = (static_cast<double>(f.aa) - t.A) / t.A;
    const double rB = (static_cast<double>(f.bb) - t.B) / t.B;
    const double rP = (static_cast<double>(f.pp) - t.P) / t.P;
    std::vector<float> x(kEnd, 0.0f);
    for (int i = kEdge; i < kTail; ++i)
        x[i] = static_cast<float>(t.target * (1.0 + 0.5 * rA * std::exp(-(i - kEdge) / 8.0)));
    for (int i = kTail; i < kPlateau; ++i)
        x[i] = static_cast<float>(t.target * (1.0 - 0.5 * rB * (i - kTail + 1) / (kPlateau - kTail)));
    const double plateau = t.target * (1.0 + rP) * (static_cast<double>(f.kk) / t.K);
    for (int i = kPlateau; i < kEnd; ++i)
        x[i] = static_cast<float>(plateau);
    return x;
}

// Mean absolute distance from target over samples from to to - 1, as a fraction of target. The
// window must not be empty and target must not be zero.
double deviation(const std::vector<float>& x, int from, int to, double target)
{
    double sum = 0;
    for (int i = from; i < to; ++i)
        sum += std::fabs(x[i] - target);
    return sum / (target * (to - from));
}

// Takes and measures one capture. The index is not checked here, so callers must pass 0 to 3 and
// hold the lock.
COscilloscope::DataPassAutoFilter acquireLocked(State& s, int ch)
{
    Channel& c = s.channel[ch];
    ++c.acquisitions;
    std::vector<float> x = captureLocked(c);
    COscilloscope::DataPassAutoFilter r;
    const double target = c.truth.target;
    // The edge depends on AA alone and the tail on BB alone, so each error can be minimised by
    // itself. Vraw is about 0.066 * |rA| and D about 0.254 * |rB|; both reach 0 when the
    // coefficient equals its truth.
    r.Vraw = deviation(x, kEdge, kTail, target);
    r.D = deviation(x, kTail, kPlateau, target);
    double level = 0;
    for (int i = kPlateau; i < kEnd; ++i)
        level += x[i];
    r.level = level / (kEnd - kPlateau);
    r.V = tr_calib::calculate(x.data(), kEnd, c.truth.target, 0, kEnd - 1, r.mean);
    // The record carries the coefficients it was measured with, those in force and not those
    // pending, so the caller can tell which candidate it belongs to.
    r.AA = c.effective.aa;
    r.BB = c.effective.bb;
    r.PP = c.effective.pp;
    r.KK = c.effective.kk;
    r.channel = static_cast<tr_channel_t>(ch);
    r.valid = true;
    return r;
}

} // namespace

// Empty because the coefficients live in the process-wide state: every CCalibMan sees and changes
// the same ones. The type must be complete before the destructor below, which deletes it through
// unique_ptr.
struct CCalibMan::Impl {};

CCalibMan::CCalibMan() = default;
CCalibMan::~CCalibMan() = default;

int CCalibMan::setCalibValue(tr_channel_t channel, ClalibValue value, double data)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const int ch = raw(channel);
    const int code = raw(value);
    // Logged before the checks, so refused calls show up in the log as well.
    logCall(s, "setCalibValue(%d,%d,%.17g)", ch, code, data);
    if (!validChannel(ch) || code < F_AA || code > F_KK)
        return kFailed;
    channel_filter_t& p = s.channel[ch].pending;
    // The order must follow ClalibValue, which runs from F_AA = 4 to F_KK = 7: code 5 picks index
    // 1, bb.
    uint32_t* values[] = {&p.aa, &p.bb, &p.pp, &p.kk};
    *values[code - F_AA] = toCoefficient(data);
    return 0;
}

// Stages all four coefficients together, including those not set since the last time. Captures do
// not change until updateAcqFilter.
int CCalibMan::updateCalib(tr_channel_t channel)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const int ch = raw(channel);
    logCall(s, "updateCalib(%d)", ch);
    if (!validChannel(ch))
        return kFailed;
    s.channel[ch].staged = s.channel[ch].pending;
    return 0;
}

int CCalibMan::updateAcqFilter(tr_channel_t channel)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const int ch = raw(channel);
    logCall(s, "updateAcqFilter(%d)", ch);
    if (!validChannel(ch))
        return kFailed;
    // Takes what the last updateCalib staged. Called before updateCalib, it would put the previous
    // set in force again.
    s.channel[ch].effective = s.channel[ch].staged;
    return 0;
}

int CCalibMan::getModeLV_HV()
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.mode;
}

int getADCChannels()
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.channels;
}

namespace tr_calib_sim {

void reset()
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    resetLocked(s);
}

namespace {
// Fills the state before main runs. Without it the truths would be zero until the first reset(),
// and a capture would divide by them.
struct Init {
    Init() { reset(); }
} g_init;
} // namespace

// Stores the count as given, so getADCChannels can report a number out of range to its callers;
// acquireAll clamps it.
void setChannels(int count)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.channels = count;
}

void setModeLV_HV(int mode)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.mode = mode;
}

void setTruth(int channel, Truth truth)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // at() throws std::out_of_range for a channel outside 0 to 3, negative ones included, and the
    // lock is released on the way out.
    s.channel.at(channel).truth = truth;
}

Truth truth(int channel)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.channel.at(channel).truth;
}

channel_filter_t pending(int channel)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.channel.at(channel).pending;
}

channel_filter_t effective(int channel)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.channel.at(channel).effective;
}

void setEffective(int channel, channel_filter_t filter)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    Channel& c = s.channel.at(channel);
    // Sets all three stages. If only effective changed, the next update of a single coefficient
    // would bring back the old values of the other three.
    c.pending = c.staged = c.effective = filter;
}

// Returns the raw samples without counting as an acquisition.
std::vector<float> capture(int channel)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return captureLocked(s.channel.at(channel));
}

COscilloscope::DataPassAutoFilter acquire(int channel)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // Called only for its range check, since acquireLocked indexes without one.
    s.channel.at(channel);
    return acquireLocked(s, channel);
}

COscilloscope::DataPassAutoFilterSync acquireAll()
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    COscilloscope::DataPassAutoFilterSync records;
    // The clamp keeps the index inside the record array whatever setChannels was given. Records
    // beyond the count keep their default, valid = false.
    for (int ch = 0; ch < std::clamp(s.channels, 0, kChannels); ++ch)
        records.ch[ch] = acquireLocked(s, ch);
    return records;
}

int acquisitions(int channel)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.channel.at(channel).acquisitions;
}

std::vector<std::string> calls()
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

void clearCalls()
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
}

void scriptResult(const std::string& function, int code)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // The name must match the string the function passes to result(). Functions that return a
    // record or a name, and the CCalibMan methods, do not ask for a script. reset() removes the
    // codes.
    s.scripted[function] = code;
}

std::vector<uint8_t> eeprom(bool factoryZone)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.eeprom[factoryZone ? 1 : 0];
}

// Stores the bytes unchecked, so a damaged image can be placed here; it is judged when a
// calibration function decodes it.
void setEeprom(bool factoryZone, const std::vector<uint8_t>& image)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.eeprom[factoryZone ? 1 : 0] = image;
}

// Writes the filter coefficients and the DC gains and offsets; other fields of the set are not
// stored. It takes no lock, as several callers already hold it.
std::vector<uint8_t> encodeEeprom(const tr_calib_params_t& params)
{
    tr_calib_params_t p = params;
    // Room for the header, filled in last because length and sum are known only after the entries.
    // With 24 entries the length is 144.
    std::vector<uint8_t> image(4, 0);
    for (uint16_t id = 0; id < kIdCount; ++id) {
        const uint32_t value = *field(p, id);
        image.push_back(static_cast<uint8_t>(id));
        image.push_back(static_cast<uint8_t>(id >> 8));
        for (int b = 0; b < 4; ++b)
            image.push_back(static_cast<uint8_t>(value >> (8 * b)));
    }
    const std::size_t length = image.size() - 4;
    uint8_t sum = 0;
    for (std::size_t i = 4; i < image.size(); ++i)
        sum = static_cast<uint8_t>(sum + image[i]);
    image[0] = kEepromVersion;
    image[1] = static_cast<uint8_t>(length);
    image[2] = static_cast<uint8_t>(length >> 8);
    image[3] = sum;
    return image;
}

} // namespace tr_calib_sim

// The core's calibration functions over the state above.

int calib_Init(bool factoryZone)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_Init(%d)", factoryZone);
    const std::vector<uint8_t>& image = s.eeprom[factoryZone ? 1 : 0];
    // s.params is input and output: its model picks the defaults under the image's values. If
    // decoding fails, the defaults of that same model replace the current set.
    s.error = !decode(image.data(), image.size(), s.params);
    if (s.error)
        s.params = defaults(s.params.model);
    return result(s, "calib_Init", s.error ? kFailed : 0);
}

int calib_InitModel(tr_HPeModels_t model, bool factoryZone, bool adjust)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_InitModel(%d,%d,%d)", raw(model), factoryZone, adjust);
    // Must precede decode, which takes the model from s.params. It also leaves the model's
    // defaults in place if the image is rejected. adjust is only logged.
    s.params = defaults(raw(model));
    const std::vector<uint8_t>& image = s.eeprom[factoryZone ? 1 : 0];
    s.error = !decode(image.data(), image.size(), s.params);
    return result(s, "calib_InitModel", s.error ? kFailed : 0);
}

int calib_GetVersion(unsigned char* version)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_GetVersion(%s)", ptr(version));
    if (!version)
        return result(s, "calib_GetVersion", kFailed);
    *version = s.params.version;
    return result(s, "calib_GetVersion", 0);
}

int calib_GetIsError(bool* error)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_GetIsError(%s)", ptr(error));
    if (!error)
        return result(s, "calib_GetIsError", kFailed);
    *error = s.error;
    return result(s, "calib_GetIsError", 0);
}

tr_calib_params_t calib_GetParams()
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_GetParams()");
    return s.params;
}

tr_calib_params_t calib_GetDefaultCalib(bool filterZero)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_GetDefaultCalib(%d)", filterZero);
    tr_calib_params_t p = defaults(s.params.model);
    // Clears the coefficients in fastAdcFilter only; those in fastAdcFilter_1_20 keep their
    // defaults.
    if (filterZero)
        std::memset(p.fastAdcFilter, 0, sizeof p.fastAdcFilter);
    return p;
}

tr_calib_params_t calib_GetUniversalDefaultCalib(bool filterZero, uint8_t dataStructureId)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_GetUniversalDefaultCalib(%d,%d)", filterZero, dataStructureId);
    tr_calib_params_t p = defaults(s.params.model);
    p.dataStructureId = dataStructureId;
    if (filterZero)
        std::memset(p.fastAdcFilter, 0, sizeof p.fastAdcFilter);
    return p;
}

int calib_Reset(bool factoryZone, bool withFilter, tr_calib_filter_mode mode, unsigned char version)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_Reset(%d,%d,%d,%d)", factoryZone, withFilter, raw(mode), version);
    tr_calib_params_t p = defaults(s.params.model);
    p.version = version;
    // Without withFilter the current coefficients survive the reset. mode is only logged.
    if (!withFilter)
        std::memcpy(p.fastAdcFilter, s.params.fastAdcFilter, sizeof p.fastAdcFilter);
    s.params = p;
    s.eeprom[factoryZone ? 1 : 0] = tr_calib_sim::encodeEeprom(p);
    return result(s, "calib_Reset", 0);
}

int calib_LoadFromFactoryZone(bool convertToNew)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_LoadFromFactoryZone(%d)", convertToNew);
    // Decoding straight into the live set is fine because decode leaves it alone on failure. The
    // ordinary zone is overwritten only after the factory image has proved readable.
    if (!decode(s.eeprom[1].data(), s.eeprom[1].size(), s.params))
        return result(s, "calib_LoadFromFactoryZone", kFailed);
    s.eeprom[0] = s.eeprom[1];
    return result(s, "calib_LoadFromFactoryZone", 0);
}

int calib_WriteDirectlyParams(tr_calib_params_t* params, bool factoryZone, bool keepFilter)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_WriteDirectlyParams(%s,%d,%d)", ptr(params), factoryZone, keepFilter);
    if (!params)
        return result(s, "calib_WriteDirectlyParams", kFailed);
    // Works on a copy, so the caller's structure stays as it was when keepFilter puts the current
    // coefficients in. Those come from the live set, not from the stored image.
    tr_calib_params_t p = *params;
    if (keepFilter)
        std::memcpy(p.fastAdcFilter, s.params.fastAdcFilter, sizeof p.fastAdcFilter);
    s.eeprom[factoryZone ? 1 : 0] = tr_calib_sim::encodeEeprom(p);
    s.params = p;
    return result(s, "calib_WriteDirectlyParams", 0);
}

int calib_SetParams(tr_calib_params_t* params)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_SetParams(%s)", ptr(params));
    if (!params)
        return result(s, "calib_SetParams", kFailed);
    // Changes the live set only. The EEPROM images stay as they are, so a later calib_Init
    // replaces these values with the stored ones.
    s.params = *params;
    return result(s, "calib_SetParams", 0);
}

int calib_GetEEPROM(unsigned char** data, unsigned short* size, bool factoryZone)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_GetEEPROM(%s,%s,%d)", ptr(data), ptr(size), factoryZone);
    if (!data || !size)
        return result(s, "calib_GetEEPROM", kFailed);
    // The caller releases the copy with free().
    const std::vector<uint8_t>& image = s.eeprom[factoryZone ? 1 : 0];
    *data = static_cast<unsigned char*>(std::malloc(std::max<std::size_t>(image.size(), 1)));
    // At least one byte is requested because malloc(0) may return null, which would look like a
    // failure for an empty image.
    if (!*data)
        return result(s, "calib_GetEEPROM", kFailed);
    std::copy(image.begin(), image.end(), *data);
    *size = static_cast<unsigned short>(image.size());
    return result(s, "calib_GetEEPROM", 0);
}

int calib_ConvertEEPROM(unsigned char* data, unsigned short size, tr_calib_params_t* out)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_ConvertEEPROM(%s,%d,%s)", ptr(data), size, ptr(out));
    if (!out)
        return result(s, "calib_ConvertEEPROM", kFailed);
    // Decodes into a local set with the current model, so out is written only on success and the
    // live parameters are not touched.
    tr_calib_params_t p{};
    p.model = s.params.model;
    if (!decode(data, size, p))
        return result(s, "calib_ConvertEEPROM", kFailed);
    *out = p;
    return result(s, "calib_ConvertEEPROM", 0);
}

int calib_ConvertToOld(tr_calib_params_t* params)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_ConvertToOld(%s)", ptr(params));
    return result(s, "calib_ConvertToOld", params ? 0 : kFailed);
}

int calib_Print(tr_calib_params_t* params)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "calib_Print(%s)", ptr(params));
    if (!params)
        return result(s, "calib_Print", kFailed);
    for (int ch = 0; ch < kChannels; ++ch) {
        const channel_filter_t& f = params->fastAdcFilter[ch];
        std::printf("CH%d AA %u BB %u PP %u KK %u\n", ch + 1, f.aa, f.bb, f.pp, f.kk);
    }
    return result(s, "calib_Print", 0);
}

int calib_GetFastADCFilter(tr_channel_calib_t channel, channel_filter_t* out)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const int ch = raw(channel);
    logCall(s, "calib_GetFastADCFilter(%d,%s)", ch, ptr(out));
    if (!out || !validChannel(ch))
        return result(s, "calib_GetFastADCFilter", kFailed);
    // What the acquisitions use: the coefficients last put in force.
    *out = s.channel[ch].effective;
    return result(s, "calib_GetFastADCFilter", 0);
}

int calib_GetFastADCFilter_1_20(tr_channel_calib_t channel, channel_filter_t* out)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const int ch = raw(channel);
    logCall(s, "calib_GetFastADCFilter_1_20(%d,%s)", ch, ptr(out));
    // Unlike calib_GetFastADCFilter, this reads the parameter set, so calib_SetParams changes the
    // answer and the CCalibMan updates do not.
    if (!out || !validChannel(ch))
        return result(s, "calib_GetFastADCFilter_1_20", kFailed);
    *out = s.params.fastAdcFilter_1_20[ch];
    return result(s, "calib_GetFastADCFilter_1_20", 0);
}

namespace {

// Shared by the ADC and DAC readers; the caller holds the lock and has checked ch. Dividing by
// 1048576 turns 0x140000 into 1.25. If one of the three pointers is null, nothing is written.
int gainValue(State& s, const char* function, const uint_gain_calib_t* table, int ch, double* gain,
              int* offset, uint_gain_calib_t* calib)
{
    if (!gain || !offset || !calib)
        return result(s, function, kFailed);
    *calib = table[ch];
    *gain = table[ch].gain / 1048576.0;
    *offset = table[ch].offset;
    return result(s, function, 0);
}

// function serves both as the logged name and as the key for a scripted code, so it must be the
// public function's exact name.
int adcValue(const char* function, bool range20, tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode,
             double* gain, int* offset, uint_gain_calib_t* calib)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const int ch = raw(channel);
    const int m = raw(mode);
    logCall(s, "%s(%d,%d,%s,%s,%s)", function, ch, m, ptr(gain), ptr(offset), ptr(calib));
    if (!validChannel(ch) || m < 0 || m > 1)
        return result(s, function, kFailed);
    const uint_gain_calib_t* table = range20 ? s.params.fastAdc_1_20[m] : s.params.fastAdc[m];
    return gainValue(s, function, table, ch, gain, offset, calib);
}

} // namespace

int calib_GetFastADCCalibValue(tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode, double* gain,
                               int* offset, uint_gain_calib_t* calib)
{
    return adcValue("calib_GetFastADCCalibValue", false, channel, mode, gain, offset, calib);
}

int calib_GetFastADCCalibValue_1_20(tr_channel_calib_t channel, tr_acq_ac_dc_mode_calib_t mode, double* gain,
                                    int* offset, uint_gain_calib_t* calib)
{
    return adcValue("calib_GetFastADCCalibValue_1_20", true, channel, mode, gain, offset, calib);
}

int calib_GetFastDACCalibValue(tr_channel_calib_t channel, tr_gen_gain_calib_t gain, double* value,
                               int* offset, uint_gain_calib_t* calib)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const int ch = raw(channel);
    const int g = raw(gain);
    logCall(s, "calib_GetFastDACCalibValue(%d,%d,%s,%s,%s)", ch, g, ptr(value), ptr(offset), ptr(calib));
    // The DAC table has two channels only, so TR_CALIB_CH3 and TR_CALIB_CH4 are refused here
    // although the ADC functions accept them.
    if (ch < 0 || ch > 1 || g < 0 || g > 1)
        return result(s, "calib_GetFastDACCalibValue", kFailed);
    return gainValue(s, "calib_GetFastDACCalibValue", s.params.fastDac[g], ch, value, offset, calib);
}

std::string getNameOfUniversalId(uint16_t id)
{
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    logCall(s, "getNameOfUniversalId(%d)", id);
    for (const NamedId& entry : kIds) {
        if (entry.id == id)
            return entry.name;
    }
    // An unknown identifier gives an empty string, which is how callers recognise it.
    return {};
}
