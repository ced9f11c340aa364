/*
 * Checks what adding meshes does to a Scene: the transformed vertices handed to Embree, the
 * bounds, the flag bits and the mesh limit, and also which faces stop an occlusion ray. Tests that
 * trace a ray must call commit first, while those that read vertex buffers or bounds do so
 * straight after adding. Much rests on one rule, that a mesh's slot in the scene equals its Embree
 * geometry ID, since a hit is traced back to its mesh through that ID.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "render/shading.h"
#include "test_scenes.h"

using namespace VelGen::test;

TEST(OcclusionFilter, FrontFacesBlockBackFacesDoNot)
{
    TestScene t;
    t.add(rect_y(-1, -1, 1, 1, 0, flat_material({1, 1, 1})));  // floor facing up
    t.commit();
    // Coming down onto the floor meets its front face.
    EXPECT_TRUE(IsOccluded(t.scene(), {0, 5, 0}, {0, -1, 0}));
    // Coming up from below meets its back face and passes.
    EXPECT_FALSE(IsOccluded(t.scene(), {0, -5, 0}, {0, 1, 0}));
    // Missing it entirely.
    EXPECT_FALSE(IsOccluded(t.scene(), {5, 5, 0}, {0, -1, 0}));
}

namespace {

// Reads back what the device holds for a vertex buffer.
Vector3 device_vertex(Scene& scene, unsigned id, RTCBufferType type, size_t k)
{
    // rtcGetGeometry doesn't raise the reference count, so there is nothing to release here.
    RTCGeometry g = rtcGetGeometry(scene.rtc_scene, id);
    const float* data = static_cast<const float*>(rtcGetGeometryBufferData(g, type, 0));
    // Vertices are tightly packed, three floats each, so vertex k starts at float 3 * k.
    return {data[3 * k], data[3 * k + 1], data[3 * k + 2]};
}

// Geometry ID of the closest hit of a ray going straight down.
unsigned geometry_hit_from_above(Scene& scene, float height)
{
    // Zeroing sets the origin to x = z = 0 and tnear to 0, so only the fields that differ are
    // filled in below.
    RTCRayHit rh{};
    rh.ray.org_y = height;
    rh.ray.dir_y = -1;
    rh.ray.tfar = INFINITY;
    rh.ray.mask = ~0u;
    // Embree leaves geomID alone on a miss, so it has to be set to invalid beforehand; the zero
    // from above would read as a hit on geometry 0.
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene.rtc_scene, &rh);
    return rh.hit.geomID;
}

std::unique_ptr<MeshStorage> one_triangle(Vector3 a, Vector3 b, Vector3 c, Vector3 normal)
{
    return make_mesh({a, b, c}, {{{0, 1, 2}}}, flat_material({1, 1, 1}), normal);
}

}  // namespace

TEST(VertexTransform, IdentityNormalisesNormalsOnly)
{
    TestScene t;
    // The normal (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8), while the positions, also not
    // of unit length, must come through exactly.
    t.add(one_triangle({1, 2, 3}, {-1, 0, 4}, {0, 5, 0}, {0, 3, 4}));
    Vector3 p = device_vertex(t.scene(), 0, RTC_BUFFER_TYPE_VERTEX, 0);
    EXPECT_EQ(p.x, 1.0f);
    EXPECT_EQ(p.y, 2.0f);
    EXPECT_EQ(p.z, 3.0f);
    Vector3 n = device_vertex(t.scene(), 0, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, 0);
    EXPECT_FLOAT_EQ(n.x, 0.0f);
    EXPECT_FLOAT_EQ(n.y, 0.6f);
    EXPECT_FLOAT_EQ(n.z, 0.8f);
}

TEST(VertexTransform, NormalsUseTheMatrixItselfAndTranslationMovesOnlyPositions)
{
    TestScene t;
    Transform tr = identity_transform();
    tr.matrix.m[0] = 2.0f;  // scale x by 2
    tr.translation = {10, -1, 0.5f};
    const float s = 1.0f / std::sqrt(2.0f);
    // The first corner goes to (2 * 1 + 10, 1 - 1, 1 + 0.5) = (12, 0, 1.5). The inverse transpose
    // would turn the normal into (1, 2, 0)/sqrt5, so the x and y checks below tell the two rules
    // apart.
    t.add(one_triangle({1, 1, 1}, {0, 0, 0}, {0, 0, 1}, {s, s, 0}), 0, tr);
    Vector3 p = device_vertex(t.scene(), 0, RTC_BUFFER_TYPE_VERTEX, 0);
    EXPECT_EQ(p.x, 12.0f);
    EXPECT_EQ(p.y, 0.0f);
    EXPECT_EQ(p.z, 1.5f);
    // (1, 1, 0)/sqrt2 scaled to (2, 1, 0)/sqrt5, not the inverse transpose.
    Vector3 n = device_vertex(t.scene(), 0, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, 0);
    EXPECT_NEAR(n.x, 2.0 / std::sqrt(5.0), 1e-6);
    EXPECT_NEAR(n.y, 1.0 / std::sqrt(5.0), 1e-6);
    EXPECT_EQ(n.z, 0.0f);
    // Bounds are taken after the transform: the corners' x of 1, 0 and 0 become 12, 10 and 10.
    EXPECT_EQ(t.scene().min_x, 10.0f);
    EXPECT_EQ(t.scene().max_x, 12.0f);
    EXPECT_EQ(t.scene().min_z, 0.5f);
    EXPECT_EQ(t.scene().max_z, 1.5f);
}

TEST(VertexTransform, ZeroNormalsStayZero)
{
    TestScene t;
    Transform flatten = identity_transform();
    flatten.matrix.m[4] = 0.0f;  // maps (0, 1, 0) to zero
    t.add(one_triangle({0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}), 0, flatten);
    // The first mesh gets a zero normal from its matrix, this one has it in the input. Dividing by
    // a length of 0 would give NaN in both.
    t.add(one_triangle({0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}));
    for (unsigned id : {0u, 1u}) {
        Vector3 n = device_vertex(t.scene(), id, RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE, 0);
        EXPECT_EQ(n.x, 0.0f);
        EXPECT_EQ(n.y, 0.0f);
        EXPECT_EQ(n.z, 0.0f);
    }
}

TEST(SceneGeometry, BoundsOnlyWidenAndIgnoreNaN)
{
    TestScene t;
    t.add(one_triangle({-1, 0, 0}, {3, 1, 0}, {0, 0, 2}, {0, 1, 0}));
    EXPECT_EQ(t.scene().min_x, -1.0f);
    EXPECT_EQ(t.scene().max_x, 3.0f);
    // Lies within the first mesh's bounds apart from a NaN corner, so no bound may move. A NaN
    // taken into a minimum or maximum could stick there or wipe out the earlier value.
    t.add(one_triangle({0, 0, 0}, {1, 0.5f, 0}, {NAN, NAN, NAN}, {0, 1, 0}));
    EXPECT_EQ(t.scene().min_x, -1.0f);
    EXPECT_EQ(t.scene().max_x, 3.0f);
    EXPECT_EQ(t.scene().max_y, 1.0f);
    EXPECT_EQ(t.scene().max_z, 2.0f);
}

TEST(SceneGeometry, FlagsSetTheirBitsAtTheMeshSlot)
{
    TestScene t;
    const int flags[] = {0, MESH_MASK, MESH_GHOST, MESH_MASK | MESH_GHOST, 4};
    for (int f : flags) {
        t.add(rect_y(-1, -1, 1, 1, 0, flat_material({1, 1, 1})), f);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(t.scene().mask_meshes.test(i), (flags[i] & MESH_MASK) != 0) << i;
        EXPECT_EQ(t.scene().ghost_meshes.test(i), (flags[i] & MESH_GHOST) != 0) << i;
        // The scene keeps the address of the mesh, not a copy, so the storage held in t.meshes
        // must stay in place while the scene is in use.
        EXPECT_EQ(t.scene().meshes[i], &t.meshes[i]->mesh);
    }
    EXPECT_EQ(t.scene().mesh_count, 5u);
}

TEST(SceneGeometry, LimitOf128KeepsTheSceneUsable)
{
    TestScene t;
    for (int i = 0; i < 128; ++i) {
        // Mesh i is a floor at height i, so a ray from above finds mesh 127.
        t.add(rect_y(-1, -1, 1, 1, static_cast<float>(i), flat_material({1, 1, 1})));
    }
    try {
        // The refusal must come before anything is changed: the count stays at 128, and max_y
        // stays at 127 instead of going to 500.
        t.add(rect_y(-1, -1, 1, 1, 500, flat_material({1, 1, 1})));
        FAIL() << "the 129th mesh was accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "scene mesh limit exceeded (max 128)");
    }
    EXPECT_EQ(t.scene().mesh_count, 128u);
    EXPECT_EQ(t.scene().max_y, 127.0f);
    t.commit();
    // Had the refused floor at 500 been attached, the ray from 1000 would meet it before floor
    // 127.
    EXPECT_EQ(geometry_hit_from_above(t.scene(), 1000), 127u);
}

TEST(SceneGeometry, EmptyMeshesKeepTheirSlotAndGeometryId)
{
    TestScene t;
    auto empty = std::make_unique<MeshStorage>();
    empty->bind_view();
    t.add(std::move(empty), MESH_MASK);
    auto no_faces = std::make_unique<MeshStorage>();
    no_faces->vertices = {{5, 5, 5}};
    no_faces->normals = {{0, 1, 0}};
    no_faces->uvs = {{0, 0}};
    no_faces->bind_view();
    t.add(std::move(no_faces));
    // Were the two meshes without faces left out of the Embree scene, this floor would get ID 0
    // and hits on it would be taken for the wrong mesh.
    t.add(rect_y(-1, -1, 1, 1, 0, flat_material({1, 1, 1})));
    t.commit();
    EXPECT_EQ(t.scene().mesh_count, 3u);
    EXPECT_TRUE(t.scene().mask_meshes.test(0));
    EXPECT_EQ(t.scene().max_y, 5.0f);  // the lone vertex still widens the bounds

    EXPECT_EQ(geometry_hit_from_above(t.scene(), 10), 2u);  // the floor's ID equals its slot
}

TEST(OcclusionFilter, RaysLeaveAClosedBoxFromInside)
{
    TestScene t;
    t.add(box({-1, -1, -1}, {1, 1, 1}, flat_material({1, 1, 1})));
    t.commit();
    const Vector3 dirs[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0.3f, -0.5f, 0.8f}};
    for (Vector3 d : dirs) {
        // From inside, the ray meets the back of a wall, which doesn't block.
        EXPECT_FALSE(IsOccluded(t.scene(), {0, 0, 0}, d));
        // From outside, heading for the box, its front faces block.
        EXPECT_TRUE(IsOccluded(t.scene(), {-4 * d.x, -4 * d.y, -4 * d.z}, d));
    }
}

TEST(OcclusionFilter, GhostAndMaskMeshesBlockToo)
{
    for (int flags : {MESH_GHOST, MESH_MASK}) {
        TestScene t;
        t.add(rect_y(-1, -1, 1, 1, 0, flat_material({1, 1, 1})), flags);
        t.commit();
        // Unlike primary rays, occlusion rays don't pass through ghosts.
        EXPECT_TRUE(IsOccluded(t.scene(), {0, 5, 0}, {0, -1, 0})) << flags;
    }
}
