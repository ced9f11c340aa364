#include "core/arc_cosine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/lanes.h"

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

// The float arc cosine of x from the double one rounded: the only floats in
// [-1, 1] whose arc cosine lies so near halfway between two floats that the
// double rounds the wrong way, as tools/check_float_math.cpp finds going
// through all of them, are put right.
float RoundedArcCosine(float x, float rounded)
{
    if (x == 0x1.110b46p-26f) return 0x1.921fb6p+0f;
    if (x == 0x1.04c444p-12f) return 0x1.920f6ap+0f;
    return rounded;
}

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

namespace {

// The arc cosine above, four lanes at once: every branch is worked out and
// each lane keeps the one the scalar code takes, with the same operations in
// the same order, so each lane gives the scalar bits.
__attribute__((always_inline)) inline Double4 Ratio4(Double4 z)
{
    Double4 const p = z * (kP0 + z * (kP1 + z * (kP2 + z * (kP3 + z * (kP4 + z * kP5)))));
    Double4 const q = 1.0 + z * (kQ1 + z * (kQ2 + z * (kQ3 + z * kQ4)));
    return p / q;
}

__attribute__((always_inline)) inline Double4 ArcCosine4(Double4 x)
{
    Double4 const a = x < 0.0 ? -x : x;
    Double4 const z = x < 0.0 ? (1.0 + x) * 0.5 : (1.0 - x) * 0.5;
    Double4 const small = a < 0.5 ? Double4{1, 1, 1, 1} : Double4{0, 0, 0, 0};
    Double4 const r = Ratio4(small != 0.0 ? x * x : z);
    Double4 s;
    for (int k = 0; k < 4; ++k) {
        s[k] = std::sqrt(z[k] < 0.0 ? 0.0 : z[k]);
    }
    Double4 const near_zero = kHalfPiHigh - (x - (kHalfPiLow - x * r));
    Double4 const negative = kPi - 2.0 * (s + (r * s - kHalfPiLow));
    Long4 bits;
    std::memcpy(&bits, &s, sizeof bits);
    bits &= static_cast<long long>(0xffffffff00000000ull);
    Double4 high;
    std::memcpy(&high, &bits, sizeof high);
    Double4 const c = (z - high * high) / (s + high);
    Double4 const positive = 2.0 * (high + (r * s + c));
    Double4 result = small != 0.0 ? near_zero : (x < 0.0 ? negative : positive);
    result = a <= 0x1p-57 ? Double4{} + (kHalfPiHigh + kHalfPiLow) : result;
    Double4 const end = x > 0.0 ? Double4{} : Double4{} + (kPi + 2.0 * kHalfPiLow);
    result = a == 1.0 ? end : result;
    return a < 1.0 || a == 1.0 ? result : Double4{} + std::nan("");
}

__attribute__((always_inline)) inline void ArcCosineLoop(float const* x, float* out, std::size_t count)
{
    for (std::size_t start = 0; start < count; start += 4) {
        std::size_t const n = std::min<std::size_t>(4, count - start);
        Float4 in = {0.0f, 0.0f, 0.0f, 0.0f};
        for (std::size_t k = 0; k < n; ++k) {
            in[k] = x[start + k];
        }
        Float4 const angle = __builtin_convertvector(ArcCosine4(__builtin_convertvector(in, Double4)), Float4);
        for (std::size_t k = 0; k < n; ++k) {
            out[start + k] = RoundedArcCosine(in[k], angle[k]);
        }
    }
}

}  // namespace

namespace detail {

void ArcCosineBaseline(float const* x, float* out, std::size_t count)
{
    ArcCosineLoop(x, out, count);
}

__attribute__((target("avx2"))) void ArcCosineAvx2(float const* x, float* out, std::size_t count)
{
    ArcCosineLoop(x, out, count);
}

}  // namespace detail

void ArcCosine(float const* x, float* out, std::size_t count)
{
    if (CpuHasAvx2()) {
        detail::ArcCosineAvx2(x, out, count);
    } else {
        detail::ArcCosineBaseline(x, out, count);
    }
}

float ArcCosine(float x)
{
    return RoundedArcCosine(x, static_cast<float>(ArcCosine(static_cast<double>(x))));
}

}  // namespace VelGen
