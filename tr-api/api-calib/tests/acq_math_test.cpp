// Known answers of the acquisition math, each showing one way to get it wrong.
#include <acq_math.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

using namespace tr_calib;

namespace {

std::vector<float> filtered(std::vector<float> in)
{
    const std::unique_ptr<float[]> out(filterBuffer(in.data(), static_cast<int>(in.size())));
    return std::vector<float>(out.get(), out.get() + in.size());
}

} // namespace

TEST(FilterBuffer, ReadsItsInputNotItsOutput)
{
    // Filtering in place would smear the impulse forward into index 4.
    const std::vector<float> out = filtered({0, 0, 8, 0, 0, 0, 0});
    EXPECT_EQ(out, (std::vector<float>{0, 0, 2, 2, 1, 0, 0}));
}

TEST(FilterBuffer, SumsInSinglePrecisionInOrder)
{
    const std::vector<float> out = filtered({-7.5f, 0.1f, 0.3f, 0.1f, 0.3f});
    EXPECT_EQ(out[2], -0.77500004f);
    EXPECT_EQ(out[0], -7.5f);
    EXPECT_EQ(out[4], 0.3f);
}

TEST(FilterBuffer, ShortAndConstantBuffersAndCounts)
{
    EXPECT_EQ(filtered({1, 2, 3, 4}), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(filtered(std::vector<float>(9, 0.25f)), std::vector<float>(9, 0.25f));
    delete[] filterBuffer(nullptr, 0);
    EXPECT_THROW(filterBuffer(nullptr, -1), std::bad_array_new_length);
}

TEST(FilterBuffer, KeepsSubnormals)
{
    const float tiny = std::numeric_limits<float>::denorm_min() * 8;
    const std::vector<float> out = filtered(std::vector<float>(5, tiny));
    EXPECT_EQ(out[2], tiny);
}

TEST(FindLastMax, FlatEndAndBounds)
{
    std::vector<float> buf(16, 1.0f);
    const int n = static_cast<int>(buf.size());
    EXPECT_EQ(findLastMax(buf.data(), n, n - 1), n - 1);
    EXPECT_EQ(findLastMax(buf.data(), n, 0), -1);
    // Outside the buffer nothing is read (the sanitizer would see it).
    EXPECT_EQ(findLastMax(buf.data(), n, n), -1);
    EXPECT_EQ(findLastMax(buf.data(), n, n + 100), -1);
    EXPECT_EQ(findLastMax(buf.data(), n, -1), -1);
    // A ramp steeper than 0.002 everywhere has no flat point.
    for (int i = 0; i < n; ++i)
        buf[i] = 0.01f * i;
    EXPECT_EQ(findLastMax(buf.data(), n, n - 1), -1);
}

TEST(FindRSM, KnownAnswers)
{
    float a[] = {0.1f, -0.5f, 0.2f};
    EXPECT_EQ(findRSM(a, 3), 1581u);
    // 0.7f is a little below 0.7: truncation gives 6999.
    float b[] = {0.7f};
    EXPECT_EQ(findRSM(b, 1), 6999u);
    // The square wraps in 64 bits: (5e9)^2 mod 2^64.
    float c[] = {500000.0f};
    EXPECT_EQ(findRSM(c, 1), 2559932797u);
}

TEST(FindRSM, NoPositiveSampleAndHugeSamples)
{
    float none[] = {0.0f, -1.0f, -0.0f, std::nanf("")};
    EXPECT_EQ(findRSM(none, 4), 0u);
    EXPECT_EQ(findRSM(none, 0), 0u);
    EXPECT_EQ(findRSM(none, -3), 0u);
    // Too large for 64 bits: saturated, not an undefined conversion.
    float huge[] = {std::numeric_limits<float>::infinity()};
    EXPECT_EQ(findDT(huge, 1, 0), UINT64_MAX);
    float big[] = {3e38f};
    EXPECT_EQ(findDT(big, 1, 1), UINT64_MAX - 1);
}

TEST(FindDT, DistanceBothWays)
{
    float a[] = {0.1f, -0.5f, 0.2f};
    EXPECT_EQ(findDT(a, 3, 1500), 1000u);
    // ref above every v and below every v: no unsigned wrap.
    EXPECT_EQ(findDT(a, 3, 5000), 4000u + 3000u);
    EXPECT_EQ(findDT(a, 3, 0), 3000u);
    float b[] = {0.7f};
    EXPECT_EQ(findDT(b, 1, 7000), 1u);
}

TEST(CalcCountCrossZero, SignChangesOnly)
{
    float a[] = {1, -1, 0, 2, -3};
    EXPECT_EQ(calcCountCrossZero(a, 5), (std::vector<int>{0, 3}));
    float b[] = {1, -0.0f, -1, 0.0f, 1};
    EXPECT_TRUE(calcCountCrossZero(b, 5).empty());
    for (int count : {1, 0, -1, -100})
        EXPECT_TRUE(calcCountCrossZero(a, count).empty()) << count;
}

TEST(Calculate, RejectsArguments)
{
    float buf[4] = {1, 1, 1, 1};
    struct Case {
        int count;
        float level;
        int first;
        int last;
    };
    const Case cases[] = {
        {4, 1, 2, 2},
        {0, 1, 0, 1},
        {4, 1, -1, 2},
        {4, 1, 0, 4},
        {4, 1, 3, 1},
        {4, 1e-7f, 0, 3},
        {4, std::nanf(""), 0, 3},
    };
    for (const Case& c : cases) {
        double mean = 0;
        EXPECT_EQ(calculate(buf, c.count, c.level, c.first, c.last, mean), -1) << c.first << " " << c.last;
        EXPECT_EQ(mean, -1);
    }
}

TEST(Calculate, ScoresOneSmallStep)
{
    // Level 1: two small steps (weighted branch, w 10 then 9.5), a step of
    // 0.5 (cosine branch), one above the level (h > 1).
    float buf[] = {1.01f, 1.02f, 1.1f, 0.6f, 2.0f};
    double mean = 0;
    const double score = calculate(buf, 5, 1.0f, 0, 4, mean);
    EXPECT_NEAR(score, 10 * 0.01 + 9.5 * 0.02 + 2 * (1 - std::cos(0.7854)) + 2 * (1 - std::cos(1.5708)),
                1e-5);
    // Only the first step is below 5 % of the level.
    EXPECT_EQ(mean, static_cast<double>(std::fabs(1.01f - 1.0f)));
}

TEST(Calculate, UsesTheSinglePrecisionQuarterTurn)
{
    // h > 1 scores as h = 1 with cosf(1.5708f), which is not 0.
    float buf[] = {0, 5};
    double mean = 0;
    const double score = calculate(buf, 2, 1.0f, 0, 1, mean);
    EXPECT_EQ(score, static_cast<double>(2.0f * (1.0f - std::cos(1.5708f))));
    EXPECT_GT(score, 2.0);
    EXPECT_EQ(mean, 1.0);
}

TEST(Calculate, NoFlatSampleGivesTheLevelAndNegativeLevelsScore)
{
    float buf[] = {0, 1, 0, 1};
    double mean = 0;
    calculate(buf, 4, 0.5f, 0, 3, mean);
    EXPECT_EQ(mean, 0.5);
    // A negative level takes the weighted branch every time.
    float flat[] = {-1, -1, -1};
    const double score = calculate(flat, 3, -2.0f, 0, 2, mean);
    EXPECT_DOUBLE_EQ(score, 10 * 0.5 + 9.5 * 0.5);
    EXPECT_EQ(mean, 2.0);
}
