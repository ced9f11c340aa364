// Small single-precision helpers; sums are formed left to right.
#pragma once

#include <cmath>

#include "core/types.h"

namespace VelGen {

inline float dot(Vector3 a, Vector3 b)
{
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

inline Vector3 scale(Vector3 a, float k)
{
    return {a.x * k, a.y * k, a.z * k};
}

inline Vector3 add(Vector3 a, Vector3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

// Unit-length copy by one reciprocal; a zero-length vector stays (0, 0, 0).
inline Vector3 normalized(Vector3 a)
{
    float len = std::sqrt(dot(a, a));
    if (len == 0.0f) {
        return {0.0f, 0.0f, 0.0f};
    }
    float k = 1.0f / len;
    return scale(a, k);
}

// Unit-length copy, each component divided by the length; a zero-length
// vector stays (0, 0, 0).
inline Vector3 divided_by_length(Vector3 a)
{
    float len = std::sqrt(dot(a, a));
    if (len == 0.0f) {
        return {0.0f, 0.0f, 0.0f};
    }
    return {a.x / len, a.y / len, a.z / len};
}

// Row r of m applied to p: (m[r][0] p.x + m[r][1] p.y) + m[r][2] p.z.
inline float row_dot(Matrix3 const& m, int r, Vector3 p)
{
    return (m.m[3 * r] * p.x + m.m[3 * r + 1] * p.y) + m.m[3 * r + 2] * p.z;
}

inline Vector3 multiply(Matrix3 const& m, Vector3 p)
{
    return {row_dot(m, 0, p), row_dot(m, 1, p), row_dot(m, 2, p)};
}

// Matrix product a x b, each entry summed over k in order.
inline Matrix3 multiply(Matrix3 const& a, Matrix3 const& b)
{
    Matrix3 r;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            r.m[3 * row + col] =
                (a.m[3 * row] * b.m[col] + a.m[3 * row + 1] * b.m[3 + col]) + a.m[3 * row + 2] * b.m[6 + col];
        }
    }
    return r;
}

}  // namespace VelGen
