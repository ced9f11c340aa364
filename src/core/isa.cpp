/*
 * Chooses the instruction-set class for Embree and the ray packet width that goes with it. Classes
 * are compared by their position in kIsaNames, so that order carries meaning throughout.
 * choose_isa weighs the environment variable or the default against what the CPU runs, and returns
 * both the name and the device configuration.
 */
#include "core/isa.h"

#include <cstdlib>
#include <iterator>
#include <stdexcept>

namespace VelGen {

namespace {

constexpr int kIsaCount = static_cast<int>(std::size(kIsaNames));

int isa_index(std::string const& name)
{
    for (int i = 0; i < kIsaCount; ++i) {
        if (name == kIsaNames[i]) {
            return i;
        }
    }
    return -1;
}

std::string isa_list()
{
    std::string list;
    for (const char* name : kIsaNames) {
        list += name;
        list += ", ";
    }
    return list + kIsaNative;
}

// The cases follow the order of kIsaNames; a new class needs its case at the same index, or it
// counts as unsupported.
bool cpu_runs(int index)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    switch (index) {
    case 0:
        return __builtin_cpu_supports("sse2");
    case 1:
        return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt");
    case 2:
        return __builtin_cpu_supports("avx");
    case 3:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2");
    case 4:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl");
    default:
        return false;
    }
#else
    return index == 0;
#endif
}

}  // namespace

std::string best_isa_of_cpu()
{
    // Stops above 0, so the lowest class is the answer when no other passes, without a test of its
    // own.
    for (int i = kIsaCount - 1; i > 0; --i) {
        // Each class needs the ones below it as well.
        bool all = true;
        for (int j = 0; j <= i && all; ++j) {
            all = cpu_runs(j);
        }
        if (all) {
            return kIsaNames[i];
        }
    }
    return kIsaNames[0];
}

IsaChoice choose_isa()
{
    const std::string best = best_isa_of_cpu();
    const char* value = std::getenv("TOVREL_K4_EMBREE_ISA");
    if (value == nullptr || *value == '\0') {
        const std::string wanted = kDefaultIsa;
        // On a CPU whose best is avx (2), the default avx2 (3) is lowered to avx.
        const std::string name = isa_index(wanted) <= isa_index(best) ? wanted : best;
        return {name, "isa=" + name};
    }
    const std::string wanted = value;
    if (wanted == kIsaNative) {
        // The empty configuration leaves the choice to Embree, while the name still records the
        // CPU's best for packet_width.
        return {best, ""};
    }
    const int index = isa_index(wanted);
    if (index < 0) {
        throw std::invalid_argument("TOVREL_K4_EMBREE_ISA must be one of " + isa_list() + " (got '" + wanted + "')");
    }
    if (index > isa_index(best)) {
        throw std::invalid_argument("TOVREL_K4_EMBREE_ISA=" + wanted + ": this CPU renders with at most " + best);
    }
    return {wanted, "isa=" + wanted};
}

// An unknown name has index -1 and so gets 8.
unsigned packet_width(std::string const& isa)
{
    return isa_index(isa) >= isa_index("avx512") ? 16 : 8;
}

}  // namespace VelGen
