// The module supply: mode, positive and negative rail travel to the device
// as one command, so a change of some of them rewrites the others as the Set
// register holds them. Used by the command line and by the service.
#ifndef COOLWATCH_SUPPLY_H
#define COOLWATCH_SUPPLY_H

#include <optional>

#include "tr_ptcc.h"

namespace coolwatch {

struct Supply {
    int mode; // a tr_ptcc_ctrl_t value, passed on as given
    float plus;
    float minus;
};

// What is left out keeps its value.
struct SupplyChange {
    std::optional<int> mode;
    std::optional<float> plus;
    std::optional<float> minus;

    bool empty() const { return !mode && !plus && !minus; }
};

// The supply after the change, given the Set register read before it.
Supply changedSupply(const tr_ptcc_params_t& set, const SupplyChange& change);

tr_ptcc_error writeSupply(const Supply& supply);

} // namespace coolwatch

#endif
