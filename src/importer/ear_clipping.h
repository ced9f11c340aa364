// Polygons cut into triangles so that concave ones keep their notches.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace VelImport {

using Point3d = std::array<double, 3>;
using Corners = std::array<uint32_t, 3>;

// Working memory for EarClip, kept from polygon to polygon.
struct EarScratch {
    std::vector<std::array<double, 2>> flat;
    std::vector<uint32_t> remaining;
};

// Polygons with more corners are refused by the readers: cutting takes time
// that grows with the square of the corners (a polygon of 32768 took 20 s).
constexpr uint32_t kMaxPolygonCorners = 4096;

// Appends to `triangles` the triangles, as corner indices in the polygon's
// winding, that cover a simple planar polygon. Degenerate or
// self-intersecting rests are fanned. `poll` is called now and then so that
// a caller can stop a huge polygon.
void EarClip(std::vector<Point3d> const& points, std::function<void()> const& poll, EarScratch& scratch,
             std::vector<Corners>& triangles);

}  // namespace VelImport
