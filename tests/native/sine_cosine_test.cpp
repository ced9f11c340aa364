/*
 * Compares the float results of SineCosine bit for bit with references computed in long double and
 * rounded once. A small counter takes one angle at a time and keeps misses apart from angles whose
 * reference cannot be rounded with certainty; the accuracy tests feed it and then assert on both
 * totals. The remaining tests cover signed zeros, the limits of the input range, and agreement
 * between the single call and the batch builds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/arc_cosine.h"
#include "core/lanes.h"
#include "core/sine_cosine.h"
#include "correctly_rounded.h"

using VelGen::SineCosine;

namespace {

// Counts inputs whose sine or cosine is not the correctly rounded float.
struct Wrong {
    int count = 0;
    // Angles whose sine or cosine reference lies too near a rounding boundary. They never reach
    // count, so a test has to assert on both numbers.
    int undecided = 0;

    void Check(float x)
    {
        auto const s = CorrectlyRounded(std::sin(static_cast<long double>(x)));
        auto const c = CorrectlyRounded(std::cos(static_cast<long double>(x)));
        if (!s || !c) {
            ++undecided;
            return;
        }
        auto const got = SineCosine(x);
        if (FloatBits(got.sine) != FloatBits(*s) || FloatBits(got.cosine) != FloatBits(*c)) {
            // ADD_FAILURE does not stop the test, so only the first five misses are printed while
            // count goes on.
            if (++count <= 5) {
                ADD_FAILURE() << std::hexfloat << "sincos(" << x << ") = " << got.sine << ", " << got.cosine
                              << "; correctly rounded " << *s << ", " << *c;
            }
        }
    }
};

}  // namespace

TEST(SineCosine, EveryFewThousandthAngleTheSamplerMakesIsCorrectlyRounded)
{
    // The whole sets (2^27 azimuths, 2^26 elevations) are checked by
    // tools/check_float_math.cpp; a prime stride samples all their parts.
    Wrong wrong;
    for (uint64_t k = 0; k < (uint64_t{8} << 24); k += 1021) {
        // The low 24 bits of k give a fraction in [0, 1) and the bits above pick one of eight
        // sectors: k = 3 << 24 gives u1 = 0 and 3/8 of a turn.
        float const u1 = static_cast<float>(k & 0xffffff) * 5.9604645e-08f;
        wrong.Check((u1 + static_cast<float>(k >> 24)) * 0.125f * 6.2831855f);
    }
    for (uint64_t k = 0; k < (uint64_t{4} << 24); k += 509) {
        float const u2 = static_cast<float>(k & 0xffffff) * 5.9604645e-08f;
        wrong.Check(VelGen::ArcCosine(1.0f - (u2 + static_cast<float>(k >> 24)) * 0.25f));
    }
    EXPECT_EQ(wrong.count, 0);
    EXPECT_EQ(wrong.undecided, 0);
}

TEST(SineCosine, AnglesAcrossTheWholeRangeAreCorrectlyRounded)
{
    // Random bit patterns up to 2^19, where the reduction by pi/2 works hardest,
    // and the floats nearest multiples of pi/2, where it cancels most.
    std::mt19937 random(11);
    Wrong wrong;
    for (int i = 0; i < 300000; ++i) {
        uint32_t const u = random() % 0x49000000u;  // below 2^19
        float x;
        std::memcpy(&x, &u, sizeof x);
        wrong.Check(i % 2 ? -x : x);
    }
    for (int n = -4000; n <= 4000; ++n) {
        float const near = static_cast<float>(n * 1.5707963267948966);
        // At n = 0 these are zero and the smallest subnormal on either side.
        for (float x : {std::nextafter(near, -INFINITY), near, std::nextafter(near, INFINITY)}) {
            wrong.Check(x);
        }
    }
    EXPECT_EQ(wrong.count, 0);
    EXPECT_LE(wrong.undecided, 2);
}

TEST(SineCosine, ZerosKeepTheirSignAndTheEdgesOfTheRangeAreNaN)
{
    // Compared as bits because == treats -0.0f and 0.0f as equal.
    EXPECT_EQ(FloatBits(SineCosine(-0.0f).sine), FloatBits(-0.0f));
    EXPECT_EQ(FloatBits(SineCosine(0.0f).sine), FloatBits(0.0f));
    EXPECT_EQ(SineCosine(-0.0f).cosine, 1.0f);
    float const last = std::nextafter(0x1p19f, 0.0f);
    EXPECT_FALSE(std::isnan(SineCosine(last).sine));
    EXPECT_FALSE(std::isnan(SineCosine(-last).cosine));
    for (float x : {0x1p19f, -0x1p19f, float{INFINITY}, float{-INFINITY}, float{NAN}}) {
        EXPECT_TRUE(std::isnan(SineCosine(x).sine)) << x;
        EXPECT_TRUE(std::isnan(SineCosine(x).cosine)) << x;
    }
}

TEST(SineCosine, EveryBuildAndBatchSizeGivesTheSameBits)
{
    // Vector lanes, the tail of a batch and the single call must not change a
    // bit, nor must the CPU the build runs on.
    std::mt19937 random(5);
    // 1027 is 3 more than a multiple of 8, so lanes of four or eight both leave a tail.
    std::vector<float> x(1027);
    for (float& v : x) {
        uint32_t const u = random() % 0x49000000u;
        std::memcpy(&v, &u, sizeof v);
    }
    x[3] = -0.0f;
    x[500] = NAN;
    x[700] = 0x1p19f;
    std::vector<VelGen::SineAndCosine> batch(x.size()), baseline(x.size()), wide(x.size());
    VelGen::SineCosine(x.data(), batch.data(), x.size());
    VelGen::detail::SineCosineBaseline(x.data(), baseline.data(), x.size());
    if (VelGen::CpuHasAvx2()) {
        VelGen::detail::SineCosineAvx2(x.data(), wide.data(), x.size());
    } else {
        // Without AVX2 the third comparison below just repeats the baseline one.
        wide = baseline;
    }
    for (std::size_t k = 0; k < x.size(); ++k) {
        auto const one = SineCosine(x[k]);
        for (auto const& other : {batch[k], baseline[k], wide[k]}) {
            ASSERT_EQ(FloatBits(one.sine), FloatBits(other.sine)) << std::hexfloat << x[k];
            ASSERT_EQ(FloatBits(one.cosine), FloatBits(other.cosine)) << std::hexfloat << x[k];
        }
    }
}
