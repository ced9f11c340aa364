#include "core/sine_cosine.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/lanes.h"

namespace VelGen {

namespace {

// pi/2 cut into parts of 33, 33 and 53 bits: n times either of the first two
// is exact for n < 2^20, and x - n * kHalfPi1 is exact by Sterbenz's lemma,
// so the reduced angle keeps close to full double precision.
constexpr double kHalfPi1 = 0x1.921fb544p+0;
constexpr double kHalfPi2 = 0x1.0b4611a6p-34;
constexpr double kHalfPi3 = 0x1.3198a2e037073p-69;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;

// Taylor coefficients 1/k! (k! is exact in a double up to 18!, so each is
// the nearest double). On |r| <= pi/4 + 2^-20 the first term left out is
// below 2^-54 of the result; the exhaustive check shows that is enough.
constexpr double kS3 = -1.0 / 6.0;
constexpr double kS5 = 1.0 / 120.0;
constexpr double kS7 = -1.0 / 5040.0;
constexpr double kS9 = 1.0 / 362880.0;
constexpr double kS11 = -1.0 / 39916800.0;
constexpr double kS13 = 1.0 / 6227020800.0;
constexpr double kS15 = -1.0 / 1307674368000.0;
constexpr double kC2 = -1.0 / 2.0;
constexpr double kC4 = 1.0 / 24.0;
constexpr double kC6 = -1.0 / 720.0;
constexpr double kC8 = 1.0 / 40320.0;
constexpr double kC10 = -1.0 / 3628800.0;
constexpr double kC12 = 1.0 / 479001600.0;
constexpr double kC14 = -1.0 / 87178291200.0;
constexpr double kC16 = 1.0 / 20922789888000.0;

// 1.5 * 2^52: adding it rounds a double below 2^51 to an integer and leaves
// that integer, two's complement, in the low bits of the sum.
constexpr double kRoundShift = 0x1.8p52;

// Estrin's order (pairs, then pairs of pairs), so the multiplications do not
// wait on each other as Horner's would. The leading terms are added last so
// that the rounding error stays relative to the result. The order is part of
// the results: keep it.
__attribute__((always_inline)) inline void SineCosine4(Float4 x, Float4& sine_out, Float4& cosine_out)
{
    Double4 const d = __builtin_convertvector(x, Double4);
    // The nearest multiple of pi/2 and its quadrant.
    Double4 const shifted = d * kTwoOverPi + kRoundShift;
    Double4 const n = shifted - kRoundShift;
    Long4 bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    // Subtracted in this order: the first difference is exact.
    Double4 const r = ((d - n * kHalfPi1) - n * kHalfPi2) - n * kHalfPi3;
    Double4 const z = r * r;
    Double4 const z2 = z * z;
    Double4 const z4 = z2 * z2;
    Double4 const ps = ((kS3 + z * kS5) + z2 * (kS7 + z * kS9)) + z4 * ((kS11 + z * kS13) + z2 * kS15);
    Double4 const s = r + (r * z) * ps;
    Double4 const pc = ((kC4 + z * kC6) + z2 * (kC8 + z * kC10)) + z4 * ((kC12 + z * kC14) + z2 * kC16);
    Double4 const c = 1.0 + (z * kC2 + z2 * pc);
    // sin(r + q pi/2) is +-sin(r) or +-cos(r): chosen by selects, not
    // branches, which the sampler's random angles would mispredict.
    Long4 const zero = {0, 0, 0, 0};
    Long4 const swap = (bits & 1) != zero;
    Double4 sine = swap ? c : s;
    Double4 cosine = swap ? s : c;
    sine = (bits & 2) != zero ? -sine : sine;
    cosine = ((bits + 1) & 2) != zero ? -cosine : cosine;
    // A zero keeps its sign, as sin does; out of range (or NaN) gives NaN.
    // d - d spreads the NaN over d's lanes.
    Double4 const nan = d - d + std::numeric_limits<double>::quiet_NaN();  // NOLINT(misc-redundant-expression)
    Double4 const size = d < 0.0 ? -d : d;
    sine = d == 0.0 ? d : sine;
    sine = size < 0x1p19 ? sine : nan;
    cosine = size < 0x1p19 ? cosine : nan;
    sine_out = __builtin_convertvector(sine, Float4);
    cosine_out = __builtin_convertvector(cosine, Float4);
}

__attribute__((always_inline)) inline void SineCosineLoop(float const* x, SineAndCosine* out, std::size_t count)
{
    for (std::size_t start = 0; start < count; start += 4) {
        std::size_t const n = std::min<std::size_t>(4, count - start);
        Float4 in = {0.0f, 0.0f, 0.0f, 0.0f};
        for (std::size_t k = 0; k < n; ++k) {
            in[k] = x[start + k];
        }
        Float4 sine, cosine;
        SineCosine4(in, sine, cosine);
        for (std::size_t k = 0; k < n; ++k) {
            out[start + k] = {sine[k], cosine[k]};
        }
    }
}

}  // namespace

namespace detail {

void SineCosineBaseline(float const* x, SineAndCosine* out, std::size_t count)
{
    SineCosineLoop(x, out, count);
}

__attribute__((target("avx2"))) void SineCosineAvx2(float const* x, SineAndCosine* out, std::size_t count)
{
    SineCosineLoop(x, out, count);
}

}  // namespace detail

void SineCosine(float const* x, SineAndCosine* out, std::size_t count)
{
    if (CpuHasAvx2()) {
        detail::SineCosineAvx2(x, out, count);
    } else {
        detail::SineCosineBaseline(x, out, count);
    }
}

SineAndCosine SineCosine(float x)
{
    SineAndCosine out;
    SineCosine(&x, &out, 1);
    return out;
}

}  // namespace VelGen
