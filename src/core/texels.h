// Where a point of a face lies in its material's texture, and which texel
// that is. Shading and cut-outs share these, so the texel a cut-out tests
// is the one shading would draw.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/types.h"

namespace VelGen {

// The texture coordinates at barycentrics (u, v) of a face; the order of
// operations is fixed (sprites depend on the last bits).
inline Vector2 face_uv(Mesh const& mesh, Face const& face, float u, float v)
{
    Vector2 t0 = mesh.uvs[face.indices[0]];
    Vector2 t1 = mesh.uvs[face.indices[1]];
    Vector2 t2 = mesh.uvs[face.indices[2]];
    float w = 1.0f - u - v;
    return {(w * t0.u + u * t1.u) + v * t2.u, (w * t0.v + u * t1.v) + v * t2.v};
}

// The texel at (u, v), the texture repeating; false for an empty texture
// or an index past its texels.
inline bool texel_index(Texture const& texture, float u, float v, uint64_t& index)
{
    if (texture.width == 0 || texture.height == 0 || texture.texel_count == 0) {
        return false;
    }
    // Clamp written so that NaN lands on a bound.
    float fu = std::fminf(std::fmaxf(u - std::floor(u), 0.0f), 1.0f);
    float fv = std::fminf(std::fmaxf(v - std::floor(v), 0.0f), 1.0f);
    // fu, fv lie in [0, 1], so these conversions are always defined.
    uint32_t column = static_cast<uint32_t>(static_cast<float>(texture.width) * fu);
    if (column >= texture.width) {
        column = 0;
    }
    uint32_t row = static_cast<uint32_t>(static_cast<float>(texture.height) * fv);
    if (row >= texture.height) {
        row = 0;
    }
    index = static_cast<uint64_t>(row) * texture.width + column;
    return index < texture.texel_count;
}

// Whether the hit at barycentrics (u, v) of face `primitive` falls on a
// texel its material cuts away (alpha below the material's cut-off).
inline bool cut_away(Mesh const& mesh, uint64_t primitive, float u, float v)
{
    if (primitive >= mesh.faces.count) {
        return false;
    }
    Face const& face = mesh.faces[primitive];
    if (face.material >= mesh.materials.count) {
        return false;
    }
    Material const& material = mesh.materials[face.material];
    if (material.texture.alpha == nullptr) {
        return false;
    }
    Vector2 t = face_uv(mesh, face, u, v);
    uint64_t index = 0;
    return texel_index(material.texture, t.u, t.v, index) && material.texture.alpha[index] < material.alpha_cutoff;
}

}  // namespace VelGen
