// SSE2 vectors (baseline on x86-64, so no run-time dispatch). Divisions and
// the square root use the exact instructions: on x86-64 they are faster than
// an estimate refined by Newton-Raphson steps, and their results are those of
// the plain loop.
#ifndef TR_MATH_SSE2_H
#define TR_MATH_SSE2_H

#include <emmintrin.h>
#ifdef __SSE4_1__
#include <smmintrin.h>
#endif

#include "tr_math_plain.h"

namespace tr_math {

namespace sse2 {
// Blends two vectors bit by bit, since SSE2 has no blend instruction. A lane is taken whole only
// if its mask is all ones or all zeros, as the compare intrinsics deliver it; a partly set mask
// would mix bits of both inputs.
TR_MATH_INLINE __m128 select(__m128 mask, __m128 if_set, __m128 if_clear)
{
    return _mm_or_ps(_mm_and_ps(mask, if_set), _mm_andnot_ps(mask, if_clear));
}
} // namespace sse2

template <>
struct Vec<float> {
    using type = __m128;
    static constexpr unsigned lanes = 4;
    // The Div overload below divides directly and never multiplies by a reciprocal.
    static constexpr bool reciprocal_division = false;

    // The unaligned forms put no 16-byte alignment demand on p, but four floats must be readable,
    // or writable in store, from it.
    static TR_MATH_INLINE type load(const float* p) { return _mm_loadu_ps(p); }
    static TR_MATH_INLINE void store(float* p, type v) { _mm_storeu_ps(p, v); }
    static TR_MATH_INLINE type dup(float s) { return _mm_set1_ps(s); }

    static TR_MATH_INLINE type apply(Add, type a, type b) { return _mm_add_ps(a, b); }
    static TR_MATH_INLINE type apply(Sub, type a, type b) { return _mm_sub_ps(a, b); }
    static TR_MATH_INLINE type apply(Mul, type a, type b) { return _mm_mul_ps(a, b); }
    static TR_MATH_INLINE type apply(Div, type a, type b) { return _mm_div_ps(a, b); }
    // Divides, but gives lanes with a zero divisor op.r, signed by the numerator. With r = 9, a =
    // {6, 6, -6, 0} and b = {2, 0, 0, 0} the result is {3, 9, -9, -9}: a zero numerator is not
    // greater than zero and so takes -r, as does a NaN.
    static TR_MATH_INLINE type apply(const DivEx& op, type a, type b)
    {
        // This divides in all four lanes; the infinity or NaN from a zero divisor is dropped by
        // the select at the end.
        const type q = _mm_div_ps(a, b);
        const type zero = _mm_setzero_ps();
        // -R is R with the sign bit flipped where the numerator is not > 0.
        const type flip = _mm_andnot_ps(_mm_cmpgt_ps(a, zero), _mm_set1_ps(-0.0f));
        const type signed_r = _mm_xor_ps(_mm_set1_ps(op.r), flip);
        // The compare treats -0.0 as equal to zero, so such divisors are replaced too. A NaN
        // divisor compares unequal and keeps its NaN quotient.
        return sse2::select(_mm_cmpeq_ps(b, zero), signed_r, q);
    }
};

// Has no overload for DivEx, so that operation does not compile for double vectors.
template <>
struct Vec<double> {
    using type = __m128d;
    static constexpr unsigned lanes = 2;
    static constexpr bool reciprocal_division = false;

    static TR_MATH_INLINE type load(const double* p) { return _mm_loadu_pd(p); }
    static TR_MATH_INLINE void store(double* p, type v) { _mm_storeu_pd(p, v); }
    static TR_MATH_INLINE type dup(double s) { return _mm_set1_pd(s); }

    static TR_MATH_INLINE type apply(Add, type a, type b) { return _mm_add_pd(a, b); }
    static TR_MATH_INLINE type apply(Sub, type a, type b) { return _mm_sub_pd(a, b); }
    static TR_MATH_INLINE type apply(Mul, type a, type b) { return _mm_mul_pd(a, b); }
    static TR_MATH_INLINE type apply(Div, type a, type b) { return _mm_div_pd(a, b); }
};

// Add, Sub and Mul wrap modulo 2^32 instead of being undefined on overflow as in plain signed
// arithmetic. There is no Div, as SSE2 has no integer division.
template <>
struct Vec<int32_t> {
    using type = __m128i;
    static constexpr unsigned lanes = 4;
    static constexpr bool reciprocal_division = false;

    static TR_MATH_INLINE type load(const int32_t* p)
    {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static TR_MATH_INLINE void store(int32_t* p, type v)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
    static TR_MATH_INLINE type dup(int32_t s) { return _mm_set1_epi32(s); }

    static TR_MATH_INLINE type apply(Add, type a, type b) { return _mm_add_epi32(a, b); }
    static TR_MATH_INLINE type apply(Sub, type a, type b) { return _mm_sub_epi32(a, b); }
    static TR_MATH_INLINE type apply(Mul, type a, type b)
    {
#ifdef __SSE4_1__
        return _mm_mullo_epi32(a, b);
#else
        // Low 32 bits are the same for signed and unsigned products: multiply
        // even and odd lanes as unsigned 64-bit and gather the low halves.
        const __m128i even = _mm_mul_epu32(a, b);
        // The multiply reads just lanes 0 and 2, so the shift first brings lanes 1 and 3 down into
        // those places.
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
        // Each shuffle moves its two low halves to the bottom, giving {p0, p2} and {p1, p3}; the
        // unpack interleaves them to p0, p1, p2, p3.
        return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                                  _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
#endif
    }
};

// Results keep their low 16 bits: 300 * 300 = 90000 is stored as 90000 - 65536 = 24464.
template <>
struct Vec<int16_t> {
    using type = __m128i;
    static constexpr unsigned lanes = 8;
    static constexpr bool reciprocal_division = false;

    static TR_MATH_INLINE type load(const int16_t* p)
    {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static TR_MATH_INLINE void store(int16_t* p, type v)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
    static TR_MATH_INLINE type dup(int16_t s) { return _mm_set1_epi16(s); }

    static TR_MATH_INLINE type apply(Add, type a, type b) { return _mm_add_epi16(a, b); }
    static TR_MATH_INLINE type apply(Sub, type a, type b) { return _mm_sub_epi16(a, b); }
    static TR_MATH_INLINE type apply(Mul, type a, type b) { return _mm_mullo_epi16(a, b); }
};

struct Bytes64 {
    // All 64 bytes are loaded before the first store, so overlapping ranges still copy correctly.
    // Moving a store up between the loads would break that.
    static TR_MATH_INLINE void copy(uint8_t* dst, const uint8_t* src)
    {
        const __m128i* s = reinterpret_cast<const __m128i*>(src);
        __m128i* d = reinterpret_cast<__m128i*>(dst);
        const __m128i v0 = _mm_loadu_si128(s);
        const __m128i v1 = _mm_loadu_si128(s + 1);
        const __m128i v2 = _mm_loadu_si128(s + 2);
        const __m128i v3 = _mm_loadu_si128(s + 3);
        _mm_storeu_si128(d, v0);
        _mm_storeu_si128(d + 1, v1);
        _mm_storeu_si128(d + 2, v2);
        _mm_storeu_si128(d + 3, v3);
    }
    // Shifting each 16-bit lane right by 8 leaves the upper byte, which the
    // unsigned-saturating pack then narrows without change.
    static TR_MATH_INLINE void upper_bytes(uint8_t* dst, const uint8_t* src)
    {
        // Reads 128 bytes and writes 64: dst[i] becomes src[2 * i + 1], the high byte of a
        // little-endian 16-bit value.
        const __m128i* s = reinterpret_cast<const __m128i*>(src);
        __m128i* d = reinterpret_cast<__m128i*>(dst);
        for (int k = 0; k < 4; ++k) {
            const __m128i lo = _mm_srli_epi16(_mm_loadu_si128(s + 2 * k), 8);
            const __m128i hi = _mm_srli_epi16(_mm_loadu_si128(s + 2 * k + 1), 8);
            // The pack puts lo in the first eight bytes and hi in the last eight, which keeps the
            // source order.
            _mm_storeu_si128(d + k, _mm_packus_epi16(lo, hi));
        }
    }
};

// Despite the name, this is the exact square root of the lowest lane. A negative x gives NaN, and
// zero gives zero.
inline float sqrt_approx(float x)
{
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x)));
}

} // namespace tr_math

#endif // TR_MATH_SSE2_H
