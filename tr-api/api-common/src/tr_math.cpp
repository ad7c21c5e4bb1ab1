// Vector math: the loop structure shared by every instruction set. Short
// arrays run the plain loop; longer ones run a vector body over whole 64-byte
// blocks (prefetching ahead) and finish the rest with the plain loop.
#include "tr_math.h"

#include <limits>

#if defined(__ARM_NEON)
#include "tr_math_neon.h"
#elif defined(__SSE2__)
#include "tr_math_sse2.h"
#else
#include "tr_math_plain.h"
namespace tr_math {
using Bytes64 = PlainBytes64;
// Has the same name and signature as the NEON version, so sqrtf_neon can call it without knowing
// the target. Here the result is std::sqrt itself, with no estimate involved.
inline float sqrt_approx(float x)
{
    return std::sqrt(x);
}
} // namespace tr_math
#endif

namespace tr_math {
namespace {

// Calls block(i) for each whole block from 0 when count reaches the
// threshold, then single(i) for the elements left.
template <class T, class Block, class Single>
TR_MATH_INLINE void blocks_then_plain(unsigned count, unsigned threshold, Block block, Single single)
{
    constexpr unsigned n = kBlockElements<T>;
    unsigned i = 0;
    // Below the threshold i stays 0 and the plain loop does everything. With 40 floats and a
    // threshold of 32, blocks run at 0 and 16, then the plain loop takes elements 32 to 39.
    if (count >= threshold) {
        // i never exceeds count, so count - i cannot wrap, whereas i + n <= count could for counts
        // near the unsigned maximum.
        for (; count - i >= n; i += n) {
            block(i);
        }
    }
    plain_loop<T>(i, count, single);
}

// One block: full-width loads of both sources, then f lane-wise, then stores.
template <class T, class F>
TR_MATH_INLINE void zip_block(T* dst, const T* a, const T* b, F f)
{
    using V = Vec<T>;
    // Vectors per block: four for float on NEON (16 elements, 4 lanes), eight for a one-lane
    // double.
    constexpr unsigned n = kBlockElements<T> / V::lanes;
    typename V::type va[n];
    typename V::type vb[n];
#pragma GCC unroll 16
    // The whole block is loaded before anything is stored, so dst may be the same array as a or b.
    // A dst that overlaps a source at an offset gives results that depend on the path taken.
    for (unsigned k = 0; k < n; ++k) {
        va[k] = V::load(a + k * V::lanes);
        vb[k] = V::load(b + k * V::lanes);
    }
#pragma GCC unroll 16
    for (unsigned k = 0; k < n; ++k) {
        V::store(dst + k * V::lanes, f(va[k], vb[k]));
    }
}

// One-source counterpart of zip_block, with the same load-all-then-store order; a scalar operand
// reaches it captured inside f.
template <class T, class F>
TR_MATH_INLINE void map_block(T* dst, const T* src, F f)
{
    using V = Vec<T>;
    constexpr unsigned n = kBlockElements<T> / V::lanes;
    typename V::type v[n];
#pragma GCC unroll 16
    for (unsigned k = 0; k < n; ++k) {
        v[k] = V::load(src + k * V::lanes);
    }
#pragma GCC unroll 16
    for (unsigned k = 0; k < n; ++k) {
        V::store(dst + k * V::lanes, f(v[k]));
    }
}

// dst[i] = op(a[i], b[i])
template <unsigned Threshold, class T, class Op>
void arrays(T* dst, const T* a, const T* b, unsigned count, const Op& op)
{
    using V = Vec<T>;
    blocks_then_plain<T>(
        count, Threshold,
        [&](unsigned i) {
            // Hints go out 256 and 384 bytes ahead, four and six blocks on. The destination is
            // hinted for writing.
            prefetch_ahead(a + i);
            prefetch_ahead(b + i);
            prefetch_ahead<1>(dst + i);
            zip_block(dst + i, a + i, b + i,
                      [&](typename V::type x, typename V::type y) { return V::apply(op, x, y); });
        },
        [&](unsigned i) { dst[i] = op(a[i], b[i]); });
}

// dst[i] = op(src[i], s)
template <unsigned Threshold, class T, class Op>
void with_scalar(T* dst, const T* src, unsigned count, T s, Op op)
{
    using V = Vec<T>;
    using VT = typename V::type;
    // Division by reciprocal: the reciprocal of s is computed once.
    constexpr bool by_reciprocal = std::is_same_v<Op, Div> && V::reciprocal_division;
    VT operand = V::dup(s);
    // Must be if constexpr: the one-lane Vec has no reciprocal member, so this call may only be
    // instantiated where reciprocal_division is true.
    if constexpr (by_reciprocal) {
        operand = V::reciprocal(operand);
    }
    blocks_then_plain<T>(
        count, Threshold,
        [&](unsigned i) {
            prefetch_ahead(src + i);
            prefetch_ahead<1>(dst + i);
            map_block(dst + i, src + i, [&](VT x) {
                // Blocks multiply by the prepared reciprocal while the plain loop divides by s
                // itself, so the two can differ in the last bits.
                if constexpr (by_reciprocal) {
                    return V::apply(Mul{}, x, operand);
                } else {
                    return V::apply(op, x, operand);
                }
            });
        },
        [&](unsigned i) { dst[i] = op(src[i], s); });
}

} // namespace
} // namespace tr_math

using tr_math::Add;
using tr_math::arrays;
using tr_math::Div;
using tr_math::DivEx;
using tr_math::Mul;
using tr_math::Sub;
using tr_math::with_scalar;

extern "C" {

// The exported names keep their suffix whichever instruction set header was chosen. The threshold
// counts elements: 32 floats are two blocks, so 31 floats run entirely in the plain loop.
void add_arrays_float_neon(float* dst, const float* a, const float* b, unsigned int count)
{
    arrays<32>(dst, a, b, count, Add{});
}
void subtract_arrays_float_neon(float* dst, const float* a, const float* b, unsigned int count)
{
    arrays<32>(dst, a, b, count, Sub{});
}
void multiply_arrays_float_neon(float* dst, const float* a, const float* b, unsigned int count)
{
    arrays<32>(dst, a, b, count, Mul{});
}
void divide_arrays_float_neon(float* dst, const float* a, const float* b, unsigned int count)
{
    arrays<32>(dst, a, b, count, Div{});
}
// Where b is zero the result is R for a > 0 and -R otherwise, a zero numerator included: with R =
// 9, numerators 3, 0 and -2 give 9, -9 and -9.
void divide_arrays_neon_Ex(float* dst, const float* a, const float* b, unsigned int count, float R)
{
    arrays<16>(dst, a, b, count, DivEx{R});
}

// Integer results wrap on overflow. There is no integer division, as Div rejects integer types at
// compile time.
void add_arrays_int_neon(int32_t* dst, const int32_t* a, const int32_t* b, unsigned int count)
{
    arrays<32>(dst, a, b, count, Add{});
}
void subtract_arrays_int_neon(int32_t* dst, const int32_t* a, const int32_t* b, unsigned int count)
{
    arrays<32>(dst, a, b, count, Sub{});
}
void multiply_arrays_int_neon(int32_t* dst, const int32_t* a, const int32_t* b, unsigned int count)
{
    arrays<32>(dst, a, b, count, Mul{});
}

// A block holds 32 of these elements, so the threshold is again two blocks. Products keep their
// low 16 bits: 300 * 300 = 90000 is stored as 24464.
void add_arrays_int16_neon(int16_t* dst, const int16_t* a, const int16_t* b, unsigned int count)
{
    arrays<64>(dst, a, b, count, Add{});
}
void subtract_arrays_int16_neon(int16_t* dst, const int16_t* a, const int16_t* b, unsigned int count)
{
    arrays<64>(dst, a, b, count, Sub{});
}
void multiply_arrays_int16_neon(int16_t* dst, const int16_t* a, const int16_t* b, unsigned int count)
{
    arrays<64>(dst, a, b, count, Mul{});
}

// Eight doubles fill one block, so the block path starts at the first full block.
void add_arrays_double_neon(double* dst, const double* a, const double* b, unsigned int count)
{
    arrays<8>(dst, a, b, count, Add{});
}
void subtract_arrays_double_neon(double* dst, const double* a, const double* b, unsigned int count)
{
    arrays<8>(dst, a, b, count, Sub{});
}
void multiply_arrays_double_neon(double* dst, const double* a, const double* b, unsigned int count)
{
    arrays<8>(dst, a, b, count, Mul{});
}
void divide_arrays_double_neon(double* dst, const double* a, const double* b, unsigned int count)
{
    arrays<8>(dst, a, b, count, Div{});
}

void add_scalar_to_array_float_neon(float* dst, const float* src, unsigned int count, float s)
{
    with_scalar<32>(dst, src, count, s, Add{});
}
void subtract_scalar_from_array_float_neon(float* dst, const float* src, unsigned int count, float s)
{
    with_scalar<32>(dst, src, count, s, Sub{});
}
void multiply_array_by_scalar_float_neon(float* dst, const float* src, unsigned int count, float s)
{
    with_scalar<32>(dst, src, count, s, Mul{});
}
void divide_array_by_scalar_float_neon(float* dst, const float* src, unsigned int count, float s)
{
    with_scalar<32>(dst, src, count, s, Div{});
}

void add_scalar_to_array_double_neon(double* dst, const double* src, unsigned int count, double s)
{
    with_scalar<8>(dst, src, count, s, Add{});
}
void subtract_scalar_from_array_double_neon(double* dst, const double* src, unsigned int count, double s)
{
    with_scalar<8>(dst, src, count, s, Sub{});
}
void multiply_array_by_scalar_double_neon(double* dst, const double* src, unsigned int count, double s)
{
    with_scalar<8>(dst, src, count, s, Mul{});
}
void divide_array_by_scalar_double_neon(double* dst, const double* src, unsigned int count, double s)
{
    with_scalar<32>(dst, src, count, s, Div{});
}

void memcpy_neon(void* dst, const void* src, unsigned int n)
{
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    const uintptr_t da = reinterpret_cast<uintptr_t>(d);
    const uintptr_t sa = reinterpret_cast<uintptr_t>(s);
    // The XOR has its low three bits clear only when both addresses sit at the same offset within
    // 8 bytes. Otherwise no head length could align both, and the copy is left to copy_bytes.
    if (n < 32 || ((da ^ sa) & 7u) != 0) {
        tr_math::copy_bytes(d, s, n);
        return;
    }
    // Bytes up to the next 8-byte boundary: an address ending in 5 gives 3. The head is at most 7
    // and n is at least 32 here, so the subtraction below cannot wrap.
    const unsigned head = static_cast<unsigned>(-da & 7u);
    tr_math::copy_bytes(d, s, head);
    d += head;
    s += head;
    n -= head;
    for (; n >= 64; n -= 64, d += 64, s += 64) {
        tr_math::prefetch<0>(s, 128);
        tr_math::Bytes64::copy(d, s);
    }
    // Between 0 and 63 bytes remain; copy_bytes accepts zero.
    tr_math::copy_bytes(d, s, n);
}

void memcpy_stride_8bit_neon(void* dst, const void* src, unsigned int n)
{
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    if (n % 64 != 0) {
        tr_math::copy_bytes(d, s, n);
        return;
    }
    // n counts bytes written. Each pass keeps the odd-indexed bytes of 128 source bytes, so n =
    // 128 reads 256 bytes from src.
    for (unsigned i = 0; i < n; i += 64, d += 64, s += 128) {
        tr_math::prefetch_ahead(s);
        tr_math::Bytes64::upper_bytes(d, s);
    }
}

// Splits x into m * 2^e and returns log10(m) + e * log10(2). This holds for positive normal x; the
// argument is not checked.
float log10f_neon(float x)
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // For positive x the sign bit is 0, so the shift leaves just the biased exponent. For x = 8
    // that is 130, giving e = 3, m = 1 and a result of about 0.90309.
    const int32_t e = static_cast<int32_t>(bits >> 23) - 127;
    // Subtracting the exponent leaves the mantissa scaled into [1, 2).
    const uint32_t m_bits = bits - (static_cast<uint32_t>(e) << 23);
    float m;
    std::memcpy(&m, &m_bits, sizeof m);

    constexpr float c0 = -0.996972859f, c1 = 2.24787021f, c2 = -2.46980071f, c3 = 1.99100518f;
    constexpr float c4 = -1.07301641f, c5 = 0.366547585f, c6 = -0.0717687011f, c7 = 0.00613563508f;
    constexpr float log10_of_2 = 0.30103001f; // bits 0x3E9A209B
    const float m2 = m * m;
    const float m4 = m2 * m2;
    // Degree-7 polynomial for log10(m), evaluated in pairs joined by m2 and m4 instead of one long
    // dependent chain.
    const float p = (c0 + c1 * m) + (c2 + c3 * m) * m2 + ((c4 + c5 * m) + (c6 + c7 * m) * m2) * m4;
    return p + static_cast<float>(e) * log10_of_2;
}

float sqrtf_neon(float x)
{
    // -0.0 is not below zero, so it passes this test and returns +0 from the next one.
    if (x < 0.0f) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (x == 0.0f) {
        return 0.0f;
    }
    // Written as a negated comparison because NaN fails every ordered comparison and so lands here
    // together with infinity.
    if (!(x < std::numeric_limits<float>::infinity())) {
        return x; // +inf, NaN
    }
    // Even the smallest subnormal, 2^-149, becomes the normal 2^-125. For example, 2^-140 scales
    // to 2^-116, whose root 2^-58 is scaled back to 2^-70.
    if (x < std::numeric_limits<float>::min()) {
        // The board's estimate instructions flush subnormals to zero: scale
        // into the normal range by 2^24 and the root back by 2^-12.
        return tr_math::sqrt_approx(x * 16777216.0f) * (1.0f / 4096.0f);
    }
    // Only positive, normal, finite values get this far, which is what the NEON estimate requires.
    return tr_math::sqrt_approx(x);
}

} // extern "C"
