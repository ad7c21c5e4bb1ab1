// One table per cooler record: for each field its JSON key, its service
// parameter, the member it reads and how it is formatted. The text printer,
// the JSON printer and the service's publication all walk these tables, so a
// field is named and formatted in one place; the order of a table is the
// order of the lines, of the JSON members and of the parameters sent.
// Constant data, usable from any thread.
#ifndef COOLWATCH_RECORDS_H
#define COOLWATCH_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "names.h"
#include "tr_ptcc.h"

namespace coolwatch {

enum class FieldKind {
    kReal,     // fixed decimals; published as float
    kUnsigned, // published as unsigned
    kInteger,  // 64 bits, JSON only: no parameter type holds it
    kBool,     // "on" or "off" in the text tables; published as bool
    kChoice,   // an enumeration shown by its name; published as its int
    kStatus,   // the controller status code, shown with its text and error flag
};

struct Format {
    FieldKind kind;
    int decimals = 0;                 // kReal
    const NameTable* names = nullptr; // kChoice
};

constexpr Format real(int decimals)
{
    return {FieldKind::kReal, decimals};
}
constexpr Format unsignedInt()
{
    return {FieldKind::kUnsigned};
}
constexpr Format integer()
{
    return {FieldKind::kInteger};
}
constexpr Format boolean()
{
    return {FieldKind::kBool};
}
constexpr Format choice(const NameTable& names)
{
    return {FieldKind::kChoice, 0, &names};
}
constexpr Format statusCode()
{
    return {FieldKind::kStatus};
}

// A field's value: kReal in real, every other kind in whole.
struct FieldValue {
    double real;
    int64_t whole;
};

template <class Member>
struct MemberOf;
template <class Record, class T>
struct MemberOf<T Record::*> {
    using record = Record;
    using type = T;
};

// Reads the member; enumerations as their plain int (see rawValue).
template <auto member>
FieldValue valueOf(const typename MemberOf<decltype(member)>::record& r)
{
    using T = typename MemberOf<decltype(member)>::type;
    if constexpr (std::is_floating_point_v<T>) {
        return {r.*member, 0};
    } else if constexpr (std::is_enum_v<T>) {
        return {0.0, rawValue(r.*member)};
    } else {
        return {0.0, static_cast<int64_t>(r.*member)};
    }
}

// Marks a field that continues the text line above, after " / ".
inline constexpr char kSameLine[] = " / ";

template <class Record>
struct Field {
    const char* key;   // JSON member
    const char* param; // published parameter; nullptr: not published
    FieldValue (*get)(const Record&);
    Format format;
    // Text line "<label padded to 20> = <value><unit>"; nullptr: not in the
    // text table. Of fields sharing a line, the last one's unit ends it.
    const char* label = nullptr;
    const char* unit = "";
    // Prints the value and unit of the text line where the format alone
    // cannot.
    void (*text)(const Record&) = nullptr;
};

inline constexpr Field<tr_ptcc_monitor_t> kMonitorFields[] = {
    {"t_det", "PTCC_T_DET", valueOf<&tr_ptcc_monitor_t::t_det>, real(3), "Detector temperature", " K"},
    {"t_int", "PTCC_T_INT", valueOf<&tr_ptcc_monitor_t::t_int>, real(1), "Internal temperature", " C"},
    {"i_tec", "PTCC_I_TEC", valueOf<&tr_ptcc_monitor_t::i_tec>, real(4), "TEC current", " A"},
    {"u_tec", "PTCC_U_TEC", valueOf<&tr_ptcc_monitor_t::u_tec>, real(3), "TEC voltage", " V"},
    {"i_sup_plus", "PTCC_I_SUP_P", valueOf<&tr_ptcc_monitor_t::i_sup_plus>, real(4), "Supply current +/-",
     " A"},
    {"i_sup_minus", "PTCC_I_SUP_N", valueOf<&tr_ptcc_monitor_t::i_sup_minus>, real(4), kSameLine, " A"},
    {"u_sup_plus", "PTCC_U_SUP_P", valueOf<&tr_ptcc_monitor_t::u_sup_plus>, real(3), "Supply voltage +/-",
     " V"},
    {"u_sup_minus", "PTCC_U_SUP_N", valueOf<&tr_ptcc_monitor_t::u_sup_minus>, real(3), kSameLine, " V"},
    {"i_fan", "PTCC_I_FAN", valueOf<&tr_ptcc_monitor_t::i_fan>, real(4), "Fan current", " A"},
    {"th_resistance", "PTCC_TH_RES", valueOf<&tr_ptcc_monitor_t::th_resistance>, real(1), "Thermistor",
     " Ohm"},
    {"pwm", "PTCC_PWM", valueOf<&tr_ptcc_monitor_t::pwm>, unsignedInt(), "PWM"},
    {"supply_on", "PTCC_SUPPLY_ON", valueOf<&tr_ptcc_monitor_t::supply_on>, boolean(), "Supply / fan"},
    {"fan_on", "PTCC_FAN_ON", valueOf<&tr_ptcc_monitor_t::fan_on>, boolean(), kSameLine},
    {"status", "PTCC_STATUS", valueOf<&tr_ptcc_monitor_t::status>, statusCode(), "Status"},
    {"valid", nullptr, valueOf<&tr_ptcc_monitor_t::valid>, boolean()},
    {"timestamp", nullptr, valueOf<&tr_ptcc_monitor_t::timestamp>, integer()},
};

inline constexpr Field<tr_ptcc_params_t> kParamsFields[] = {
    {"setpoint", "PTCC_SETPOINT", valueOf<&tr_ptcc_params_t::setpoint>, real(3), "Setpoint", " K"},
    {"i_tec_max", "PTCC_I_TEC_MAX", valueOf<&tr_ptcc_params_t::i_tec_max>, real(4), "TEC current limit",
     " A"},
    {"u_sup_plus", "PTCC_SUP_U_P", valueOf<&tr_ptcc_params_t::u_sup_plus>, real(3), "Supply voltage +/-",
     " V"},
    {"u_sup_minus", "PTCC_SUP_U_N", valueOf<&tr_ptcc_params_t::u_sup_minus>, real(3), kSameLine, " V"},
    {"pwm", "PTCC_PWM_SET", valueOf<&tr_ptcc_params_t::pwm>, unsignedInt(), "PWM"},
    {"supply_ctrl", "PTCC_SUP_CTRL", valueOf<&tr_ptcc_params_t::supply_ctrl>, choice(kSupplyModeTable),
     "Supply control"},
    {"fan_ctrl", "PTCC_FAN_CTRL", valueOf<&tr_ptcc_params_t::fan_ctrl>, choice(kSupplyModeTable),
     "Fan control"},
    {"tec_ctrl", "PTCC_TEC_CTRL", valueOf<&tr_ptcc_params_t::tec_ctrl>, choice(kSupplyModeTable),
     "Cooler control"},
};

inline constexpr Field<tr_ptcc_labm_monitor_t> kLabMMonitorFields[] = {
    {"u_sup_plus", "PTCC_LABM_U_SUP_P", valueOf<&tr_ptcc_labm_monitor_t::u_sup_plus>, real(3),
     "Supply voltage +/-", " V"},
    {"u_sup_minus", "PTCC_LABM_U_SUP_N", valueOf<&tr_ptcc_labm_monitor_t::u_sup_minus>, real(3), kSameLine,
     " V"},
    {"u_fan", "PTCC_LABM_U_FAN", valueOf<&tr_ptcc_labm_monitor_t::u_fan>, real(3), "Fan voltage", " V"},
    {"i_tec_plus", "PTCC_LABM_I_TEC_P", valueOf<&tr_ptcc_labm_monitor_t::i_tec_plus>, real(4),
     "TEC current +/-", " A"},
    {"i_tec_minus", "PTCC_LABM_I_TEC_N", valueOf<&tr_ptcc_labm_monitor_t::i_tec_minus>, real(4), kSameLine,
     " A"},
    {"u_th1", "PTCC_LABM_TH1", valueOf<&tr_ptcc_labm_monitor_t::u_th1>, real(3), "Thermistor 1 / 2", " V"},
    {"u_th2", "PTCC_LABM_TH2", valueOf<&tr_ptcc_labm_monitor_t::u_th2>, real(3), kSameLine, " V"},
    {"u_det", "PTCC_LABM_U_DET", valueOf<&tr_ptcc_labm_monitor_t::u_det>, real(3), "Detector bias", " V"},
    {"u_1st", "PTCC_LABM_U_1ST", valueOf<&tr_ptcc_labm_monitor_t::u_1st>, real(3), "Preamp 1st stage", " V"},
    {"u_out", "PTCC_LABM_U_OUT", valueOf<&tr_ptcc_labm_monitor_t::u_out>, real(3), "Preamp output", " V"},
    {"temperature", "PTCC_LABM_TEMP", valueOf<&tr_ptcc_labm_monitor_t::temperature>, real(1),
     "Enclosure temp.", " C"},
    {"valid", nullptr, valueOf<&tr_ptcc_labm_monitor_t::valid>, boolean()},
    {"timestamp", nullptr, valueOf<&tr_ptcc_labm_monitor_t::timestamp>, integer()},
};

inline constexpr Field<tr_ptcc_labm_params_t> kLabMParamsFields[] = {
    {"det_bias_u", "PTCC_LABM_BIAS_U", valueOf<&tr_ptcc_labm_params_t::det_bias_u>, real(4), "Detector bias",
     " V"},
    {"det_bias_i", "PTCC_LABM_BIAS_I", valueOf<&tr_ptcc_labm_params_t::det_bias_i>, real(6),
     "Bias current comp.", " A"},
    {"offset", "PTCC_LABM_OFFSET", valueOf<&tr_ptcc_labm_params_t::offset>, real(4), "Output DC offset",
     " V"},
    // A code outside the documented gains has no gain to show.
    {"gain", "PTCC_LABM_GAIN", valueOf<&tr_ptcc_labm_params_t::gain>, real(1), "Preamplifier gain", "",
     [](const tr_ptcc_labm_params_t& p) {
         if (p.gain_known) {
             std::printf("%8.1f V/V (code %u)", p.gain, p.gain_code);
         } else {
             std::printf("code %u, outside the documented set", p.gain_code);
         }
     }},
    {"gain_code", "PTCC_LABM_GAIN_CODE", valueOf<&tr_ptcc_labm_params_t::gain_code>, unsignedInt()},
    {"gain_known", "PTCC_LABM_GAIN_KNOWN", valueOf<&tr_ptcc_labm_params_t::gain_known>, boolean()},
    {"varactor", "PTCC_LABM_VARACTOR", valueOf<&tr_ptcc_labm_params_t::varactor>, unsignedInt(), "Varactor"},
    {"transimpedance", "PTCC_LABM_TRANS", valueOf<&tr_ptcc_labm_params_t::transimpedance>,
     choice(kTransimpedanceTable), "Transimpedance"},
    {"coupling", "PTCC_LABM_COUPLING", valueOf<&tr_ptcc_labm_params_t::coupling>, choice(kCouplingTable),
     "Signal coupling"},
    {"bandwidth", "PTCC_LABM_BW", valueOf<&tr_ptcc_labm_params_t::bandwidth>, choice(kBandwidthTable),
     "Bandwidth"},
};

// The service has no parameter type for kInteger.
template <class Record, std::size_t N>
constexpr bool publishable(const Field<Record> (&fields)[N])
{
    for (const Field<Record>& field : fields) {
        if (field.param != nullptr && field.format.kind == FieldKind::kInteger) {
            return false;
        }
    }
    return true;
}
static_assert(publishable(kMonitorFields) && publishable(kParamsFields) && publishable(kLabMMonitorFields) &&
              publishable(kLabMParamsFields));

} // namespace coolwatch

#endif
