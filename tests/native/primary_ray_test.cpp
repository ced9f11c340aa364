/*
 * Casts single rays into small scenes built with TestScene and checks what CastPrimaryRay writes
 * into its PrimaryHit. Each of those tests adds meshes, commits, casts and then reads the record;
 * geometry IDs follow the order of adding, so a solid floor added first is 0. Ghost meshes are the
 * main subject: the ray carries on through them, yet the nearest one sets first_depth. The last
 * two tests stand apart and check the ray that ScreenRay builds and the state of a new
 * RenderBuffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render/render_records.h"
#include "render/view.h"
#include "test_scenes.h"

using namespace VelGen::test;

namespace {

const Vector3 kDown{0, -1, 0};
const Vector3 kAbove{0, 10, 0};

Material plain()
{
    return flat_material({1, 1, 1});
}

}  // namespace

TEST(PrimaryRay, HitInterpolatesPositionAndNormalisedNormal)
{
    TestScene t;
    auto floor = rect_y(-1, -1, 1, 1, 0, plain());
    // Corners of length 2 interpolate to length 2, so the 1.0 expected below has to come from
    // normalising.
    floor->normals.assign(4, Vector3{0, 2, 0});  // not unit length
    t.add(std::move(floor));
    t.commit();
    PrimaryHit h;
    ASSERT_TRUE(CastPrimaryRay(t.scene(), {0.25f, 10, -0.5f}, kDown, h));
    EXPECT_EQ(h.geometry_id, 0u);
    // Embree's barycentrics differ in the last bits between its instruction-set classes.
    EXPECT_NEAR(h.position.x, 0.25f, 1e-6);
    EXPECT_NEAR(h.position.y, 0.0f, 1e-6);
    EXPECT_NEAR(h.position.z, -0.5f, 1e-6);
    EXPECT_FLOAT_EQ(h.normal.y, 1.0f);
    EXPECT_FLOAT_EQ(h.depth, 10.0f);
    EXPECT_FLOAT_EQ(h.first_depth, 10.0f);
}

TEST(PrimaryRay, MissLeavesFirstDepthInfinite)
{
    TestScene t;
    t.add(rect_y(-1, -1, 1, 1, 0, plain()));
    t.commit();
    PrimaryHit h;
    // x = 5 and z = 5 lie outside the floor's -1 to 1, so the ray meets nothing at all.
    EXPECT_FALSE(CastPrimaryRay(t.scene(), {5, 10, 5}, kDown, h));
    EXPECT_EQ(h.first_depth, std::numeric_limits<float>::infinity());
}

TEST(PrimaryRay, GhostsArePassedAndRecordedAsFirstDepth)
{
    TestScene t;
    t.add(rect_y(-1, -1, 1, 1, 0, plain()));
    t.add(rect_y(-1, -1, 1, 1, 4, plain()), MESH_GHOST);
    // Lies at 6, so the ray from 10 meets it after 4 units, before the ghost at 4 that was added
    // earlier: distance decides, not the order of adding.
    t.add(rect_y(-1, -1, 1, 1, 6, plain()), MESH_GHOST);
    t.commit();
    PrimaryHit h;
    ASSERT_TRUE(CastPrimaryRay(t.scene(), kAbove, kDown, h));
    EXPECT_EQ(h.geometry_id, 0u);
    EXPECT_FLOAT_EQ(h.depth, 10.0f);
    EXPECT_FLOAT_EQ(h.first_depth, 4.0f);  // the nearer ghost
}

TEST(PrimaryRay, GhostsFarAwayArePassedToo)
{
    // At depths beyond 2048 a step of 0.0001 is below float resolution.
    TestScene t;
    t.add(rect_y(-1, -1, 1, 1, -3010, plain()));
    // Neighbouring floats near 3010 are about 0.00024 apart, so 3010 + 0.0001 rounds back to 3010,
    // and a recast moved on by that much would not leave this ghost.
    t.add(rect_y(-1, -1, 1, 1, -3000, plain()), MESH_GHOST);
    t.commit();
    PrimaryHit h;
    ASSERT_TRUE(CastPrimaryRay(t.scene(), kAbove, kDown, h));
    EXPECT_EQ(h.geometry_id, 0u);
    EXPECT_FLOAT_EQ(h.depth, 3020.0f);
    EXPECT_FLOAT_EQ(h.first_depth, 3010.0f);
}

TEST(PrimaryRay, GhostWithNothingBehindIsAMiss)
{
    TestScene t;
    t.add(rect_y(-1, -1, 1, 1, 3, plain()), MESH_GHOST);
    t.commit();
    PrimaryHit h;
    EXPECT_FALSE(CastPrimaryRay(t.scene(), kAbove, kDown, h));
    // 10 - 3 = 7: the ghost's depth is recorded even though the cast reports a miss.
    EXPECT_FLOAT_EQ(h.first_depth, 7.0f);
}

TEST(PrimaryRay, AfterMaxRecastsTheLastGhostCounts)
{
    // One ghost mesh of 130 stacked floors above a solid floor.
    std::vector<Vector3> v;
    std::vector<std::array<uint32_t, 3>> f;
    for (uint32_t i = 0; i < 130; ++i) {
        // Heights run from 1 up to 1 + 0.05 * 129 = 7.45, so the ray from 100 meets index 129
        // first and hit number n is index 130 - n.
        float y = 1.0f + 0.05f * static_cast<float>(i);
        uint32_t b = static_cast<uint32_t>(v.size());
        v.insert(v.end(), {{-1, y, -1}, {1, y, -1}, {1, y, 1}, {-1, y, 1}});
        f.push_back({b, b + 2, b + 1});
        f.push_back({b, b + 3, b + 2});
    }
    TestScene t;
    t.add(rect_y(-1, -1, 1, 1, 0, plain()));
    t.add(make_mesh(v, f, plain(), {0, 1, 0}), MESH_GHOST);
    t.commit();
    PrimaryHit h;
    ASSERT_TRUE(CastPrimaryRay(t.scene(), {0.1f, 100, 0.1f}, kDown, h));
    EXPECT_EQ(h.geometry_id, 1u);  // still a ghost: the 129th hit
    // From the top floor down, the 129th floor hit is floor index 1.
    EXPECT_NEAR(h.position.y, 1.05f, 1e-4);
}

TEST(ScreenRay, StartsOnTheReferencePlaneAndMovesAlongDepth)
{
    Matrix3 m = projection_basis(1.0f);
    Matrix3 inv = InverseOrIdentity(m);
    Ray r = ScreenRay(inv, 10.0f, -4.0f, -50.0f);
    // Projecting the origin gives back the screen point and the depth.
    Vector3 s{(m.m[0] * r.origin.x + m.m[1] * r.origin.y) + m.m[2] * r.origin.z,
              (m.m[3] * r.origin.x + m.m[4] * r.origin.y) + m.m[5] * r.origin.z,
              (m.m[6] * r.origin.x + m.m[7] * r.origin.y) + m.m[8] * r.origin.z};
    EXPECT_NEAR(s.x, 10.0f, 1e-4);
    EXPECT_NEAR(s.y, -4.0f, 1e-4);
    EXPECT_NEAR(s.z, -50.0f, 1e-4);
    // One unit of ray parameter is one unit of depth.
    float dz = (m.m[6] * r.direction.x + m.m[7] * r.direction.y) + m.m[8] * r.direction.z;
    EXPECT_NEAR(dz, 1.0f, 1e-6);
}

TEST(RenderBuffer, FreshCellsAreEmpty)
{
    RenderBuffer b(3, 2, -1.5f, 0.5f);
    ASSERT_EQ(b.cells.size(), 6u);
    for (Sample const& s : b.cells) {
        // 255 is the region of a cell that nothing covers.
        EXPECT_EQ(s.region, 255);
        EXPECT_EQ(s.flags, 0);
        EXPECT_EQ(s.depth, 0.0f);
        EXPECT_EQ(s.first_depth, 0.0f);
        EXPECT_EQ(s.color.x + s.color.y + s.color.z, 0.0f);
    }
}
