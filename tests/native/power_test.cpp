/*
 * Compares Power with a long double reference on random inputs, then with fixed answers for zeros,
 * infinities, NaNs and results at the ends of the float range. Results are compared as bit
 * patterns, except NaNs, which need only be NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "core/power.h"
#include "correctly_rounded.h"

using VelGen::Power;

TEST(Power, SpecularAndColourPowersAreCorrectlyRounded)
{
    // Bases in [0, 1] with the exponents of specular highlights, and the sRGB
    // exponents on every scale of base; tools/check_float_math.cpp goes
    // through every sRGB input.
    std::mt19937 random(3);
    int wrong = 0, undecided = 0, checked = 0;
    float const exponents[] = {1.0f, 2.0f, 3.0f, 12.5f, 96.078431f, 511.0f, static_cast<float>(1.0 / 2.4), 2.4f};
    for (float e : exponents) {
        for (int i = 0; i < 40000; ++i) {
            // Drawing bit patterns spreads the bases over all magnitudes, not evenly by value. The
            // remainder by 0x3f800001 is at most 0x3f800000, which is 1.0f; exponents below 3 get
            // bases up to just under 2^127.
            uint32_t const u = random() % (e < 3.0f ? 0x7f000000u : 0x3f800001u);
            float x;
            std::memcpy(&x, &u, sizeof x);
            auto const want = CorrectlyRounded(std::pow(static_cast<long double>(x), static_cast<long double>(e)));
            ++checked;
            if (!want) {
                ++undecided;
            } else if (FloatBits(Power(x, e)) != FloatBits(*want) && ++wrong <= 5) {
                ADD_FAILURE() << std::hexfloat << "pow(" << x << ", " << e << ") = " << Power(x, e)
                              << ", correctly rounded " << *want;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    // Undecided inputs are skipped, so they must stay rare: fewer than 32 of the 320000.
    EXPECT_LT(undecided, checked / 10000);
}

TEST(Power, EdgesAreTheCFunctions)
{
    float const inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x, y, want;
    };
    Case const cases[] = {
        {0.0f, 2.0f, 0.0f},
        {0.0f, -1.0f, inf},
        {inf, 0.5f, inf},
        {inf, -2.0f, 0.0f},
        {1.0f, 1e30f, 1.0f},
        {1.0f, NAN, 1.0f},
        {NAN, 0.0f, 1.0f},
        {0.5f, 0.0f, 1.0f},
        {0.5f, inf, 0.0f},
        {2.0f, inf, inf},
        {0.5f, -inf, inf},
        {2.0f, 200.0f, inf},
        {0.5f, 200.0f, 0.0f},
        {0.5f, 149.0f, 0x1p-149f},
        {0.5f, 151.0f, 0.0f},
        {0.25f, 0.5f, 0.5f},
        {0x1p-149f, 0.5f, 0x1.6a09e6p-75f},
        {3.0f, 2.0f, 9.0f},
        {0x1p-100f, -1.25f, 0x1p125f},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(FloatBits(Power(c.x, c.y)), FloatBits(c.want)) << c.x << " " << c.y;
    }
    // A negative base gives NaN even with a whole exponent, where C's pow(-1, 2) is 1.
    for (float x : {-1.0f, -0.5f, NAN}) {
        EXPECT_TRUE(std::isnan(Power(x, 2.0f))) << x;
    }
    EXPECT_TRUE(std::isnan(Power(0.5f, NAN)));
}
