/*
 * Cuts one polygon into triangles by flattening it onto two axes and then removing one ear at a
 * time, an ear being a corner that turns with the winding and whose triangle holds no other
 * corner. Every path yields n - 2 triangles for n corners, as indices into `points`. The scratch
 * vectors are refilled on each call, so nothing carries over between polygons.
 */
#include "importer/ear_clipping.h"

#include <cmath>
#include <cstddef>

namespace VelImport {

namespace {

using Point2d = std::array<double, 2>;

// How often, in ear tests, the caller is asked whether to go on.
constexpr std::size_t kPollEvery = 1u << 14;

}  // namespace

// The arithmetic below, its order and the order in which ears are tried
// decide which diagonals are cut; models' sprites depend on them, so none of
// it may be reordered.
void EarClip(std::vector<Point3d> const& points, std::function<void()> const& poll, EarScratch& scratch,
             std::vector<Corners>& triangles)
{
    std::size_t const n = points.size();
    if (n < 3) {
        return;
    }
    if (n == 3) {
        triangles.push_back({0, 1, 2});
        return;
    }
    // Newell's normal gives the winding; its largest axis is dropped to work
    // in two dimensions with the same orientation.
    double nx = 0.0, ny = 0.0, nz = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        Point3d const& p0 = points[i];
        Point3d const& p1 = points[(i + 1) % n];
        nx += (p0[1] - p1[1]) * (p0[2] + p1[2]);
        ny += (p0[2] - p1[2]) * (p0[0] + p1[0]);
        nz += (p0[0] - p1[0]) * (p0[1] + p1[1]);
    }
    double const ax = std::fabs(nx), ay = std::fabs(ny), az = std::fabs(nz);
    std::vector<Point2d>& flat = scratch.flat;
    flat.resize(n);
    double sign;
    // The kept axes are in cyclic order (xy, yz, zx), which preserves orientation. `sign` then
    // makes a corner that turns with the winding positive whichever way the polygon faces: a
    // clockwise square seen from +z has nz < 0 and gets -1.
    if (az >= ax && az >= ay) {
        for (std::size_t i = 0; i < n; ++i) flat[i] = {points[i][0], points[i][1]};
        sign = nz >= 0 ? 1.0 : -1.0;
    } else if (ax >= ay) {
        for (std::size_t i = 0; i < n; ++i) flat[i] = {points[i][1], points[i][2]};
        sign = nx >= 0 ? 1.0 : -1.0;
    } else {
        for (std::size_t i = 0; i < n; ++i) flat[i] = {points[i][2], points[i][0]};
        sign = ny >= 0 ? 1.0 : -1.0;
    }
    // No area means no winding to test against, so the corners are fanned from the first: four
    // give (0, 1, 2) and (0, 2, 3).
    if (ax == 0.0 && ay == 0.0 && az == 0.0) {
        for (uint32_t k = 1; k + 1 < n; ++k) triangles.push_back({0, k, k + 1});
        return;
    }

    // Twice the signed area of a, b, c; zero when they lie on one line.
    auto cross = [&](uint32_t a, uint32_t b, uint32_t c) {
        Point2d const &pa = flat[a], &pb = flat[b], &pc = flat[c];
        return sign * ((pb[0] - pa[0]) * (pc[1] - pa[1]) - (pb[1] - pa[1]) * (pc[0] - pa[0]));
    };
    // The edges count as inside, so a corner that merely touches the triangle blocks the ear.
    auto inside = [&](uint32_t p, uint32_t a, uint32_t b, uint32_t c) {
        return cross(a, b, p) >= 0 && cross(b, c, p) >= 0 && cross(c, a, p) >= 0;
    };
    // A corner at the same place as one of the ear's own would pass the inclusive test above, so
    // the ear test leaves it out.
    auto same = [&](uint32_t p, uint32_t q) { return flat[p][0] == flat[q][0] && flat[p][1] == flat[q][1]; };

    std::vector<uint32_t>& remaining = scratch.remaining;
    remaining.resize(n);
    for (uint32_t i = 0; i < n; ++i) remaining[i] = i;
    std::size_t guard = 0;
    std::size_t tests = 0;
    // `guard` is both the corner being tried and the number of failures since the last cut.
    // Reaching the size means a whole round found no ear.
    while (remaining.size() > 3 && guard < remaining.size()) {
        std::size_t const m = remaining.size();
        std::size_t const i = guard;
        uint32_t const a = remaining[(i + m - 1) % m], b = remaining[i], c = remaining[(i + 1) % m];
        bool ear = cross(a, b, c) > 0;
        if (ear) {
            for (uint32_t p : remaining) {
                if (p == a || p == b || p == c || same(p, a) || same(p, b) || same(p, c)) continue;
                if (inside(p, a, b, c)) {
                    ear = false;
                    break;
                }
            }
            // A scan costs up to m steps, so it is counted as m; polling then follows the work
            // done and not the number of corners tried.
            tests += m;
        }
        if (++tests >= kPollEvery) {
            tests = 0;
            poll();
        }
        if (ear) {
            triangles.push_back({a, b, c});
            remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(i));
            guard = 0;
        } else {
            ++guard;
        }
    }
    // With three corners left this is the last triangle; with more it fans what could not be
    // clipped.
    for (std::size_t k = 1; k + 1 < remaining.size(); ++k) {
        triangles.push_back({remaining[0], remaining[k], remaining[k + 1]});
    }
}

}  // namespace VelImport
