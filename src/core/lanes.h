// Four doubles to a vector register (two on CPUs without AVX2). Code written
// with these types does exactly the scalar IEEE operations in each lane, so
// its bits do not depend on the vector width the CPU runs it with.
#pragma once

namespace VelGen {

typedef double Double4 __attribute__((vector_size(32)));
typedef float Float4 __attribute__((vector_size(16)));
typedef long long Long4 __attribute__((vector_size(32)));

// Whether this CPU runs AVX2, for choosing between a function's two builds.
bool CpuHasAvx2();

}  // namespace VelGen
