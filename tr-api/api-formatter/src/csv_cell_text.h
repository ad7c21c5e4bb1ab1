// Decimal text of CSV cells, identical to printf's "%llu", "%lld" and "%f".
// Inline: the row loop calls these for every cell.
#ifndef TR_CSV_CELL_TEXT_H
#define TR_CSV_CELL_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tr_formatter_api {
namespace csv_text {

// Longest text of one cell: "%f" of -DBL_MAX is 317 characters.
constexpr std::size_t kMaxCellLength = 320;

namespace detail {

// Round-to-nearest, ties to even, of m * 10^6 / 2^s (m < 2^53, s >= 10).
std::uint64_t scaledRound(std::uint64_t m, unsigned s);
// printf's "%f" for what the exact path does not cover.
char* printfFixed6(char* out, double value);

// "00" to "99", the first digit in the low byte.
struct DigitPairs {
    std::uint16_t text[100];
    constexpr DigitPairs() : text()
    {
        for (unsigned i = 0; i < 100; ++i) {
            text[i] = static_cast<std::uint16_t>(('0' + i / 10) | (('0' + i % 10) << 8));
        }
    }
};
inline constexpr DigitPairs kDigitPairs{};

inline std::uint64_t pair(std::uint32_t v)
{
    return kDigitPairs.text[v];
}

// The eight digits of v < 10^8, leading zeros included, as ASCII in one word,
// the first digit in the lowest byte: four pairs, each from the table.
inline std::uint64_t eightDigits(std::uint32_t v)
{
    const std::uint32_t high = v / 10000u;
    const std::uint32_t low = v % 10000u;
    return pair(high / 100u) | (pair(high % 100u) << 16) | (pair(low / 100u) << 32) |
           (pair(low % 100u) << 48);
}

// The same word for v < 100 and for v < 10^4, with less work.
inline std::uint64_t twoDigits(std::uint32_t v)
{
    return 0x0000303030303030u | (pair(v) << 48);
}

inline std::uint64_t fourDigits(std::uint32_t v)
{
    return 0x30303030u | (pair(v / 100u) << 32) | (pair(v % 100u) << 48);
}

// Leading '0' characters of a word of digits, at most 7 (the last digit is
// always written): the lowest byte that differs from '0' marks the first
// significant digit.
inline unsigned leadingZeros(std::uint64_t digits)
{
    const std::uint64_t differs = (digits ^ 0x3030303030303030u) | (std::uint64_t{1} << 56);
    return static_cast<unsigned>(__builtin_ctzll(differs)) / 8;
}

// Stores the word's eight bytes, lowest first.
inline void storeDigits(char* at, std::uint64_t digits)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    digits = __builtin_bswap64(digits);
#endif
    std::memcpy(at, &digits, sizeof(digits));
}

// value = top * 10^16 + middle * 10^8 + low; top < 10^4, the others below 10^8.
inline void splitDecimal(std::uint64_t value, std::uint32_t& top, std::uint32_t& middle, std::uint32_t& low)
{
#if UINTPTR_MAX > 0xFFFFFFFFu
    // Division by a constant is a multiplication on 64-bit processors.
    const std::uint64_t upper = value / 100000000u;
    low = static_cast<std::uint32_t>(value - upper * 100000000u);
    top = static_cast<std::uint32_t>(upper / 100000000u);
    middle = static_cast<std::uint32_t>(upper - std::uint64_t{top} * 100000000u);
#else
    // 64-bit division is a library call on the board. 10^8 = 2^8 * 390625:
    // the 56 bits above the low 8 are divided by 390625 (< 2^19) in 32-bit
    // steps of 30, 13 and 13 bits, so that remainder and next bits always fit.
    const std::uint64_t x = value >> 8;
    const auto n1 = static_cast<std::uint32_t>(x >> 26);
    const std::uint32_t q1 = n1 / 390625u;
    const std::uint32_t n2 = ((n1 - q1 * 390625u) << 13) | (static_cast<std::uint32_t>(x >> 13) & 0x1FFFu);
    const std::uint32_t q2 = n2 / 390625u;
    const std::uint32_t n3 = ((n2 - q2 * 390625u) << 13) | (static_cast<std::uint32_t>(x) & 0x1FFFu);
    const std::uint32_t q3 = n3 / 390625u;
    low = ((n3 - q3 * 390625u) << 8) | (static_cast<std::uint32_t>(value) & 0xFFu);
    // value / 10^8 = q1 * 2^26 + q2 * 2^13 + q3 < 2^38; top and middle from it
    // the same way (its low 32 bits suffice for middle < 10^8).
    top = ((q1 << 18) | (q2 << 5) | (q3 >> 8)) / 390625u;
    middle = ((q1 << 26) | (q2 << 13) | q3) - top * 100000000u;
#endif
}

// Six digits of v < 10^6 (zero-padded), then two bytes of scratch.
inline void putSix(char* at, std::uint32_t v)
{
    storeDigits(at, eightDigits(v) >> 16);
}

} // namespace detail

// Each writes the text at `out` and returns the end of the text. `out` needs
// room for kMaxCellLength characters: bytes past the end of the text may be
// overwritten with scratch. No terminator is written.
// Integers are written as groups of eight digits: the leading group shifted
// past its zeros, the others whole, and stores past the end that the next
// cell overwrites. Nothing branches on the length of a number, as
// neighbouring cells often differ in length: the groups are indexed.

// For values below 10^8: the 8- and 16-bit columns.
inline char* appendShortUnsigned(char* out, std::uint32_t value)
{
    const std::uint64_t digits = detail::eightDigits(value);
    const unsigned zeros = detail::leadingZeros(digits);
    detail::storeDigits(out, digits >> (8 * zeros));
    return out + 8 - zeros;
}

inline char* appendUnsigned32(char* out, std::uint32_t value)
{
    const std::uint64_t low = detail::eightDigits(value % 100000000u);
    // The groups from the first, then scratch.
    const std::uint64_t groups[3] = {detail::twoDigits(value / 100000000u), low, low};
    const unsigned skip = value < 100000000u ? 1u : 0u; // leading groups of zeros
    const unsigned lead = 8 - detail::leadingZeros(groups[skip]);
    detail::storeDigits(out, groups[skip] >> (64 - 8 * lead));
    detail::storeDigits(out + lead, groups[skip + 1]);
    return out + lead + 8 * (1 - skip);
}

inline char* appendUnsigned(char* out, std::uint64_t value)
{
    std::uint32_t top, middle, low;
    detail::splitDecimal(value, top, middle, low);
    const std::uint64_t lowDigits = detail::eightDigits(low);
    const std::uint64_t groups[4] = {detail::fourDigits(top), detail::eightDigits(middle), lowDigits,
                                     lowDigits};
    const unsigned skip = (top == 0 ? 1u : 0u) + (top == 0 && middle == 0 ? 1u : 0u);
    const unsigned lead = 8 - detail::leadingZeros(groups[skip]);
    detail::storeDigits(out, groups[skip] >> (64 - 8 * lead));
    detail::storeDigits(out + lead, groups[skip + 1]);
    detail::storeDigits(out + lead + 8, lowDigits);
    return out + lead + 8 * (2 - skip);
}

// The sign by masks, not by a branch: signs of measured values are as
// unpredictable as their lengths. Negation is done unsigned, as the smallest
// value has no positive counterpart.
inline char* appendSigned(char* out, std::int64_t value)
{
    const std::uint64_t mask = 0 - (static_cast<std::uint64_t>(value) >> 63);
    *out = '-';
    return appendUnsigned(out + static_cast<unsigned>(mask & 1u),
                          (static_cast<std::uint64_t>(value) ^ mask) - mask);
}

inline char* appendSigned32(char* out, std::int32_t value)
{
    const std::uint32_t mask = 0u - (static_cast<std::uint32_t>(value) >> 31);
    *out = '-';
    return appendUnsigned32(out + (mask & 1u), (static_cast<std::uint32_t>(value) ^ mask) - mask);
}

inline char* appendFixed6(char* out, double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    const unsigned biasedExponent = static_cast<unsigned>(bits >> 52) & 0x7FFu;
    // Exact below 2^43, where value * 10^6 still fits in 64 bits; NaN, the
    // infinities and larger magnitudes go to the C library.
    if (biasedExponent >= 1023 + 43) {
        return detail::printfFixed6(out, value);
    }
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    std::uint64_t scaled = 0;
    if (biasedExponent != 0) {
        scaled = detail::scaledRound(fraction | (std::uint64_t{1} << 52), 1075 - biasedExponent);
    } else if (fraction != 0) {
        scaled = detail::scaledRound(fraction, 1074);
    }
    *out = '-'; // printf keeps the sign of -0.0 and of negatives that round to 0
    out += bits >> 63;
    std::uint64_t whole;
    std::uint32_t decimals;
    if (scaled <= 0xFFFFFFFFu) {
        const auto small = static_cast<std::uint32_t>(scaled);
        whole = small / 1000000u;
        decimals = small % 1000000u;
    } else {
        whole = scaled / 1000000u;
        decimals = static_cast<std::uint32_t>(scaled - whole * 1000000u);
    }
    out = whole <= 0xFFFFFFFFu ? appendUnsigned32(out, static_cast<std::uint32_t>(whole))
                               : appendUnsigned(out, whole);
    *out = '.';
    detail::putSix(out + 1, decimals);
    return out + 7;
}

} // namespace csv_text
} // namespace tr_formatter_api

#endif // TR_CSV_CELL_TEXT_H
