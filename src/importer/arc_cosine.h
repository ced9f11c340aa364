// An arc cosine with fixed operations, the same bits on every machine.
#pragma once

namespace VelImport {

// acos(x) in double within an ulp, from basic IEEE operations only (no FMA,
// no table), so that no C library or instruction set changes a result.
double ArcCosine(double x);

}  // namespace VelImport
