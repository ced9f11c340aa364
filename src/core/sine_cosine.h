// Sine and cosine with fixed operations, the same bits on every machine.
#pragma once

#include <cstddef>

namespace VelGen {

struct SineAndCosine {
    float sine;
    float cosine;
};

// sin(x) and cos(x) correctly rounded to single precision for |x| < 2^19,
// from basic IEEE double operations in a fixed order (no FMA, no table, no
// C library), so that no CPU, compiler or C library changes a result.
// Beyond that range, and for NaN and infinities, both are NaN: the renderer
// only passes angles in [0, 2 pi].
SineAndCosine SineCosine(float x);

// The same for count angles at once, several to a vector instruction:
// out[k] is bit for bit SineCosine(x[k]).
void SineCosine(float const* x, SineAndCosine* out, std::size_t count);

namespace detail {
// The two builds the call above chooses between, for tests to compare.
void SineCosineBaseline(float const* x, SineAndCosine* out, std::size_t count);
void SineCosineAvx2(float const* x, SineAndCosine* out, std::size_t count);
}  // namespace detail

}  // namespace VelGen
