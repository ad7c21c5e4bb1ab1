// Names of the cooler's enumerations, as options accept them and as the
// printers and the service show them.
#ifndef COOLWATCH_NAMES_H
#define COOLWATCH_NAMES_H

#include <cstddef>
#include <cstring>

#include "tr_ptcc.h"

#include <tr_raw_value.h>

namespace coolwatch {

struct NameTable {
    const char* label; // as in "Unknown <label>: ..."
    const char* const* names;
    std::size_t count;
};

extern const NameTable kRegisterTable;
extern const NameTable kTransimpedanceTable;
extern const NameTable kCouplingTable;
extern const NameTable kBandwidthTable;
extern const NameTable kSupplyModeTable;

// Index of the name in the table, compared without regard to case; -1 when
// it is not there.
int findName(const NameTable& table, const char* text);
// The name of a value, "Unknown" outside the table.
const char* tableName(const NameTable& table, long value);

// Enumeration fields may hold whatever a device reported, and a front end
// may send any integer: these read and make them as plain ints, without
// loading an out-of-range enumerator.
using tr::rawValue;

// A conversion, not a load: the sanitizer's enumeration check stays quiet
// and the C side receives the int as it is.
template <typename Enum>
Enum enumValue(int value)
{
    static_assert(sizeof(Enum) == sizeof(int), "enumerations are 32-bit");
    return static_cast<Enum>(value);
}

const char* ctrlName(const tr_ptcc_ctrl_t& mode);
const char* registerName(const tr_ptcc_register_t& reg);
// "NONE", "NOMEM", "MEM", "LAB_M", else "UNKNOWN".
const char* moduleName(const tr_ptcc_module_t& type);
// As the service publishes it: "NONE" also for unknown values.
const char* serviceModuleName(const tr_ptcc_module_t& type);

} // namespace coolwatch

#endif
