// An arc cosine with fixed operations, the same bits on every machine.
#pragma once

namespace VelGen {

// acos(x) in double within an ulp, from basic IEEE operations only (no FMA,
// no table), so that no C library or instruction set changes a result.
double ArcCosine(double x);

// acos(x) correctly rounded to single precision for every float in [-1, 1],
// as tools/check_float_math.cpp checks over all of them.
float ArcCosine(float x);

}  // namespace VelGen
