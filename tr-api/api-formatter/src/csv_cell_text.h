// Decimal text of CSV cells, identical to printf's "%llu", "%lld" and "%f".
// Inline: the row loop calls these for every cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tr_formatter_api {
namespace csv_text {

// Longest text of one cell: "%f" of -DBL_MAX is 317 characters.
constexpr std::size_t kMaxCellLength = 320;

namespace detail {

extern const char kDigitPairs[201];

// Round-to-nearest, ties to even, of m * 10^6 / 2^s (m < 2^53, s >= 10).
std::uint64_t scaledRound(std::uint64_t m, unsigned s);
// printf's "%f" for what the exact path does not cover.
char* printfFixed6(char* out, double value);

// A loop over a table: GCC 12 miscompiles the plain sum of ten comparisons
// for NEON targets (armhf, -O2).
inline unsigned digitCount(std::uint32_t v) {
    static const std::uint32_t kPowers[] = {10u, 100u, 1000u, 10000u, 100000u, 1000000u,
                                            10000000u, 100000000u, 1000000000u};
    unsigned n = 1;
    for (std::uint32_t p : kPowers) {
        n += v >= p ? 1u : 0u;
    }
    return n;
}

inline unsigned digitCount64(std::uint64_t v) {
    static const std::uint64_t kPowers[] = {
        10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u,
        10000000000u, 100000000000u, 1000000000000u, 10000000000000u, 100000000000000u,
        1000000000000000u, 10000000000000000u, 100000000000000000u, 1000000000000000000u,
        10000000000000000000u};
    unsigned n = 1;
    for (std::uint64_t p : kPowers) {
        n += v >= p ? 1u : 0u;
    }
    return n;
}

inline void putPair(char* at, std::uint32_t pair) { std::memcpy(at, kDigitPairs + 2 * pair, 2); }

// Four digits of v < 10000 (zero-padded); the two halves are independent.
inline void putFour(char* at, std::uint32_t v) {
    putPair(at, v / 100);
    putPair(at + 2, v % 100);
}

// Eight digits of v < 10^8 (zero-padded).
inline void putEight(char* at, std::uint32_t v) {
    putFour(at, v / 10000);
    putFour(at + 4, v % 10000);
}

// Six digits of v < 10^6 (zero-padded).
inline void putSix(char* at, std::uint32_t v) {
    putPair(at, v / 10000);
    putFour(at + 2, v % 10000);
}

}  // namespace detail

// Each writes the text at `out` and returns the end of the text. `out` needs
// room for kMaxCellLength characters: bytes past the end of the text may be
// overwritten with scratch. No terminator is written.
// All ten places are produced and the significant ones copied: no branch
// depends on the length of the number.
inline char* appendUnsigned32(char* out, std::uint32_t value) {
    char digits[20];  // ten places, then slack for the fixed-size copy
    detail::putPair(digits, value / 100000000u);
    detail::putEight(digits + 2, value % 100000000u);
    const unsigned count = detail::digitCount(value);
    std::memcpy(out, digits + 10 - count, 10);  // the cell has room; only `count` count
    return out + count;
}

inline char* appendUnsigned(char* out, std::uint64_t value) {
#if UINTPTR_MAX > 0xFFFFFFFFu
    // Division by a constant is a multiplication on 64-bit processors: all
    // twenty places, as for 32 bits.
    char digits[40];  // twenty places, then slack for the fixed-size copy
    const std::uint64_t rest = value % 10000000000000000u;
    detail::putFour(digits, static_cast<std::uint32_t>(value / 10000000000000000u));
    detail::putEight(digits + 4, static_cast<std::uint32_t>(rest / 100000000u));
    detail::putEight(digits + 12, static_cast<std::uint32_t>(rest % 100000000u));
    const unsigned count = detail::digitCount64(value);
    std::memcpy(out, digits + 20 - count, 20);
    return out + count;
#else
    // 64-bit division is a library call on the board: 32-bit arithmetic
    // wherever the value allows.
    if (value <= 0xFFFFFFFFu) {
        return appendUnsigned32(out, static_cast<std::uint32_t>(value));
    }
    if (value < 10000000000000000u) {
        out = appendUnsigned32(out, static_cast<std::uint32_t>(value / 100000000u));
        detail::putEight(out, static_cast<std::uint32_t>(value % 100000000u));
        return out + 8;
    }
    const std::uint64_t rest = value % 10000000000000000u;
    out = appendUnsigned32(out, static_cast<std::uint32_t>(value / 10000000000000000u));
    detail::putEight(out, static_cast<std::uint32_t>(rest / 100000000u));
    detail::putEight(out + 8, static_cast<std::uint32_t>(rest % 100000000u));
    return out + 16;
#endif
}

inline char* appendSigned(char* out, std::int64_t value) {
    const bool negative = value < 0;
    *out = '-';
    // Negated in unsigned arithmetic: INT64_MIN has no positive counterpart.
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return appendUnsigned(out + (negative ? 1 : 0), magnitude);
}

inline char* appendSigned32(char* out, std::int32_t value) {
    const bool negative = value < 0;
    *out = '-';
    const std::uint32_t magnitude =
        negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    return appendUnsigned32(out + (negative ? 1 : 0), magnitude);
}

inline char* appendFixed6(char* out, double value) {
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
    *out = '-';  // printf keeps the sign of -0.0 and of negatives that round to 0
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

}  // namespace csv_text
}  // namespace tr_formatter_api
