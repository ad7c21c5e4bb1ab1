/* Vector math over acquisition buffers: element-wise array operations,
 * array-scalar operations, a division with a defined result for zero
 * denominators, two copy routines and two fast scalar approximations.
 *
 * Counts are element counts (byte counts for the copy routines). The
 * destination may be one of the sources; other overlaps are not allowed.
 * Results equal those of a plain loop, except that the float divisions may
 * differ in the last bit where the vector body uses a refined reciprocal, and
 * divide_arrays_neon_Ex maps zero denominators to +-R. On the board's NEON
 * unit, float vector lanes flush subnormal values to zero; this includes the
 * reciprocal of a denominator above 2^126, so such quotients come out as 0. */
#ifndef TR_MATH_H
#define TR_MATH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* dst[i] = a[i] op b[i] */
void add_arrays_float_neon(float* dst, const float* a, const float* b, unsigned int count);
void subtract_arrays_float_neon(float* dst, const float* a, const float* b, unsigned int count);
void multiply_arrays_float_neon(float* dst, const float* a, const float* b, unsigned int count);
void divide_arrays_float_neon(float* dst, const float* a, const float* b, unsigned int count);

/* dst[i] = a[i] / b[i]; where b[i] == 0: R if a[i] > 0, otherwise -R. */
void divide_arrays_neon_Ex(float* dst, const float* a, const float* b, unsigned int count, float R);

/* Integer operations wrap around (low 32 or 16 bits of the result). */
void add_arrays_int_neon(int32_t* dst, const int32_t* a, const int32_t* b, unsigned int count);
void subtract_arrays_int_neon(int32_t* dst, const int32_t* a, const int32_t* b, unsigned int count);
void multiply_arrays_int_neon(int32_t* dst, const int32_t* a, const int32_t* b, unsigned int count);

void add_arrays_int16_neon(int16_t* dst, const int16_t* a, const int16_t* b, unsigned int count);
void subtract_arrays_int16_neon(int16_t* dst, const int16_t* a, const int16_t* b, unsigned int count);
void multiply_arrays_int16_neon(int16_t* dst, const int16_t* a, const int16_t* b, unsigned int count);

void add_arrays_double_neon(double* dst, const double* a, const double* b, unsigned int count);
void subtract_arrays_double_neon(double* dst, const double* a, const double* b, unsigned int count);
void multiply_arrays_double_neon(double* dst, const double* a, const double* b, unsigned int count);
void divide_arrays_double_neon(double* dst, const double* a, const double* b, unsigned int count);

/* dst[i] = src[i] op s */
void add_scalar_to_array_float_neon(float* dst, const float* src, unsigned int count, float s);
void subtract_scalar_from_array_float_neon(float* dst, const float* src, unsigned int count, float s);
void multiply_array_by_scalar_float_neon(float* dst, const float* src, unsigned int count, float s);
void divide_array_by_scalar_float_neon(float* dst, const float* src, unsigned int count, float s);

void add_scalar_to_array_double_neon(double* dst, const double* src, unsigned int count, double s);
void subtract_scalar_from_array_double_neon(double* dst, const double* src, unsigned int count, double s);
void multiply_array_by_scalar_double_neon(double* dst, const double* src, unsigned int count, double s);
void divide_array_by_scalar_double_neon(double* dst, const double* src, unsigned int count, double s);

/* Copies n bytes like memcpy (the buffers must not overlap). */
void memcpy_neon(void* dst, const void* src, unsigned int n);

/* When n is a multiple of 64: dst[i] = src[2i + 1] for i < n, the upper byte
 * of each of n little-endian 16-bit values (2n source bytes are read).
 * Otherwise copies n bytes unchanged, like memcpy. */
void memcpy_stride_8bit_neon(void* dst, const void* src, unsigned int n);

/* Polynomial approximation of log10(x) for positive normal x; other
 * arguments give meaningless results. */
float log10f_neon(float x);

/* Approximate square root, within a few units in the last place:
 * 0 for 0, NaN for negative x. */
float sqrtf_neon(float x);

#ifdef __cplusplus
}
#endif

#endif /* TR_MATH_H */
