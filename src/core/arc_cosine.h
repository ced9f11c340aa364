// An arc cosine with fixed operations, the same bits on every machine.
#pragma once

#include <cstddef>

namespace VelGen {

// acos(x) in double within an ulp, from basic IEEE operations only (no FMA,
// no table), so that no C library or instruction set changes a result.
double ArcCosine(double x);

// acos(x) correctly rounded to single precision for every float in [-1, 1],
// as tools/check_float_math.cpp checks over all of them.
float ArcCosine(float x);

// The same for count values at once, several to a vector instruction:
// out[k] is bit for bit ArcCosine(x[k]).
void ArcCosine(float const* x, float* out, std::size_t count);

namespace detail {
// The two builds the call above chooses between, for tests to compare.
void ArcCosineBaseline(float const* x, float* out, std::size_t count);
void ArcCosineAvx2(float const* x, float* out, std::size_t count);
}  // namespace detail

}  // namespace VelGen
