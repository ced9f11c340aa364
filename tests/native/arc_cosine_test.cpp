/*
 * Tests ArcCosine for double, for float and over arrays. The double form is held to exact values
 * at special points and to one ulp of the C library elsewhere, while the float form must be
 * correctly rounded. The array builds must then agree with the single-value float form bit for
 * bit. Random inputs come from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/arc_cosine.h"
#include "core/lanes.h"
#include "correctly_rounded.h"

using VelGen::ArcCosine;

namespace {

// Distance in units of the spacing of doubles just above |b|; for b = 1 that is 2^-52. At b = 0
// the spacing is the smallest subnormal, so two zeros give 0 instead of dividing by zero.
double UlpsApart(double a, double b)
{
    return std::fabs(a - b) / (std::nextafter(std::fabs(b), INFINITY) - std::fabs(b));
}

}  // namespace

TEST(ArcCosine, EndsAndMiddleAreTheNearestDoubles)
{
    EXPECT_EQ(ArcCosine(1.0), 0.0);
    EXPECT_EQ(ArcCosine(-1.0), M_PI);
    EXPECT_EQ(ArcCosine(0.0), M_PI / 2);
    EXPECT_EQ(ArcCosine(-0.0), M_PI / 2);
    EXPECT_EQ(ArcCosine(0.5), 1.0471975511965979);  // pi / 3 rounded
}

TEST(ArcCosine, OutsideItsDomainIsNaN)
{
    // The first value is the double right after 1, so the domain must end exactly at 1.
    for (double x : {1.0000000000000002, -1.5, double{INFINITY}, -double{INFINITY}, double{NAN}}) {
        EXPECT_TRUE(std::isnan(ArcCosine(x))) << x;
    }
}

TEST(ArcCosine, StaysWithinAnUlpOfTheCLibraryEverywhere)
{
    // Uniform values, values crowding towards +-1 (where the angle is made
    // from a square root) and tiny ones near the 0.5 and 2^-57 branch points.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    double worst = 0.0;
    for (int i = 0; i < 2000000; ++i) {
        double x = unit(random);
        // Ranges over 0 to 59, so case 3 reaches below 2^-57. In case 1, |x| = 0.5 with a shrink
        // of 10 gives 1 - 2^-11. Remainder 0 keeps the uniform value.
        int const shrink = static_cast<int>(random() % 60);
        switch (i % 4) {
        case 1:
            x = 1.0 - std::ldexp(std::fabs(x), -shrink);
            break;
        case 2:
            x = -1.0 + std::ldexp(std::fabs(x), -shrink);
            break;
        case 3:
            x = std::ldexp(x, -shrink);
            break;
        default:
            break;
        }
        worst = std::max(worst, UlpsApart(ArcCosine(x), std::acos(x)));
    }
    // Random draws would hardly ever land exactly on a branch point, so these and the neighbours
    // of +-0.5 towards zero are tried by hand.
    for (double x : {0.5, -0.5, std::nextafter(0.5, 0.0), std::nextafter(-0.5, 0.0), 0x1p-57, -0x1p-57}) {
        worst = std::max(worst, UlpsApart(ArcCosine(x), std::acos(x)));
    }
    EXPECT_LE(worst, 1.0);
}

TEST(ArcCosine, InSinglePrecisionItIsCorrectlyRounded)
{
    // Every 997th float of [-1, 1] by bit pattern (tools/check_float_math.cpp
    // goes through all of them), and the ends.
    int wrong = 0, undecided = 0;
    uint32_t const one = 0x3f800000u;
    // Steps by 997 until within 997 of the pattern of 1.0, then by 1, so the loop lands on 1.0
    // itself instead of jumping over it.
    for (uint32_t u = 0; u <= one; u += (u < one - 997 ? 997 : 1)) {
        float x;
        std::memcpy(&x, &u, sizeof x);
        for (float v : {x, -x}) {
            auto const want = CorrectlyRounded(std::acos(static_cast<long double>(v)));
            // An empty result means the long double value could not settle the rounding. Such
            // inputs are counted apart and must not occur, or the test would pass without having
            // judged them.
            if (!want) {
                ++undecided;
            } else if (ArcCosine(v) != *want && ++wrong <= 5) {
                // Every mismatch is counted, but only the first five are printed.
                ADD_FAILURE() << std::hexfloat << "acos(" << v << ") = " << ArcCosine(v) << ", correctly rounded "
                              << *want;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(undecided, 0);
    EXPECT_TRUE(std::isnan(ArcCosine(std::nextafter(1.0f, 2.0f))));
}

TEST(ArcCosine, EveryBuildAndBatchSizeGivesTheSameBits)
{
    // Every branch: near zero, each side of +-0.5, the ends, beyond them, the
    // hard cases and a spread of bit patterns.
    std::vector<float> x = {
        0.0f, -0.0f, 0x1p-60f,   -0x1p-60f,   0.5f, -0.5f,           0.49999997f,     -0.49999997f,
        1.0f, -1.0f, 1.0000001f, -1.0000001f, NAN,  float{INFINITY}, 0x1.110b46p-26f, 0x1.04c444p-12f};
    std::mt19937 random(9);
    for (int i = 0; i < 5000; ++i) {
        // The remainder covers the patterns of 0.0 to 1.0 inclusive; odd rounds negate the value
        // to reach the other half of the domain.
        uint32_t const u = random() % 0x3f800001u;
        float v;
        std::memcpy(&v, &u, sizeof v);
        x.push_back(i % 2 ? -v : v);
    }
    std::vector<float> batch(x.size()), baseline(x.size()), wide(x.size());
    VelGen::ArcCosine(x.data(), batch.data(), x.size());
    VelGen::detail::ArcCosineBaseline(x.data(), baseline.data(), x.size());
    if (VelGen::CpuHasAvx2()) {
        VelGen::detail::ArcCosineAvx2(x.data(), wide.data(), x.size());
    } else {
        // Without AVX2 its instructions cannot run, so the baseline stands in and the comparison
        // below still has a full array.
        wide = baseline;
    }
    for (std::size_t k = 0; k < x.size(); ++k) {
        float const one = ArcCosine(x[k]);
        for (float other : {batch[k], baseline[k], wide[k]}) {
            // NaNs need only both be NaN, as their bits may differ. Other results are compared as
            // bits, which also tells -0 from +0.
            if (std::isnan(one)) {
                ASSERT_TRUE(std::isnan(other)) << std::hexfloat << x[k];
            } else {
                ASSERT_EQ(FloatBits(one), FloatBits(other)) << std::hexfloat << x[k];
            }
        }
    }
}
