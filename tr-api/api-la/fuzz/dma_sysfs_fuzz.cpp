// The reserved-memory driver's sysfs text: any bytes are a number or
// refused, never read past their length, and a number taken is what the
// text spells.
#include "../src/common/dma_text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint64_t value = 0;
    const char* text = reinterpret_cast<const char*>(data);
    if (!tr_dma_detail::parseSysfsHex(text, size, &value))
        return 0;
    const std::string copy(text, size);
    if (copy.find_first_of("+-") != std::string::npos || std::strtoull(copy.c_str(), nullptr, 16) != value)
        std::abort();
    return 0;
}
