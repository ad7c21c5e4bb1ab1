// Compiled with -ffp-contract=off: the sums below are specified term by term
// in single precision, and a fused multiply-add would change their results.
// Deliberately plain loops rather than the vector math of libtr-common, whose
// NEON path flushes subnormals.
#include "acq_math.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace tr_calib {

namespace {

// x * 10000 truncated; saturated where the conversion would be undefined.
uint64_t scaled(float x)
{
    const double v = static_cast<double>(x) * 10000.0;
    // Written as a negation so that NaN saturates too. Negative values are not caught here, so
    // callers pass only samples above 0.
    if (!(v < 18446744073709551616.0))
        return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

} // namespace

// Five-point smoothing whose weights add up to 1, so a constant signal keeps its level. The two
// samples at each end are copied unfiltered, and below five samples the result is a plain copy.
// The caller owns the array and must release it with delete[].
float* filterBuffer(float* src, int count)
{
    float* result = new float[count];
    if (count > 0)
        std::memcpy(result, src, sizeof(float) * static_cast<std::size_t>(count));
    for (int i = 2; i <= count - 3; ++i) {
        float sum = 0.125f * src[i - 2];
        sum += 0.25f * src[i - 1];
        sum += 0.25f * src[i];
        sum += 0.25f * src[i + 1];
        sum += 0.125f * src[i + 2];
        result[i] = sum;
    }
    return result;
}

// Walks back from count over a smoothed copy and returns the upper index of the first neighbouring
// pair at most 0.002 apart, or -1 if there is none.
int findLastMax(float* buf, int bufCount, int count)
{
    // f[count] is read: count must lie inside the buffer.
    if (count <= 0 || count >= bufCount)
        return -1;
    const std::unique_ptr<float[]> f(filterBuffer(buf, bufCount));
    for (int i = count; i >= 1; --i) {
        if (std::fabs(f[i - 1] - f[i]) <= 0.002)
            return i;
    }
    return -1;
}

// Root mean square of the positive samples, in units of 1/10000. For 0.5 and 0.1 the scaled values
// are 5000 and 1000, the mean square is 13000000 and the result 3605.
unsigned long long findRSM(float* buf, int count)
{
    uint64_t sum = 0;
    uint64_t n = 0;
    for (int i = 0; i < count; ++i) {
        if (buf[i] > 0) {
            const uint64_t v = scaled(buf[i]);
            sum += v * v;
            ++n;
        }
    }
    if (n == 0)
        return 0;
    return static_cast<unsigned long long>(std::sqrt(static_cast<double>(sum / n)));
}

unsigned long long findDT(float* buf, int count, unsigned long long ref)
{
    uint64_t sum = 0;
    for (int i = 0; i < count; ++i) {
        if (buf[i] > 0) {
            const uint64_t v = scaled(buf[i]);
            // Both operands are unsigned, so the smaller is subtracted from the larger to avoid
            // wrapping. ref must use the scale of findRSM.
            sum += v > ref ? v - ref : ref - v;
        }
    }
    return sum;
}

double calculate(float* buf, int count, float level, int first, int last, double& mean)
{
    // last itself must be a valid index because the loop reads buf[i + 1]. The negated form also
    // refuses a NaN level.
    if (!(count > 0 && first >= 0 && last < count && first < last && std::fabs(level) >= 1e-6)) {
        mean = -1;
        return -1;
    }
    const float quarter = 1.5708f;
    double score = 0;
    float w = 10;
    int flat = 0;
    double deviation = 0;
    for (int i = first; i < last; ++i) {
        const float f = buf[i];
        const float g = std::fabs(f - buf[i + 1]);
        const float h = g / level;
        if (h > 1) {
            // Steps larger than level all cost the same, about 2.
            score += 2.0f * (1.0f - std::cos(quarter));
        } else if (h < 0.2022) {
            score += w * std::fabs(f / level - 1.0f);
            // The weight falls from 10 to 1 over 18 flat steps, so early distance from level costs
            // most.
            if (w > 1)
                w -= 0.5f;
            else
                w = 1;
        } else {
            score += 2.0f * (1.0f - std::cos(h * quarter));
        }
        if (g < 0.05 * level) {
            ++flat;
            deviation += std::fabs(f - level);
        }
    }
    mean = flat > 0 ? deviation / flat : std::fabs(level);
    return score;
}

std::vector<int> calcCountCrossZero(float* buf, int count)
{
    std::vector<int> result;
    for (int i = 0; i + 1 < count; ++i) {
        // A sample of exactly 0 belongs to no crossing: -1, 0, 1 yields nothing, while -1, 1
        // yields index 0.
        if ((buf[i] < 0 && buf[i + 1] > 0) || (buf[i] > 0 && buf[i + 1] < 0))
            result.push_back(i);
    }
    return result;
}

} // namespace tr_calib
