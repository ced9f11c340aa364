#include "core/arc_cosine.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace VelGen {

namespace {

// The classic rational approximation of asin on [0, 0.5] (Remez, error
// below 2^-58; the coefficients are those of Sun's freely distributable
// fdlibm), with pi/2 split in two for the reductions below.
constexpr double kPi = 3.14159265358979311600e+00;
constexpr double kHalfPiHigh = 1.57079632679489655800e+00;
constexpr double kHalfPiLow = 6.12323399573676603587e-17;
constexpr double kP0 = 1.66666666666666657415e-01;
constexpr double kP1 = -3.25565818622400915405e-01;
constexpr double kP2 = 2.01212532134862925881e-01;
constexpr double kP3 = -4.00555345006794114027e-02;
constexpr double kP4 = 7.91534994289814532176e-04;
constexpr double kP5 = 3.47933107596021167570e-05;
constexpr double kQ1 = -2.40339491173441421878e+00;
constexpr double kQ2 = 2.02094576023350569471e+00;
constexpr double kQ3 = -6.88283971605453293030e-01;
constexpr double kQ4 = 7.70381505559019352791e-02;

double Ratio(double z)
{
    double const p = z * (kP0 + z * (kP1 + z * (kP2 + z * (kP3 + z * (kP4 + z * kP5)))));
    double const q = 1.0 + z * (kQ1 + z * (kQ2 + z * (kQ3 + z * kQ4)));
    return p / q;
}

}  // namespace

double ArcCosine(double x)
{
    double const a = std::fabs(x);
    if (!(a < 1.0)) {
        if (a == 1.0) return x > 0 ? 0.0 : kPi + 2.0 * kHalfPiLow;
        return std::nan("");  // beyond [-1, 1], or NaN
    }
    if (a < 0.5) {
        if (a <= 0x1p-57) return kHalfPiHigh + kHalfPiLow;
        double const r = Ratio(x * x);
        return kHalfPiHigh - (x - (kHalfPiLow - x * r));
    }
    if (x < 0) {
        double const z = (1.0 + x) * 0.5;
        double const s = std::sqrt(z);
        double const w = Ratio(z) * s - kHalfPiLow;
        return kPi - 2.0 * (s + w);
    }
    double const z = (1.0 - x) * 0.5;
    double const s = std::sqrt(z);
    // s cut to its high 32 bits, and what that cut leaves of sqrt(z).
    uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    bits &= 0xffffffff00000000ull;
    double high;
    std::memcpy(&high, &bits, sizeof high);
    double const c = (z - high * high) / (s + high);
    double const w = Ratio(z) * s + c;
    return 2.0 * (high + w);
}

float ArcCosine(float x)
{
    // The only floats in [-1, 1] whose arc cosine lies so near halfway
    // between two floats that the double above rounds the wrong way, as
    // tools/check_float_math.cpp finds going through all of them.
    if (x == 0x1.110b46p-26f) return 0x1.921fb6p+0f;
    if (x == 0x1.04c444p-12f) return 0x1.920f6ap+0f;
    return static_cast<float>(ArcCosine(static_cast<double>(x)));
}

}  // namespace VelGen
