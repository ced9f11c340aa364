// Records shared by the row tasks and the shading.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/context.h"
#include "core/render_buffer.h"
#include "core/types.h"

namespace VelGen {

struct ViewJob {
    RenderBuffer& buffer;
    Context const& context;
    Matrix3 const& inverse_projection;
    float depth_reference;
    bool silhouette;
    std::vector<Light> const& view_lights;
    unsigned packet_width;  // rays per occlusion query
    bool draft = false;     // a quick preview: 4 ambient-occlusion rays, not 32
};

struct PrimaryHit {
    uint32_t geometry_id = 0;
    uint32_t primitive_id = 0;
    Vector3 position;
    Vector3 normal;
    float first_depth = 0.0f;
    float depth = 0.0f;
    float u = 0.0f;
    float v = 0.0f;
};

struct Ray {
    Vector3 origin;
    Vector3 direction;
};

// Orthographic ray of screen point (x, y), starting on the plane of depth
// `depth_reference`; the direction is the inverse's third column.
Ray ScreenRay(Matrix3 const& inverse_projection, float x, float y, float depth_reference);

// Finds the surface a ray keeps, passing through ghost meshes.
bool CastPrimaryRay(Scene const& scene, Vector3 origin, Vector3 direction, PrimaryHit& out);

// The material of the face a hit landed on.
inline Material const& HitMaterial(Scene const& scene, uint32_t geometry_id, uint32_t primitive_id)
{
    Mesh const& mesh = *scene.meshes[geometry_id];
    return mesh.materials[mesh.faces[primitive_id].material];
}

}  // namespace VelGen
