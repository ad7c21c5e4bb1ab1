/*
 * Fills the gaps of a partial supply change from the Set register's values, then sends mode and
 * both rails in one device call.
 */
#include "supply.h"

#include "names.h"

namespace coolwatch {

Supply changedSupply(const tr_ptcc_params_t& set, const SupplyChange& change)
{
    return Supply{change.mode.value_or(rawValue(set.supply_ctrl)), change.plus.value_or(set.u_sup_plus),
                  change.minus.value_or(set.u_sup_minus)};
}

tr_ptcc_error writeSupply(const Supply& supply)
{
    return tr_PtccSetSupply(enumValue<tr_ptcc_ctrl_t>(supply.mode), supply.plus, supply.minus);
}

} // namespace coolwatch
