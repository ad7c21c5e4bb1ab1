/*
 * Translates between enumeration values and their names through arrays in which the position is
 * the value. findName() goes from text to index for the options, tableName() from value to text
 * for output, and the typed helpers read the raw integer first, so a value outside the enumeration
 * gets a fallback name instead of a read past the array.
 */
#include "names.h"

#include <strings.h>

namespace coolwatch {

namespace {

// The order here and in the arrays below is the numeric order of the enumerations: "Max" is
// register 3. Reordering would change what is sent.
const char* const kRegisterNames[] = {"Default", "Set", "Min", "Max"};
const char* const kTransimpedanceNames[] = {"Low", "High"};
const char* const kCouplingNames[] = {"AC", "DC"};
const char* const kBandwidthNames[] = {"Low", "Mid", "High"};
const char* const kCtrlNames[] = {"Auto", "Off", "On"};
const char* const kModuleNames[] = {"NONE", "NOMEM", "MEM", "LAB_M"};

// N is deduced from the array, so a count cannot drift from its names.
template <std::size_t N>
constexpr NameTable table(const char* label, const char* const (&names)[N])
{
    return NameTable{label, names, N};
}

} // namespace

const NameTable kRegisterTable = table("register", kRegisterNames);
const NameTable kTransimpedanceTable = table("transimpedance", kTransimpedanceNames);
const NameTable kCouplingTable = table("coupling", kCouplingNames);
const NameTable kBandwidthTable = table("bandwidth", kBandwidthNames);
const NameTable kSupplyModeTable = table("supply mode", kCtrlNames);

int findName(const NameTable& table, const char* text)
{
    for (std::size_t i = 0; i < table.count; ++i) {
        if (strcasecmp(table.names[i], text) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const char* tableName(const NameTable& table, long value)
{
    // The sign is tested first; -1 cast to unsigned would be a huge number.
    if (value < 0 || static_cast<unsigned long>(value) >= table.count) {
        return "Unknown";
    }
    return table.names[value];
}

const char* ctrlName(const tr_ptcc_ctrl_t& mode)
{
    return tableName(kSupplyModeTable, rawValue(mode));
}

const char* registerName(const tr_ptcc_register_t& reg)
{
    return tableName(kRegisterTable, rawValue(reg));
}

const char* moduleName(const tr_ptcc_module_t& type)
{
    const int value = rawValue(type);
    return value >= 0 && value < 4 ? kModuleNames[value] : "UNKNOWN";
}

const char* serviceModuleName(const tr_ptcc_module_t& type)
{
    const int value = rawValue(type);
    // Starts at 1 because 0 and unknown values share the same answer.
    return value >= 1 && value < 4 ? kModuleNames[value] : "NONE";
}

} // namespace coolwatch
