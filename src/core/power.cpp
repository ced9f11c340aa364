#include "core/power.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace VelGen {

namespace {

// ln 2 cut after 32 bits: k * kLn2High is exact for |k| < 2^21.
constexpr double kLn2High = 0x1.62e42feep-1;
constexpr double kLn2Low = 0x1.a39ef35793c76p-33;
constexpr double kInverseLn2 = 0x1.71547652b82fep+0;
constexpr double kSqrtHalf = 0x1.6a09e667f3bcdp-1;
// 1.5 * 2^52: adding it rounds a double below 2^51 to an integer.
constexpr double kRoundShift = 0x1.8p52;

double FromBits(uint64_t u)
{
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

// ln x for a positive finite x: x = m 2^k with m in [sqrt(1/2), sqrt(2)), and
// ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.1716, by its series; the
// first term left out is below 2^-66 of the result.
double NaturalLog(double x)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    int k = static_cast<int>(bits >> 52) - 1023;
    double m = FromBits((bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
    if (m > 2.0 * kSqrtHalf) {
        m = m * 0.5;
        k += 1;
    }
    double const f = m - 1.0;  // exact
    double const s = f / (2.0 + f);
    double const s2 = s * s;
    double const s4 = s2 * s2;
    double const s8 = s4 * s4;
    // 2 / (2i + 1) for i = 1 .. 11, in Estrin's order; the order is part of
    // the results: keep it.
    double const q = ((2.0 / 3.0 + s2 * (2.0 / 5.0)) + s4 * (2.0 / 7.0 + s2 * (2.0 / 9.0))) +
                     s8 * (((2.0 / 11.0 + s2 * (2.0 / 13.0)) + s4 * (2.0 / 15.0 + s2 * (2.0 / 17.0))) +
                           s8 * ((2.0 / 19.0 + s2 * (2.0 / 21.0)) + s4 * (2.0 / 23.0)));
    double const log_m = 2.0 * s + s * (s2 * q);
    double const kd = static_cast<double>(k);
    return kd * kLn2High + (kd * kLn2Low + log_m);
}

// e^t for t in [-104, 89]: t = n ln 2 + r, |r| <= ln 2 / 2, and e^r by its
// Taylor series to r^13 (the first term left out is below 2^-57).
double Exponential(double t)
{
    double const n = (t * kInverseLn2 + kRoundShift) - kRoundShift;
    double const r = (t - n * kLn2High) - n * kLn2Low;  // the first difference is exact
    double const r2 = r * r;
    double const r4 = r2 * r2;
    double const r8 = r4 * r4;
    double const p =
        ((1.0 / 2.0 + r * (1.0 / 6.0)) + r2 * (1.0 / 24.0 + r * (1.0 / 120.0))) +
        r4 * ((1.0 / 720.0 + r * (1.0 / 5040.0)) + r2 * (1.0 / 40320.0 + r * (1.0 / 362880.0))) +
        r8 * ((1.0 / 3628800.0 + r * (1.0 / 39916800.0)) + r2 * (1.0 / 479001600.0 + r * (1.0 / 6227020800.0)));
    double const e_r = 1.0 + (r + r2 * p);
    // 2^n is a normal double for every n this range gives, and the product
    // by it is exact.
    uint64_t const exponent = static_cast<uint64_t>(static_cast<int64_t>(n) + 1023) << 52;
    return e_r * FromBits(exponent);
}

}  // namespace

float Power(float x, float y)
{
    float const inf = std::numeric_limits<float>::infinity();
    if (y == 0.0f || x == 1.0f) {
        return 1.0f;
    }
    if (x != x || y != y || x < 0.0f) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (x == 0.0f) {
        return y > 0.0f ? 0.0f : inf;
    }
    if (x == inf) {
        return y > 0.0f ? inf : 0.0f;
    }
    double const t = static_cast<double>(y) * NaturalLog(static_cast<double>(x));
    if (t > 89.0) {
        return inf;  // beyond the largest float
    }
    if (t < -104.0) {
        return 0.0f;  // below half the smallest float
    }
    return static_cast<float>(Exponential(t));
}

}  // namespace VelGen
