#include "core/lanes.h"

namespace VelGen {

namespace {

bool DetectAvx2()
{
    __builtin_cpu_init();  // may run before the C runtime's own detection
    return __builtin_cpu_supports("avx2");
}

bool const kHasAvx2 = DetectAvx2();

}  // namespace

bool CpuHasAvx2()
{
    return kHasAvx2;
}

}  // namespace VelGen
