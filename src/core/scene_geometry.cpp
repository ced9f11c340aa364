// Meshes enter the scene as Embree triangle geometry.
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/context.h"
#include "core/device_error.h"
#include "core/texels.h"
#include "core/vector_math.h"

namespace VelGen {

namespace {

// Rows are summed as (m[r][1] y + m[r][0] x) + m[r][2] z.
float transform_row(Matrix3 const& m, int r, Vector3 p)
{
    return (m.m[3 * r + 1] * p.y + m.m[3 * r] * p.x) + m.m[3 * r + 2] * p.z;
}

Vertex vertex_transform_apply(Transform const& t, Vector3 p, Vector3 n)
{
    Vertex v;
    v.position = {transform_row(t.matrix, 0, p) + t.translation.x, transform_row(t.matrix, 1, p) + t.translation.y,
                  transform_row(t.matrix, 2, p) + t.translation.z};
    // Normals go through the matrix itself, then are renormalised.
    Vector3 normal{transform_row(t.matrix, 0, n), transform_row(t.matrix, 1, n), transform_row(t.matrix, 2, n)};
    v.normal = normalized(normal);
    return v;
}

// Owns a geometry until the scene has taken its own reference.
struct GeometryGuard {
    RTCGeometry geometry;
    ~GeometryGuard()
    {
        if (geometry != nullptr) {
            rtcReleaseGeometry(geometry);
        }
    }
};

}  // namespace

void occlusion_filter(const RTCFilterFunctionNArguments* args)
{
    // Called with one ray or a packet; each lane carries one candidate hit.
    RTCRayN* ray = args->ray;
    RTCHitN* hit = args->hit;
    const unsigned n = args->N;
    for (unsigned i = 0; i < n; ++i) {
        if (args->valid[i] == 0) {
            continue;
        }
        float d =
            (RTCRayN_dir_y(ray, n, i) * RTCHitN_Ng_y(hit, n, i) + RTCRayN_dir_x(ray, n, i) * RTCHitN_Ng_x(hit, n, i)) +
            RTCRayN_dir_z(ray, n, i) * RTCHitN_Ng_z(hit, n, i);
        if (d > 0.0f) {
            args->valid[i] = 0;  // met from behind: the ray travels on
            continue;
        }
        // A mesh with cut-outs carries itself as user data; others none.
        auto const* mesh = static_cast<Mesh const*>(args->geometryUserPtr);
        if (mesh != nullptr && cut_away(*mesh, RTCHitN_primID(hit, n, i), RTCHitN_u(hit, n, i), RTCHitN_v(hit, n, i))) {
            args->valid[i] = 0;  // a cut-out texel: the ray travels on
        }
    }
}

namespace {

void cutout_filter(const RTCFilterFunctionNArguments* args)
{
    // Primary rays pass through cut-out texels, whichever side they meet.
    RTCHitN* hit = args->hit;
    const unsigned n = args->N;
    auto const* mesh = static_cast<Mesh const*>(args->geometryUserPtr);
    for (unsigned i = 0; i < n; ++i) {
        if (args->valid[i] != 0 &&
            cut_away(*mesh, RTCHitN_primID(hit, n, i), RTCHitN_u(hit, n, i), RTCHitN_v(hit, n, i))) {
            args->valid[i] = 0;
        }
    }
}

}  // namespace

namespace {

void check_room(uint32_t mesh_count)
{
    if (mesh_count >= kMaxSceneMeshes) {
        throw std::runtime_error("scene mesh limit exceeded (max " + std::to_string(kMaxSceneMeshes) + ")");
    }
}

// A new geometry, checked, with room for one vertex attribute: the normals.
void prepare_geometry(RTCGeometry geometry)
{
    throw_if_device_error();
    if (geometry == nullptr) {
        throw std::runtime_error("Embree: failed to allocate geometry");
    }
    rtcSetGeometryVertexAttributeCount(geometry, 1);
    throw_if_device_error();
}

struct GeometryBuffers {
    float* positions;
    float* normals;
    uint32_t* indices;
};

GeometryBuffers new_buffers(RTCGeometry geometry, size_t vertex_count, size_t face_count)
{
    // Embree hands out no buffer for zero items; an empty mesh still gets a
    // geometry (with one unused slot) so that it keeps its geometry ID.
    const size_t vertex_items = vertex_count > 0 ? vertex_count : 1;
    const size_t face_items = face_count > 0 ? face_count : 1;
    auto* positions = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0,
                                                                  RTC_FORMAT_FLOAT3, 3 * sizeof(float), vertex_items));
    throw_if_device_error();
    auto* normals = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, 0,
                                                                RTC_FORMAT_FLOAT3, 3 * sizeof(float), vertex_items));
    throw_if_device_error();
    auto* indices = static_cast<uint32_t*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                                   3 * sizeof(uint32_t), face_items));
    throw_if_device_error();
    if (positions == nullptr || normals == nullptr || indices == nullptr) {
        throw std::runtime_error("Embree: failed to allocate geometry buffer");
    }
    if (vertex_count == 0) {
        std::memset(positions, 0, 3 * sizeof(float));
        std::memset(normals, 0, 3 * sizeof(float));
    }
    if (face_count == 0) {
        // A degenerate triangle on an unused vertex never yields a hit.
        std::memset(indices, 0, 3 * sizeof(uint32_t));
    }
    return {positions, normals, indices};
}

struct Bounds {
    float lo_x, hi_x, lo_y, hi_y, lo_z, hi_z;
};

// Writes the transformed vertices and returns `bounds` grown to hold them.
Bounds fill_vertices(Mesh const& mesh, std::function<Vertex(Vector3, Vector3)> const& transform,
                     GeometryBuffers const& buffers, Bounds bounds)
{
    float* positions = buffers.positions;
    float* normals = buffers.normals;
    float lo_x = bounds.lo_x, hi_x = bounds.hi_x, lo_y = bounds.lo_y, hi_y = bounds.hi_y, lo_z = bounds.lo_z,
          hi_z = bounds.hi_z;
    for (size_t k = 0; k < mesh.vertices.count; ++k) {
        Vertex v = transform(mesh.vertices[k], mesh.normals[k]);
        positions[3 * k] = v.position.x;
        positions[3 * k + 1] = v.position.y;
        positions[3 * k + 2] = v.position.z;
        normals[3 * k] = v.normal.x;
        normals[3 * k + 1] = v.normal.y;
        normals[3 * k + 2] = v.normal.z;
        // These comparisons keep NaN out of the bounds.
        hi_x = v.position.x > hi_x ? v.position.x : hi_x;
        hi_y = v.position.y > hi_y ? v.position.y : hi_y;
        hi_z = v.position.z > hi_z ? v.position.z : hi_z;
        lo_x = v.position.x < lo_x ? v.position.x : lo_x;
        lo_y = v.position.y < lo_y ? v.position.y : lo_y;
        lo_z = v.position.z < lo_z ? v.position.z : lo_z;
    }
    return {lo_x, hi_x, lo_y, hi_y, lo_z, hi_z};
}

void fill_faces(Mesh const& mesh, uint32_t* indices)
{
    for (size_t j = 0; j < mesh.faces.count; ++j) {
        Face const& face = mesh.faces[j];
        indices[3 * j] = static_cast<uint32_t>(face.indices[0]);
        indices[3 * j + 1] = static_cast<uint32_t>(face.indices[1]);
        indices[3 * j + 2] = static_cast<uint32_t>(face.indices[2]);
    }
}

// Shadow rays pass through back faces and cut-outs; primary rays through
// cut-outs only, and only a mesh with a cut-out texture pays for that.
void set_filters(RTCGeometry geometry, Mesh const& mesh)
{
    rtcSetGeometryOccludedFilterFunction(geometry, occlusion_filter);
    bool cuts_out = false;
    for (size_t m = 0; m < mesh.materials.count; ++m) {
        cuts_out = cuts_out || mesh.materials[m].texture.alpha != nullptr;
    }
    if (cuts_out) {
        rtcSetGeometryUserData(geometry, const_cast<Mesh*>(&mesh));
        rtcSetGeometryIntersectFilterFunction(geometry, cutout_filter);
    }
}

void commit_and_attach(RTCScene scene, RTCGeometry geometry, uint32_t slot)
{
    rtcCommitGeometry(geometry);
    throw_if_device_error();
    unsigned id = rtcAttachGeometry(scene, geometry);
    throw_if_device_error();
    if (id != slot) {
        rtcDetachGeometry(scene, id);
        throw std::runtime_error("Embree: geometry ID " + std::to_string(id) + " does not match scene slot " +
                                 std::to_string(slot));
    }
}

}  // namespace

void Scene::add_mesh(Mesh const& mesh, std::function<Vertex(Vector3, Vector3)> const& transform, MeshFlag flags)
{
    check_room(mesh_count);
    // The slot, its bits and the bounds are taken only once the geometry is
    // attached, so slots and geometry IDs never fall out of step.
    const uint32_t slot = mesh_count;
    clear_device_error();

    GeometryGuard guard{rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE)};
    prepare_geometry(guard.geometry);
    RTCGeometry geometry = guard.geometry;
    const GeometryBuffers buffers = new_buffers(geometry, mesh.vertices.count, mesh.faces.count);
    const Bounds bounds = fill_vertices(mesh, transform, buffers, {min_x, max_x, min_y, max_y, min_z, max_z});
    fill_faces(mesh, buffers.indices);
    set_filters(geometry, mesh);
    commit_and_attach(rtc_scene, geometry, slot);

    meshes[slot] = &mesh;
    if (flags & MESH_MASK) {
        mask_meshes.set(slot);
    }
    if (flags & MESH_GHOST) {
        ghost_meshes.set(slot);
    }
    mesh_count = slot + 1;
    min_x = bounds.lo_x;
    max_x = bounds.hi_x;
    min_y = bounds.lo_y;
    max_y = bounds.hi_y;
    min_z = bounds.lo_z;
    max_z = bounds.hi_z;
}

void context_add_model(Context& ctx, Mesh const& mesh, Transform transform, MeshFlag flags)
{
    std::function<Vertex(Vector3, Vector3)> vertex_transform = [transform](Vector3 p, Vector3 n) {
        return vertex_transform_apply(transform, p, n);
    };
    ctx.scene->add_mesh(mesh, vertex_transform, flags);
}

}  // namespace VelGen
