/*
 * Holds the out-of-line helpers of appendFixed6: exact rounding of a scaled mantissa to whole
 * millionths, and the C library's "%f" for magnitudes from 2^43 up, infinities and NaN.
 */
#include "csv_cell_text.h"

#include <cstdio>

namespace tr_formatter_api {
namespace csv_text {
namespace detail {

// Done in two 64-bit words so that it is exact and the same on 32-bit targets.
std::uint64_t scaledRound(std::uint64_t m, unsigned s)
{
    const std::uint64_t low = (m & 0xFFFFFFFFu) * 1000000u; // < 2^52
    const std::uint64_t high = (m >> 32) * 1000000u;        // < 2^41
    const std::uint64_t lo = low + (high << 32);
    const std::uint64_t hi = (high >> 32) + (lo < low ? 1u : 0u); // product < 2^73

    std::uint64_t quotient;
    int versusHalf; // remainder compared with 2^(s-1)
    if (s < 64) {
        // With s from 10 to 63 neither shift reaches 64. For 0.5, m = 2^52 and s = 53 give 500000,
        // remainder 0.
        quotient = (lo >> s) | (hi << (64 - s));
        const std::uint64_t remainder = lo & ((std::uint64_t{1} << s) - 1);
        const std::uint64_t half = std::uint64_t{1} << (s - 1);
        versusHalf = remainder > half ? 1 : (remainder == half ? 0 : -1);
    } else if (s < 128) {
        const unsigned t = s - 64;
        quotient = hi >> t;
        if (t == 0) {
            const std::uint64_t half = std::uint64_t{1} << 63;
            versusHalf = lo > half ? 1 : (lo == half ? 0 : -1);
        } else {
            const std::uint64_t remainderHigh = hi & ((std::uint64_t{1} << t) - 1);
            const std::uint64_t halfHigh = std::uint64_t{1} << (t - 1);
            // When the upper bits equal half exactly, any bit set in lo puts the remainder above
            // it.
            versusHalf = remainderHigh > halfHigh ? 1 : remainderHigh < halfHigh ? -1 : (lo != 0 ? 1 : 0);
        }
    } else {
        return 0; // the product is below 2^73 <= 2^(s-1)
    }
    // A tie goes to the even neighbour: 0.0078125 gives 7812.5 and stays at 7812.
    if (versusHalf > 0 || (versusHalf == 0 && (quotient & 1u) != 0)) {
        ++quotient;
    }
    return quotient;
}

char* printfFixed6(char* out, double value)
{
    const int length = std::snprintf(out, kMaxCellLength, "%f", value);
    return out + (length > 0 ? length : 0);
}

} // namespace detail
} // namespace csv_text
} // namespace tr_formatter_api
