// Polygons cut into triangles so that concave ones keep their notches.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace VelImport {

using Point3d = std::array<double, 3>;
using Corners = std::array<uint32_t, 3>;

// Triangles, as corner indices in the polygon's winding, covering a simple
// planar polygon. Degenerate or self-intersecting rests are fanned. `poll`
// is called now and then so that a caller can stop a huge polygon.
std::vector<Corners> EarClip(std::vector<Point3d> const& points, std::function<void()> const& poll);

}  // namespace VelImport
