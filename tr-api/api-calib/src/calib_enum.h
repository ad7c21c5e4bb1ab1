// Enumerations that arrive from the core or from callers may hold any int:
// reading them through memcpy keeps an out-of-range value a plain int
// instead of an invalid enumeration load.
#ifndef TR_CALIB_ENUM_H
#define TR_CALIB_ENUM_H

#include <cstring>

namespace tr_calib {

template <typename Enum>
int rawEnum(const Enum& value)
{
    static_assert(sizeof(Enum) == sizeof(int), "enumerations are 32-bit");
    int result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

// A bool flag from the core, as its byte: any non-zero byte is set (a
// bool load of another value is undefined).
inline bool rawFlag(const bool& flag)
{
    static_assert(sizeof(bool) == 1, "flags are one byte");
    unsigned char byte;
    std::memcpy(&byte, &flag, sizeof byte);
    return byte != 0;
}

// Only for values checked to be enumerators.
inline tr_channel_t toChannel(int value)
{
    return static_cast<tr_channel_t>(value);
}

} // namespace tr_calib

#endif
