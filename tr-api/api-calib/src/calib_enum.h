// Enumerations and flags that arrive from the core or from callers may hold
// any value: they are read as plain ints and bytes (tr_raw_value.h).
#ifndef TR_CALIB_ENUM_H
#define TR_CALIB_ENUM_H

#include <tr_raw_value.h>

namespace tr_calib {

using tr::rawFlag;
using tr::rawValue;

// Only for values checked to be enumerators.
inline tr_channel_t toChannel(int value)
{
    return static_cast<tr_channel_t>(value);
}

} // namespace tr_calib

#endif
