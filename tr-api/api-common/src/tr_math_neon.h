// NEON vectors for the board. ARMv7 NEON has no double lanes, so doubles keep
// the one-lane Vec of tr_math_plain.h (unrolled VFP code).
#ifndef TR_MATH_NEON_H
#define TR_MATH_NEON_H

#include <arm_neon.h>

#include "tr_math_plain.h"

namespace tr_math {

template <>
struct Vec<float> {
    using type = float32x4_t;
    static constexpr unsigned lanes = 4;
    static constexpr bool reciprocal_division = true;

    static TR_MATH_INLINE type load(const float* p) { return vld1q_f32(p); }
    static TR_MATH_INLINE void store(float* p, type v) { vst1q_f32(p, v); }
    static TR_MATH_INLINE type dup(float s) { return vdupq_n_f32(s); }

    // Estimate plus two Newton-Raphson steps. vrecps returns 2 for 0 x inf,
    // so zero denominators keep their infinite reciprocal.
    static TR_MATH_INLINE type reciprocal(type b)
    {
        type r = vrecpeq_f32(b);
        r = vmulq_f32(r, vrecpsq_f32(b, r));
        return vmulq_f32(r, vrecpsq_f32(b, r));
    }

    static TR_MATH_INLINE type apply(Add, type a, type b) { return vaddq_f32(a, b); }
    static TR_MATH_INLINE type apply(Sub, type a, type b) { return vsubq_f32(a, b); }
    static TR_MATH_INLINE type apply(Mul, type a, type b) { return vmulq_f32(a, b); }
    static TR_MATH_INLINE type apply(Div, type a, type b) { return vmulq_f32(a, reciprocal(b)); }
    static TR_MATH_INLINE type apply(const DivEx& op, type a, type b)
    {
        const type q = vmulq_f32(a, reciprocal(b));
        const type zero = vdupq_n_f32(0.0f);
        const type r = vdupq_n_f32(op.r);
        // The numerator's sign picks +-R, as in the scalar rule, so that a
        // -0 denominator does not flip it.
        const type signed_r = vbslq_f32(vcgtq_f32(a, zero), r, vnegq_f32(r));
        return vbslq_f32(vceqq_f32(b, zero), signed_r, q);
    }
};

template <>
struct Vec<int32_t> {
    using type = int32x4_t;
    static constexpr unsigned lanes = 4;
    static constexpr bool reciprocal_division = false;

    static TR_MATH_INLINE type load(const int32_t* p) { return vld1q_s32(p); }
    static TR_MATH_INLINE void store(int32_t* p, type v) { vst1q_s32(p, v); }
    static TR_MATH_INLINE type dup(int32_t s) { return vdupq_n_s32(s); }

    static TR_MATH_INLINE type apply(Add, type a, type b) { return vaddq_s32(a, b); }
    static TR_MATH_INLINE type apply(Sub, type a, type b) { return vsubq_s32(a, b); }
    static TR_MATH_INLINE type apply(Mul, type a, type b) { return vmulq_s32(a, b); }
};

template <>
struct Vec<int16_t> {
    using type = int16x8_t;
    static constexpr unsigned lanes = 8;
    static constexpr bool reciprocal_division = false;

    static TR_MATH_INLINE type load(const int16_t* p) { return vld1q_s16(p); }
    static TR_MATH_INLINE void store(int16_t* p, type v) { vst1q_s16(p, v); }
    static TR_MATH_INLINE type dup(int16_t s) { return vdupq_n_s16(s); }

    static TR_MATH_INLINE type apply(Add, type a, type b) { return vaddq_s16(a, b); }
    static TR_MATH_INLINE type apply(Sub, type a, type b) { return vsubq_s16(a, b); }
    static TR_MATH_INLINE type apply(Mul, type a, type b) { return vmulq_s16(a, b); }
};

struct Bytes64 {
    static TR_MATH_INLINE void copy(uint8_t* dst, const uint8_t* src)
    {
        const uint8x16_t v0 = vld1q_u8(src);
        const uint8x16_t v1 = vld1q_u8(src + 16);
        const uint8x16_t v2 = vld1q_u8(src + 32);
        const uint8x16_t v3 = vld1q_u8(src + 48);
        vst1q_u8(dst, v0);
        vst1q_u8(dst + 16, v1);
        vst1q_u8(dst + 32, v2);
        vst1q_u8(dst + 48, v3);
    }
    // vld2 splits even and odd bytes; the odd ones are the upper bytes.
    static TR_MATH_INLINE void upper_bytes(uint8_t* dst, const uint8_t* src)
    {
        const uint8x16x2_t p0 = vld2q_u8(src);
        const uint8x16x2_t p1 = vld2q_u8(src + 32);
        const uint8x16x2_t p2 = vld2q_u8(src + 64);
        const uint8x16x2_t p3 = vld2q_u8(src + 96);
        vst1q_u8(dst, p0.val[1]);
        vst1q_u8(dst + 16, p1.val[1]);
        vst1q_u8(dst + 32, p2.val[1]);
        vst1q_u8(dst + 48, p3.val[1]);
    }
};

// Reciprocal square root estimate refined twice, then its reciprocal refined
// twice; for normal finite x > 0. x * y^2 is formed as (x * y) * y: y^2 alone
// would underflow (and be flushed to zero) for x above 2^126.
inline float sqrt_approx(float x)
{
    const float32x2_t vx = vdup_n_f32(x);
    float32x2_t y = vrsqrte_f32(vx);
    y = vmul_f32(y, vrsqrts_f32(vmul_f32(vx, y), y));
    y = vmul_f32(y, vrsqrts_f32(vmul_f32(vx, y), y));
    float32x2_t z = vrecpe_f32(y);
    z = vmul_f32(z, vrecps_f32(y, z));
    z = vmul_f32(z, vrecps_f32(y, z));
    return vget_lane_f32(z, 0);
}

} // namespace tr_math

#endif // TR_MATH_NEON_H
