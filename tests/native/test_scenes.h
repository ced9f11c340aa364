// Small scenes for the native tests.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "core/context.h"
#include "palette/palette.h"

namespace VelGen::test {

// A test that takes these helpers takes the renderer's names with them.
using namespace VelGen;

inline Material flat_material(Vector3 ambient, uint16_t flags = MATERIAL_NO_AO, uint8_t region = 0)
{
    Material m;
    m.flags = flags;
    m.region = region;
    m.ambient_color = ambient;
    return m;
}

// A mesh whose every vertex has the same normal and a zero uv.
inline std::unique_ptr<MeshStorage> make_mesh(std::vector<Vector3> vertices, std::vector<std::array<uint32_t, 3>> faces,
                                              Material material, Vector3 normal = {0, 0, -1})
{
    auto s = std::make_unique<MeshStorage>();
    s->vertices = std::move(vertices);
    s->normals.assign(s->vertices.size(), normal);
    s->uvs.assign(s->vertices.size(), Vector2{});
    for (auto const& f : faces) {
        Face face;
        face.indices[0] = f[0];
        face.indices[1] = f[1];
        face.indices[2] = f[2];
        s->faces.push_back(face);
    }
    s->materials.push_back(material);
    s->textures.resize(1);
    s->bind_view();
    return s;
}

// Rectangle [x0, x1] x [y0, y1] in the plane z, front face towards -z.
inline std::unique_ptr<MeshStorage> rect_z(float x0, float y0, float x1, float y1, float z, Material material)
{
    return make_mesh({{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}}, {{{0, 2, 1}}, {{0, 3, 2}}}, material,
                     {0, 0, -1});
}

// Rectangle [x0, x1] x [z0, z1] in the plane y; front face up (+y), or
// down when `facing_up` is false.
inline std::unique_ptr<MeshStorage> rect_y(float x0, float z0, float x1, float z1, float y, Material material,
                                           bool facing_up = true)
{
    std::vector<std::array<uint32_t, 3>> faces = facing_up ? std::vector<std::array<uint32_t, 3>>{{0, 2, 1}, {0, 3, 2}}
                                                           : std::vector<std::array<uint32_t, 3>>{{0, 1, 2}, {0, 2, 3}};
    return make_mesh({{x0, y, z0}, {x1, y, z0}, {x1, y, z1}, {x0, y, z1}}, faces, material,
                     {0, facing_up ? 1.0f : -1.0f, 0});
}

// Axis-aligned box with outward front faces, or inward ones.
inline std::unique_ptr<MeshStorage> box(Vector3 lo, Vector3 hi, Material material, bool inward = false)
{
    std::vector<Vector3> v = {
        {lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {lo.x, hi.y, lo.z},
        {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z},
    };
    // Outward winding (front face away from the centre).
    std::vector<std::array<uint32_t, 3>> f = {
        {0, 2, 1}, {0, 3, 2},  // -z
        {4, 5, 6}, {4, 6, 7},  // +z
        {0, 1, 5}, {0, 5, 4},  // -y
        {3, 7, 6}, {3, 6, 2},  // +y
        {0, 4, 7}, {0, 7, 3},  // -x
        {1, 2, 6}, {1, 6, 5},  // +x
    };
    if (inward) {
        for (auto& t : f) {
            std::swap(t[1], t[2]);
        }
    }
    return make_mesh(v, f, material, {0, 1, 0});
}

inline Transform identity_transform()
{
    Transform t;
    t.matrix.m[0] = t.matrix.m[4] = t.matrix.m[8] = 1.0f;
    return t;
}

inline Matrix3 identity_matrix()
{
    return identity_transform().matrix;
}

// A context with an open scene; owns the meshes added to it.
struct TestScene {
    Context ctx;
    std::vector<std::unique_ptr<MeshStorage>> meshes;

    explicit TestScene(std::vector<Light> lights = {}, uint8_t dither = DITHER_NONE, float stability = 1.0f,
                       float upt = 1.0f)
    {
        context_init(ctx, lights.data(), lights.size(), dither, stability, make_palette(), upt);
        context_begin_render(ctx);
    }
    ~TestScene() { context_end_render(ctx); }

    void add(std::unique_ptr<MeshStorage> mesh, int flags = 0, Transform t = identity_transform())
    {
        context_add_model(ctx, mesh->mesh, t, static_cast<MeshFlag>(flags));
        meshes.push_back(std::move(mesh));
    }
    Scene& scene() { return *ctx.scene; }
    void commit() { context_finalize_render(ctx); }
};

}  // namespace VelGen::test
