// Smoothed normals for meshes that carry none, every face corner split off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VelImport {

struct SplitMesh {
    std::vector<float> vertices;  // (3 F, 3): corner k of face f is vertex 3 f + k
    std::vector<float> normals;   // (3 F, 3)
};

// Corners at one position (as floats: -0.0 and 0.0 are one) share the
// average of their faces' normals, weighted by the corner angles, unless
// their own face's normal is further from it than `crease_cos` says; then
// they keep the face normal. `faces` must index `vertices`.
SplitMesh CornerNormals(float const* vertices, std::size_t vertex_count, uint32_t const* faces, std::size_t face_count,
                        double crease_cos);

}  // namespace VelImport
