// JSON number texts read exactly, for the readers over rapidjson (the JSON
// node library and the parameter message dispatch). rapidjson's own
// conversion is an ulp off in its default mode and reaches undefined
// behaviour on a zero significand with a large exponent in its
// full-precision mode; its reader also refuses as "Number too big" two kinds
// of numbers that do have a double: a zero significand with an exponent above
// 308 (0e309) and more than 308 integer digits brought back by a negative
// exponent (1 and 400 zeros, then e-390).
#ifndef TR_JSON_NUMBER_H
#define TR_JSON_NUMBER_H

#include <cfloat>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tr::json {

namespace detail {
// Powers of ten that a double holds exactly.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
} // namespace detail

// Reads the text of a JSON number whose grammar has been checked, correctly
// rounded and independent of the locale. False when its magnitude is beyond
// the largest double; one below the smallest denormal gives a zero of the
// number's sign, and so does a zero significand whatever its exponent.
inline bool readNumber(const char* text, std::size_t length, double& value)
{
    const char* const end = text + length;
    const bool negative = *text == '-';

    // value = significand * 10^scale; up to 19 digits fit in the significand.
    const char* p = text + negative;
    std::uint64_t significand = 0;
    long long digits = 0, scale = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p, ++digits)
        significand = significand * 10 + static_cast<unsigned>(*p - '0');
    if (p != end && *p == '.')
        for (++p; p != end && *p >= '0' && *p <= '9'; ++p, ++digits, --scale)
            significand = significand * 10 + static_cast<unsigned>(*p - '0');
    if (p != end) { // 'e' or 'E'
        ++p;
        const bool negativeExponent = *p == '-';
        if (*p == '-' || *p == '+')
            ++p;
        long long exponent = 0;
        for (; p != end; ++p)
            if (exponent < 100000000000000000) // beyond any text's digit count; no overflow
                exponent = exponent * 10 + (*p - '0');
        scale += negativeExponent ? -exponent : exponent;
    }
    if (digits <= 19) {
        if (significand == 0) {
            value = negative ? -0.0 : 0.0;
            return true;
        }
        // Significand and power of ten both exact: one operation rounds
        // correctly. This covers most numbers that people or "%f" write.
        if (FLT_EVAL_METHOD == 0 && significand <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
            double d = static_cast<double>(significand);
            d = scale < 0 ? d / detail::kExactPowersOfTen[-scale] : d * detail::kExactPowersOfTen[scale];
            value = negative ? -d : d;
            return true;
        }
    }
    // Everything else: from_chars rounds correctly in every case.
    const std::from_chars_result r = std::from_chars(text, end, value);
    if (r.ec == std::errc() && r.ptr == end)
        return true;
    if (r.ec != std::errc::result_out_of_range)
        return false; // not reached: the grammar is checked
    // Out of range: too large, or too small even for a denormal. With n
    // significant digits the magnitude is about 10^(n - 1 + scale).
    long long leadingZeros = 0;
    for (p = text + negative; p != end && (*p == '0' || *p == '.'); ++p)
        leadingZeros += *p == '0';
    if (leadingZeros == digits || digits - leadingZeros - 1 + scale <= 0) {
        value = negative ? -0.0 : 0.0;
        return true;
    }
    return false;
}

// `text` with every number that has an exponent and a double written anew
// in a short form of exactly the same value that rapidjson's reader takes
// (still with an exponent, so that what may follow it stays as valid or
// invalid as before); strings and everything else are kept byte for byte.
// Meant for a second parse after the reader's "Number too big": one pass,
// whatever the number of such numbers.
inline std::string withNumbersTheReaderTakes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') { // a string, to its closing quote
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"')
                j += text[j] == '\\' ? 2 : 1;
            j = j < text.size() ? j + 1 : text.size();
            out.append(text, i, j - i);
            i = j;
            continue;
        }
        if (c != '-' && !digit(i)) {
            out.push_back(c);
            ++i;
            continue;
        }
        // A number by the grammar, as far as it goes.
        std::size_t j = i + (c == '-');
        if (j < text.size() && text[j] == '0')
            ++j;
        else
            while (digit(j))
                ++j;
        if (j < text.size() && text[j] == '.' && digit(j + 1))
            for (j += 2; digit(j); ++j) {
            }
        bool exponent = false;
        if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
            const std::size_t k = j + 1 + (j + 1 < text.size() && (text[j + 1] == '+' || text[j + 1] == '-'));
            if (digit(k)) {
                for (j = k; digit(j); ++j) {
                }
                exponent = true;
            }
        }
        double value;
        char form[40];
        char* formEnd = nullptr;
        if (exponent && digit(i + (c == '-')) && readNumber(text.data() + i, j - i, value)) {
            if (value == 0) {
                formEnd = form + (c == '-');
                form[0] = '-';
                *formEnd++ = '0';
                *formEnd++ = 'e';
                *formEnd++ = '0';
            } else {
                formEnd = std::to_chars(form, form + sizeof form, value, std::chars_format::scientific).ptr;
            }
        }
        if (formEnd)
            out.append(form, formEnd);
        else
            out.append(text, i, j - i);
        i = j > i ? j : i + 1;
    }
    return out;
}

} // namespace tr::json

#endif // TR_JSON_NUMBER_H
