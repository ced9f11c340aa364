/*
 * Computes a normal for every face corner of an indexed triangle mesh and writes the mesh out
 * unindexed, three vertices a face. Vertices are first labelled by position, so that an index
 * buffer that repeats a position does not break the smoothing. One pass over the faces adds each
 * unit face normal, weighted by the corner's angle, to its position's sum; a second pass
 * normalizes the sums and picks the smooth or the face normal per corner. The passes cannot be
 * merged, because a sum is complete only after the last face.
 */
#include "importer/corner_normals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/arc_cosine.h"

namespace VelImport {

namespace {

using Vec = std::array<double, 3>;

// The same operations, in the same order, as the models' normals have
// always had (sums run left to right); the arc cosine is our own, so that
// every machine gets the same bits.
Vec Cross(Vec const& a, Vec const& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double Dot(Vec const& a, Vec const& b)
{
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2];
}

Vec Normalized(Vec const& v)
{
    double const length = std::sqrt(Dot(v, v));
    // Written as a negation so that a NaN length is caught along with zero; both give the zero
    // vector.
    if (!(length > 0)) {
        return {0.0, 0.0, 0.0};
    }
    return {v[0] / length, v[1] / length, v[2] / length};
}

Vec Minus(Vec const& a, Vec const& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

// A label per distinct position, by open addressing on the coordinates' bits.
std::vector<uint32_t> PositionLabels(float const* vertices, std::size_t count, std::size_t& labels)
{
    // A power of two at least twice the count: the mask can stand in for a modulo, and a probe
    // surely meets an empty slot. 9 vertices get 32 slots.
    std::size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    struct Slot {
        uint32_t bits[3];
        uint32_t label;  // UINT32_MAX when empty
    };
    std::vector<Slot> table(capacity, Slot{{0, 0, 0}, UINT32_MAX});
    std::vector<uint32_t> label(count);
    labels = 0;
    for (std::size_t v = 0; v < count; ++v) {
        uint32_t bits[3];
        for (int k = 0; k < 3; ++k) {
            float const x = vertices[3 * v + k] + 0.0f;  // -0.0 is 0.0
            std::memcpy(&bits[k], &x, sizeof x);
        }
        uint64_t h = bits[0];
        h = h * 0x9E3779B97F4A7C15ull ^ bits[1];
        h = h * 0x9E3779B97F4A7C15ull ^ bits[2];
        h *= 0x9E3779B97F4A7C15ull;
        // The low bits of a product depend only on the low bits of its factors, so the slot is
        // taken from bit 20 upwards.
        std::size_t at = static_cast<std::size_t>(h >> 20) & (capacity - 1);
        for (;; at = (at + 1) & (capacity - 1)) {
            Slot& slot = table[at];
            if (slot.label == UINT32_MAX) {
                std::memcpy(slot.bits, bits, sizeof bits);
                // Labels run from 0 in order of first appearance, so they index the sums directly.
                slot.label = static_cast<uint32_t>(labels++);
                break;
            }
            if (std::memcmp(slot.bits, bits, sizeof bits) == 0) break;
        }
        label[v] = table[at].label;
    }
    return label;
}

}  // namespace

SplitMesh CornerNormals(float const* vertices, std::size_t vertex_count, uint32_t const* faces, std::size_t face_count,
                        double crease_cos)
{
    std::size_t labels = 0;
    std::vector<uint32_t> const label = PositionLabels(vertices, vertex_count, labels);

    std::size_t const corners = 3 * face_count;
    std::vector<Vec> unit(face_count);
    std::vector<Vec> summed(labels, Vec{0.0, 0.0, 0.0});
    for (std::size_t f = 0; f < face_count; ++f) {
        Vec c[3];
        for (int k = 0; k < 3; ++k) {
            float const* p = vertices + 3 * std::size_t{faces[3 * f + k]};
            c[k] = {double{p[0]}, double{p[1]}, double{p[2]}};
        }
        unit[f] = Normalized(Cross(Minus(c[1], c[0]), Minus(c[2], c[0])));
        Vec const edges[3] = {Normalized(Minus(c[1], c[0])), Normalized(Minus(c[2], c[1])),
                              Normalized(Minus(c[0], c[2]))};
        for (int k = 0; k < 3; ++k) {
            // One edge arrives at corner k and the other leaves it; the minus turns the first
            // around so that both point away from the corner. Rounding can push the result just
            // past 1, hence the clipping.
            double const cosine = -Dot(edges[(k + 2) % 3], edges[k]);
            // NaN passes through, as it always has.
            double const clipped = cosine < -1.0 ? -1.0 : (cosine > 1.0 ? 1.0 : cosine);
            double const angle = VelGen::ArcCosine(clipped);
            Vec& sum = summed[label[faces[3 * f + k]]];
            // Weighting by angle makes the sum independent of how a flat face was cut: two 45
            // degree corners count as much as one of 90.
            for (int i = 0; i < 3; ++i) sum[i] += unit[f][i] * angle;
        }
    }

    SplitMesh out;
    out.vertices.resize(3 * corners);
    out.normals.resize(3 * corners);
    for (std::size_t f = 0; f < face_count; ++f) {
        for (int k = 0; k < 3; ++k) {
            std::size_t const corner = 3 * f + k;
            uint32_t const v = faces[corner];
            Vec const smooth = Normalized(summed[label[v]]);
            // With both vectors of unit length the dot product is the cosine between them, so a
            // `crease_cos` of 0.5 smooths up to 60 degrees. A NaN fails the comparison and leaves
            // the face normal.
            Vec const& normal = Dot(smooth, unit[f]) >= crease_cos ? smooth : unit[f];
            for (int i = 0; i < 3; ++i) {
                out.vertices[3 * corner + i] = vertices[3 * std::size_t{v} + i];
                out.normals[3 * corner + i] = static_cast<float>(normal[i]);
            }
        }
    }
    return out;
}

}  // namespace VelImport
