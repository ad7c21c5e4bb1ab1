// Every array function against a plain loop, over counts around thresholds
// and block boundaries, in place and off alignment; then the fixed cases of
// the zero rule, the copies and the scalar approximations.
#include "tr_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Comparison

// Distance in units in the last place between two finite floats of one sign
// convention (the usual sign-magnitude to ordered-integer mapping).
template <class T>
int64_t ulp_distance(T x, T y)
{
    using Bits = std::conditional_t<sizeof(T) == 4, int32_t, int64_t>;
    auto ordered = [](T v) {
        Bits b;
        std::memcpy(&b, &v, sizeof b);
        return b < 0 ? static_cast<int64_t>(std::numeric_limits<Bits>::min()) - b : static_cast<int64_t>(b);
    };
    const int64_t d = ordered(x) - ordered(y);
    return d < 0 ? -d : d;
}

// got matches want exactly (same infinity, both NaN) or, for finite floating
// values, within max_ulps.
template <class T>
::testing::AssertionResult matches(T got, T want, int max_ulps)
{
    if constexpr (std::is_floating_point_v<T>) {
        if ((std::isnan(got) && std::isnan(want)) || got == want) {
            return ::testing::AssertionSuccess();
        }
        if (std::isfinite(got) && std::isfinite(want) && ulp_distance(got, want) <= max_ulps) {
            return ::testing::AssertionSuccess();
        }
    } else if (got == want) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got " << +got << ", want " << +want << " (tolerance " << max_ulps << " ulp)";
}

// ---------------------------------------------------------------------------
// Inputs

// Samples of the whole range, with the values that matter for each type
// sprinkled in: zeros of both signs for floating point, the extremes for
// integers (they wrap).
template <class T>
std::vector<T> samples(unsigned n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<T> v(n);
    for (unsigned i = 0; i < n; ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            v[i] = static_cast<T>(std::uniform_real_distribution<double>(-1000.0, 1000.0)(gen));
            if ((i + seed) % 11 == 3)
                v[i] = T(0);
            if ((i + seed) % 13 == 5)
                v[i] = -T(0);
        } else {
            v[i] = std::uniform_int_distribution<T>(std::numeric_limits<T>::min(),
                                                    std::numeric_limits<T>::max())(gen);
            if ((i + seed) % 7 == 2)
                v[i] = std::numeric_limits<T>::max();
            if ((i + seed) % 9 == 4)
                v[i] = std::numeric_limits<T>::min();
        }
    }
    return v;
}

// Two's-complement wrap of an exact wide result, the reference for integers.
template <class T>
T wrap(int64_t exact)
{
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<uint64_t>(exact)));
}

// ---------------------------------------------------------------------------
// The generic harness

enum class Alias {
    None,
    DstIsA,
    DstIsB
}; // DstIsA also means dst == src

struct Layout {
    unsigned count;
    unsigned offset; // in elements, so 1 leaves every vector misaligned
    Alias alias;
};

const unsigned kCounts[] = {0,  1,  3,  4,  7,  8,  9,  15, 16,  17,  24,  31,  32,  33,  39,  40,
                            47, 48, 63, 64, 65, 71, 95, 96, 100, 127, 128, 129, 130, 257, 1000};

std::vector<Layout> layouts(bool two_sources)
{
    std::vector<Layout> out;
    for (unsigned count : kCounts)
        for (unsigned offset : {0u, 1u})
            for (Alias alias : {Alias::None, Alias::DstIsA, Alias::DstIsB})
                if (two_sources || alias != Alias::DstIsB)
                    out.push_back({count, offset, alias});
    return out;
}

// Elements of the destination past count, which must stay untouched.
constexpr unsigned kGuard = 40;

// One array function with its plain-loop reference. Elements the vector body
// computes may differ from the reference by vector_ulps; all others by none.
struct Case {
    std::string name;
    bool two_sources;
    std::function<void(const Layout&)> check;
};

std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

template <class T>
void expect_result(const std::vector<T>& buf, unsigned offset, const std::vector<T>& want,
                   unsigned vector_end, int vector_ulps, T sentinel)
{
    const unsigned count = static_cast<unsigned>(want.size());
    for (unsigned i = 0; i < offset; ++i)
        ASSERT_TRUE(matches(buf[i], sentinel, 0)) << "before dst";
    for (unsigned i = 0; i < count; ++i)
        ASSERT_TRUE(matches(buf[offset + i], want[i], i < vector_end ? vector_ulps : 0)) << "element " << i;
    for (unsigned i = offset + count; i < buf.size(); ++i)
        ASSERT_TRUE(matches(buf[i], sentinel, 0)) << "past dst, index " << i - offset;
}

template <class T>
unsigned vector_end(unsigned count, unsigned threshold)
{
    const unsigned block = 64 / sizeof(T);
    return count >= threshold ? count - count % block : 0;
}

// fn(dst, a, b, count) against dst[i] = ref(a[i], b[i]).
template <class T, class Fn, class Ref>
Case binary(std::string name, Fn fn, Ref ref, unsigned threshold, int vector_ulps)
{
    return {name, true, [=](const Layout& l) {
                const T sentinel = T(77);
                const std::vector<T> a0 = samples<T>(l.count, 1 + l.count);
                const std::vector<T> b0 = samples<T>(l.count, 1000 + l.count);
                std::vector<T> want(l.count);
                for (unsigned i = 0; i < l.count; ++i)
                    want[i] = ref(a0[i], b0[i]);

                // dst carries guards; separate sources are exactly sized so
                // that the address sanitizer sees any read past them.
                std::vector<T> dst(l.offset + l.count + kGuard, sentinel);
                std::vector<T> a(l.offset + l.count, sentinel), b(l.offset + l.count, sentinel);
                T* pa = a.data() + l.offset;
                T* pb = b.data() + l.offset;
                T* pd = dst.data() + l.offset;
                if (l.alias == Alias::DstIsA)
                    pa = pd;
                if (l.alias == Alias::DstIsB)
                    pb = pd;
                std::copy(a0.begin(), a0.end(), pa);
                std::copy(b0.begin(), b0.end(), pb);

                fn(pd, pa, pb, l.count);
                expect_result(dst, l.offset, want, vector_end<T>(l.count, threshold), vector_ulps, sentinel);
            }};
}

// fn(dst, src, count, s) against dst[i] = ref(src[i], s).
template <class T, class Fn, class Ref>
Case with_scalar(std::string name, Fn fn, Ref ref, T s, unsigned threshold, int vector_ulps)
{
    return {name, false, [=](const Layout& l) {
                const T sentinel = T(77);
                const std::vector<T> src0 = samples<T>(l.count, 7 + l.count);
                std::vector<T> want(l.count);
                for (unsigned i = 0; i < l.count; ++i)
                    want[i] = ref(src0[i], s);

                std::vector<T> dst(l.offset + l.count + kGuard, sentinel);
                std::vector<T> src(l.offset + l.count, sentinel);
                T* pd = dst.data() + l.offset;
                T* ps = l.alias == Alias::DstIsA ? pd : src.data() + l.offset;
                std::copy(src0.begin(), src0.end(), ps);

                fn(pd, ps, l.count, s);
                expect_result(dst, l.offset, want, vector_end<T>(l.count, threshold), vector_ulps, sentinel);
            }};
}

template <class T>
T plus(T a, T b)
{
    if constexpr (std::is_integral_v<T>)
        return wrap<T>(int64_t{a} + b);
    else
        return a + b;
}
template <class T>
T minus(T a, T b)
{
    if constexpr (std::is_integral_v<T>)
        return wrap<T>(int64_t{a} - b);
    else
        return a - b;
}
template <class T>
T times(T a, T b)
{
    if constexpr (std::is_integral_v<T>)
        return wrap<T>(int64_t{a} * b);
    else
        return a * b;
}
template <class T>
T over(T a, T b)
{
    return a / b;
}

constexpr float kR = 1000.0f;
float over_ex(float a, float b)
{
    return b != 0.0f ? a / b : (a > 0.0f ? kR : -kR);
}

// The float divisions take a refined reciprocal in the vector body. Its
// Newton-Raphson steps round the product b * r, which leaves the reciprocal a
// unit or two off, and a * r rounds once more: up to 3 units in the last
// place on the board (about 3% of quotients are 2 or more off).
constexpr int kReciprocalUlps = 3;

std::vector<Case> cases()
{
    return {
        binary<float>("add_float", add_arrays_float_neon, plus<float>, 32, 0),
        binary<float>("subtract_float", subtract_arrays_float_neon, minus<float>, 32, 0),
        binary<float>("multiply_float", multiply_arrays_float_neon, times<float>, 32, 0),
        binary<float>("divide_float", divide_arrays_float_neon, over<float>, 32, kReciprocalUlps),
        binary<float>(
            "divide_ex",
            [](float* d, const float* a, const float* b, unsigned n) {
                divide_arrays_neon_Ex(d, a, b, n, kR);
            },
            over_ex, 16, kReciprocalUlps),
        binary<int32_t>("add_int", add_arrays_int_neon, plus<int32_t>, 32, 0),
        binary<int32_t>("subtract_int", subtract_arrays_int_neon, minus<int32_t>, 32, 0),
        binary<int32_t>("multiply_int", multiply_arrays_int_neon, times<int32_t>, 32, 0),
        binary<int16_t>("add_int16", add_arrays_int16_neon, plus<int16_t>, 64, 0),
        binary<int16_t>("subtract_int16", subtract_arrays_int16_neon, minus<int16_t>, 64, 0),
        binary<int16_t>("multiply_int16", multiply_arrays_int16_neon, times<int16_t>, 64, 0),
        binary<double>("add_double", add_arrays_double_neon, plus<double>, 8, 0),
        binary<double>("subtract_double", subtract_arrays_double_neon, minus<double>, 8, 0),
        binary<double>("multiply_double", multiply_arrays_double_neon, times<double>, 8, 0),
        binary<double>("divide_double", divide_arrays_double_neon, over<double>, 8, 0),
        with_scalar<float>("add_scalar_float", add_scalar_to_array_float_neon, plus<float>, 2.75f, 32, 0),
        with_scalar<float>("subtract_scalar_float", subtract_scalar_from_array_float_neon, minus<float>,
                           -3.5f, 32, 0),
        with_scalar<float>("multiply_scalar_float", multiply_array_by_scalar_float_neon, times<float>, 0.1f,
                           32, 0),
        with_scalar<float>("divide_scalar_float", divide_array_by_scalar_float_neon, over<float>, 3.0f, 32,
                           kReciprocalUlps),
        with_scalar<float>("divide_scalar_float_by_zero", divide_array_by_scalar_float_neon, over<float>,
                           0.0f, 32, kReciprocalUlps),
        with_scalar<double>("add_scalar_double", add_scalar_to_array_double_neon, plus<double>, 2.75, 8, 0),
        with_scalar<double>("subtract_scalar_double", subtract_scalar_from_array_double_neon, minus<double>,
                            -3.5, 8, 0),
        with_scalar<double>("multiply_scalar_double", multiply_array_by_scalar_double_neon, times<double>,
                            0.1, 8, 0),
        with_scalar<double>("divide_scalar_double", divide_array_by_scalar_double_neon, over<double>, 3.0, 32,
                            0),
    };
}

class MathArrays : public ::testing::TestWithParam<Case> {};

TEST_P(MathArrays, MatchesPlainLoop)
{
    for (const Layout& l : layouts(GetParam().two_sources)) {
        SCOPED_TRACE("count " + std::to_string(l.count) + ", offset " + std::to_string(l.offset) +
                     ", alias " + std::to_string(static_cast<int>(l.alias)));
        GetParam().check(l);
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(All, MathArrays, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Fixed cases

// A short pattern repeated over count elements, so that the same values go
// through the plain loop and, for longer counts, through the vector body.
template <class T>
std::vector<T> repeat(std::initializer_list<T> pattern, unsigned count)
{
    std::vector<T> v;
    while (v.size() < count)
        v.insert(v.end(), pattern.begin(), pattern.end());
    v.resize(count);
    return v;
}

class MathInt16Wrap : public ::testing::TestWithParam<unsigned> {};

TEST_P(MathInt16Wrap, WrapsAroundInBothPaths)
{
    const unsigned n = GetParam();
    const auto a = repeat<int16_t>({32767, -32768, 300, -1}, n);
    const auto b = repeat<int16_t>({1, 1, 300, -1}, n);
    std::vector<int16_t> sum(n), diff(n), prod(n);
    add_arrays_int16_neon(sum.data(), a.data(), b.data(), n);
    subtract_arrays_int16_neon(diff.data(), a.data(), b.data(), n);
    multiply_arrays_int16_neon(prod.data(), a.data(), b.data(), n);
    const int16_t want_sum[] = {-32768, -32767, 600, -2};
    const int16_t want_diff[] = {32766, 32767, 0, 0};
    const int16_t want_prod[] = {32767, -32768, 24464, 1}; // 90000 - 65536
    for (unsigned i = 0; i < n; ++i) {
        EXPECT_EQ(sum[i], want_sum[i % 4]) << i;
        EXPECT_EQ(diff[i], want_diff[i % 4]) << i;
        EXPECT_EQ(prod[i], want_prod[i % 4]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, MathInt16Wrap, ::testing::Values(4u, 63u, 64u, 100u));

class MathDivideEx : public ::testing::TestWithParam<unsigned> {};

// Numerators 5, -5, 0 over +0, -0 and 2.
TEST_P(MathDivideEx, ZeroRule)
{
    const unsigned n = GetParam();
    const auto a = repeat<float>({5, -5, 0, 5, -5, 0, 5, -5, 0}, n);
    const auto b = repeat<float>({0, 0, 0, -0.0f, -0.0f, -0.0f, 2, 2, 2}, n);
    const float want[] = {1000, -1000, -1000, 1000, -1000, -1000, 2.5f, -2.5f, 0};
    std::vector<float> dst(n);
    divide_arrays_neon_Ex(dst.data(), a.data(), b.data(), n, 1000.0f);
    const unsigned vector_end = n >= 16 ? n - n % 16 : 0;
    for (unsigned i = 0; i < n; ++i) {
        EXPECT_TRUE(matches(dst[i], want[i % 9], i < vector_end ? 1 : 0)) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, MathDivideEx, ::testing::Values(9u, 15u, 16u, 18u, 50u));

TEST(MathDivide, OneThirdFromBothPaths)
{
    const unsigned n = 40;
    const std::vector<float> ones(n, 1.0f), threes(n, 3.0f);
    std::vector<float> dst(n);
    divide_arrays_float_neon(dst.data(), ones.data(), threes.data(), n);
    for (unsigned i = 0; i < n; ++i) {
        EXPECT_TRUE(matches(dst[i], 0.33333334f, i < 32 ? 1 : 0)) << "element " << i;
    }
}

TEST(MathDivide, ZeroDenominatorsGiveInfinityOrNaN)
{
    const unsigned n = 64;
    const auto a = repeat<float>({3, -3, 0, 3}, n);
    const auto b = repeat<float>({0, 0, 0, -0.0f}, n);
    std::vector<float> dst(n);
    divide_arrays_float_neon(dst.data(), a.data(), b.data(), n);
    for (unsigned i = 0; i < n; i += 4) {
        EXPECT_EQ(dst[i], std::numeric_limits<float>::infinity()) << i;
        EXPECT_EQ(dst[i + 1], -std::numeric_limits<float>::infinity()) << i;
        EXPECT_TRUE(std::isnan(dst[i + 2])) << i;
        EXPECT_EQ(dst[i + 3], -std::numeric_limits<float>::infinity()) << i;
    }
}

// ---------------------------------------------------------------------------
// Copies

struct StrideCase {
    unsigned n;
    bool strided; // otherwise a plain copy of n bytes
};

class MathStrideCopy : public ::testing::TestWithParam<StrideCase> {};

TEST_P(MathStrideCopy, UpperBytesOrPlainCopy)
{
    const StrideCase c = GetParam();
    std::vector<uint8_t> src(2 * c.n); // exactly what may be read
    for (unsigned i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> dst(c.n + 16, 0xEE);
    memcpy_stride_8bit_neon(dst.data(), src.data(), c.n);
    for (unsigned i = 0; i < c.n; ++i)
        ASSERT_EQ(dst[i], c.strided ? src[2 * i + 1] : src[i]) << i;
    for (unsigned i = c.n; i < dst.size(); ++i)
        ASSERT_EQ(dst[i], 0xEE) << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, MathStrideCopy,
                         ::testing::Values(StrideCase{0, true}, StrideCase{64, true}, StrideCase{192, true},
                                           StrideCase{4096, true}, StrideCase{10, false},
                                           StrideCase{63, false}, StrideCase{65, false},
                                           StrideCase{100, false}));

TEST(MathStrideCopy, UpperBytesOfCountingBytes)
{
    std::vector<uint8_t> src(128);
    for (unsigned i = 0; i < 128; ++i)
        src[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> dst(64);
    memcpy_stride_8bit_neon(dst.data(), src.data(), 64);
    for (unsigned i = 0; i < 64; ++i)
        EXPECT_EQ(dst[i], 2 * i + 1);
}

// All source and destination offsets modulo 8 (so both mutually aligned and
// misaligned pairs) and sizes around the 32-byte threshold and 64-byte blocks.
TEST(MathMemcpy, MatchesMemcpy)
{
    const unsigned sizes[] = {0, 1, 7, 31, 32, 33, 39, 63, 64, 65, 71, 72, 127, 128, 129, 200, 1000};
    for (unsigned n : sizes) {
        for (unsigned so = 0; so < 8; ++so) {
            for (unsigned d_off = 0; d_off < 8; ++d_off) {
                SCOPED_TRACE("n " + std::to_string(n) + ", src offset " + std::to_string(so) +
                             ", dst offset " + std::to_string(d_off));
                std::vector<uint8_t> src(so + n);
                for (unsigned i = 0; i < src.size(); ++i)
                    src[i] = static_cast<uint8_t>(i * 13 + 1);
                std::vector<uint8_t> dst(d_off + n + 16, 0xEE);
                memcpy_neon(dst.data() + d_off, src.data() + so, n);
                for (unsigned i = 0; i < d_off; ++i)
                    ASSERT_EQ(dst[i], 0xEE);
                ASSERT_TRUE(std::equal(src.begin() + so, src.end(), dst.begin() + d_off));
                for (unsigned i = d_off + n; i < dst.size(); ++i)
                    ASSERT_EQ(dst[i], 0xEE);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Scalar approximations

TEST(MathLog10, ExactPowersOfTen)
{
    // Single-precision evaluation lands one unit in the last place above 2
    // (2 + 2^-22), so the bound is that unit rather than 2e-7.
    EXPECT_NEAR(log10f_neon(100.0f), 2.0f, std::ldexp(1.0f, -22));
    EXPECT_NEAR(log10f_neon(1.0f), 0.0f, 1e-7f);
}

// Over the positive normal range: the polynomial is good to about 3.4e-6 on
// [1, 2); e * log10(2) adds its float rounding, growing with the exponent.
TEST(MathLog10, CloseToLog10OverNormalRange)
{
    for (float x = std::numeric_limits<float>::min(); x < std::numeric_limits<float>::max() / 1.01f;
         x *= 1.01f) {
        const double want = std::log10(static_cast<double>(x));
        ASSERT_NEAR(log10f_neon(x), want, 4e-6 + 2e-7 * std::fabs(want)) << "x = " << x;
    }
}

TEST(MathSqrt, SpecialArguments)
{
    EXPECT_TRUE(std::isnan(sqrtf_neon(-1.0f)));
    EXPECT_TRUE(std::isnan(sqrtf_neon(-std::numeric_limits<float>::infinity())));
    EXPECT_EQ(sqrtf_neon(0.0f), 0.0f);
    EXPECT_EQ(sqrtf_neon(-0.0f), 0.0f);
    EXPECT_EQ(sqrtf_neon(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(sqrtf_neon(std::numeric_limits<float>::quiet_NaN())));
}

// Subnormal arguments included: they are scaled past the estimate's flush to
// zero.
TEST(MathSqrt, WithinFewUlpOverWholeRange)
{
    for (float x = std::numeric_limits<float>::denorm_min(); x < std::numeric_limits<float>::max() / 1.01f;
         x = std::max(x * 1.01f, std::nextafter(x, std::numeric_limits<float>::infinity()))) {
        ASSERT_TRUE(matches(sqrtf_neon(x), std::sqrt(x), 4)) << "x = " << x;
    }
    EXPECT_TRUE(matches(sqrtf_neon(std::numeric_limits<float>::max()),
                        std::sqrt(std::numeric_limits<float>::max()), 4));
}

} // namespace
