// Values that arrive from outside (a device, a core, a front end, a caller
// in C) in enumeration or bool fields may hold any bit pattern. Loading an
// out-of-range enumerator or a bool other than 0 or 1 is undefined (the
// sanitizer build aborts on it); these read the bits as a plain int or byte.
#ifndef TR_RAW_VALUE_H
#define TR_RAW_VALUE_H

#include <cstring>

namespace tr {

template <typename Enum>
int rawValue(const Enum& value)
{
    static_assert(sizeof(Enum) == sizeof(int), "enumerations are 32-bit");
    int result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

// Any non-zero byte is set.
inline bool rawFlag(const bool& flag)
{
    static_assert(sizeof(bool) == 1, "flags are one byte");
    unsigned char byte;
    std::memcpy(&byte, &flag, sizeof byte);
    return byte != 0;
}

} // namespace tr

#endif
