// Records shared by the row tasks, the shading and the quantization pass.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/context.h"
#include "core/types.h"

namespace VelGen {

struct Sample {
    Vector3 color;
    float depth = 0.0f;
    float first_depth = 0.0f;
    uint16_t flags = 0;
    uint8_t region = 255;
};

constexpr uint8_t kEmptyRegion = 255;

struct RenderBuffer {
    uint32_t width = 0;
    uint32_t height = 0;
    float origin_x = 0.0f;  // screen x of the centre of column 0
    float origin_y = 0.0f;  // screen y of the centre of row 0
    std::vector<Sample> cells;

    RenderBuffer() = default;
    RenderBuffer(uint32_t w, uint32_t h, float ox, float oy)
        : width(w), height(h), origin_x(ox), origin_y(oy), cells(static_cast<uint64_t>(w) * h)
    {
    }

    Sample& at(uint32_t column, uint32_t row) { return cells[static_cast<size_t>(row) * width + column]; }
    Sample const& at(uint32_t column, uint32_t row) const { return cells[static_cast<size_t>(row) * width + column]; }
};

struct ViewJob {
    RenderBuffer& buffer;
    Context const& context;
    Matrix3 const& inverse_projection;
    float depth_reference;
    bool silhouette;
    std::vector<Light> const& view_lights;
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
Ray screen_ray(Matrix3 const& inverse_projection, float x, float y, float depth_reference);

// Finds the surface a ray keeps, passing through ghost meshes.
bool CastPrimaryRay(Scene const& scene, Vector3 origin, Vector3 direction, PrimaryHit& out);

// The material of the face a hit landed on.
inline Material const& hit_material(Scene const& scene, uint32_t geometry_id, uint32_t primitive_id)
{
    Mesh const& mesh = *scene.meshes[geometry_id];
    return mesh.materials[mesh.faces[primitive_id].material];
}

}  // namespace VelGen
