// The instruction-set class Embree renders with. Embree's results (hit
// distances, barycentrics, even which triangle a grazing ray hits) differ
// between its SSE, AVX2 and AVX-512 code paths, so the class is pinned
// rather than left to the CPU: the same class gives the same sprites on
// every machine.
#pragma once

#include <string>

namespace VelGen {

// The classes, lowest first, by the names users give them.
constexpr const char* kIsaNames[] = {"sse2", "sse4.2", "avx", "avx2", "avx512"};
constexpr const char* kIsaNative = "native";
// Pinned unless TOVREL_K4_EMBREE_ISA says otherwise.
constexpr const char* kDefaultIsa = "avx2";

struct IsaChoice {
    std::string name;    // the class rendered with ("native" becomes the CPU's best)
    std::string config;  // rtcNewDevice's configuration string; empty for Embree's own choice
};

// The best class this CPU runs.
std::string best_isa_of_cpu();

// The class a device made now uses: TOVREL_K4_EMBREE_ISA if set, else the
// default, lowered to the CPU's best when the CPU lacks it. Throws
// std::invalid_argument for an unknown value or a class the CPU cannot run.
IsaChoice choose_isa();

// Rays per occlusion query: 16 for AVX-512, else 8. Four-wide packets are
// not used: on rays through a triangle's corner their answer can differ
// from a single ray's, and the sprites would change.
unsigned packet_width(std::string const& isa);

}  // namespace VelGen
