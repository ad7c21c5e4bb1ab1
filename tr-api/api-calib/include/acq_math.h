/* Evaluation of captured float waveforms during calibration. Pure
 * functions; buffers belong to the caller. Integer statistics scale
 * samples by 10000 into unsigned 64-bit integers (sums wrap).
 */
#ifndef TR_CALIB_ACQ_MATH_H
#define TR_CALIB_ACQ_MATH_H

#include <cstdint>
#include <vector>

namespace tr_calib {

/* 5-tap smoothing into a new array (release with delete[]); the first two
 * and last two samples are copied. A negative count throws
 * std::bad_array_new_length. */
float* filterBuffer(float* src, int count);
/* Last index i <= count whose smoothed step to i - 1 is at most 0.002;
 * -1 for none, and without reading for count <= 0 or count >= bufCount. */
int findLastMax(float* buf, int bufCount, int count);
/* Root mean square of the positive samples scaled by 10000; 0 without any. */
unsigned long long findRSM(float* buf, int count);
/* Sum of |v - ref| over the positive samples scaled by 10000. */
unsigned long long findDT(float* buf, int count, unsigned long long ref);
/* Score of how well buf[first..last] follows a step to level (smaller is
 * better); mean gets the mean deviation of the flat samples. -1 (and mean
 * -1) for arguments out of range. */
double calculate(float* buf, int count, float level, int first, int last, double& mean);
/* Indices i where the sign changes between i and i + 1 (0 is no sign). */
std::vector<int> calcCountCrossZero(float* buf, int count);

} // namespace tr_calib

#endif
