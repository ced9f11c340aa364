// Lights whose shadow rays are the same rays: the default diffuse and
// specular lights share a direction, and answering their shadow rays once
// halves the shadow tracing of every lit sample.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "core/types.h"

namespace VelGen {

// For each light, the first shadowed light whose direction has the same bits
// (then its shadow rays are the same rays, with the same answers), itself
// for one with no such light before it; unshadowed lights map to themselves.
// Bits, not values: -0 and +0 would be other rays to the traversal.
inline std::vector<size_t> ShadowSources(std::vector<Light> const& lights)
{
    std::vector<size_t> source(lights.size());
    for (size_t l = 0; l < lights.size(); ++l) {
        source[l] = l;
        if (lights[l].shadow == 0) {
            continue;
        }
        for (size_t m = 0; m < l; ++m) {
            if (lights[m].shadow != 0 &&
                // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): bits, as said above
                std::memcmp(&lights[m].direction, &lights[l].direction, sizeof(Vector3)) == 0) {
                source[l] = m;
                break;
            }
        }
    }
    return source;
}

}  // namespace VelGen
