/*
 * Checks the projection matrix, the life of a render context and its scene, and the way device
 * errors surface, by calling the functions directly and reading back public fields. A context gets
 * its device and settings from context_init; context_begin_render and context_end_render then open
 * and close its scene. The error test provokes a real device error and expects the next check to
 * turn it into a single exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "core/device_error.h"
#include "test_scenes.h"

using namespace VelGen::test;

TEST(Projection, BasisLiteralsAndScale)
{
    Matrix3 one = projection_basis(1.0f);
    const float expected[9] = {32.0f, 0.0f, -32.0f, -16.0f, -39.191833f, -16.0f, 27.712812f, -22.627417f, 27.712812f};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(one.m[i], expected[i]) << i;
    }
    // The height literal is one ulp below 16 * sqrt(6) rounded to float.
    EXPECT_NE(one.m[4], -static_cast<float>(16.0 * std::sqrt(6.0)));

    Matrix3 two = projection_basis(2.0f);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(two.m[i], expected[i] / 2.0f) << i;
    }
    // The zero must stay +0 at every scale: computed as 0 / u it would be -0 for u = -1 and NaN
    // for u = 0. EXPECT_EQ takes -0 for 0, hence the sign check.
    for (float u : {0.5f, 3.0f, -1.0f, 0.0f}) {
        Matrix3 m = projection_basis(u);
        EXPECT_EQ(m.m[1], 0.0f);
        EXPECT_FALSE(std::signbit(m.m[1]));
    }
}

TEST(Projection, RowsAreOrthogonalWithEqualLength)
{
    Matrix3 p = projection_basis(1.0f);
    auto row = [&](int r) { return Vector3{p.m[3 * r], p.m[3 * r + 1], p.m[3 * r + 2]}; };
    auto d = [](Vector3 a, Vector3 b) { return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z; };
    // Row 0 is (32, 0, -32), so its squared length is 2048, and the other two rows must match it.
    const double len2 = 2.0 * 32.0 * 32.0;
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(d(row(r), row(r)), len2, 1e-3);
        for (int s = r + 1; s < 3; ++s) {
            EXPECT_NEAR(d(row(r), row(s)), 0.0, 1e-3);
        }
    }
}

TEST(Context, InitStoresSettingsAndStartsPool)
{
    Context ctx;
    Light lights[2];
    lights[0].type = LIGHT_DIFFUSE;
    lights[0].intensity = 0.5f;
    lights[1].type = 7;
    context_init(ctx, lights, 2, DITHER_BAYER, 3.5f, make_palette(), 2.0f);
    ASSERT_TRUE(ctx.device);
    ASSERT_TRUE(ctx.thread_pool);
    EXPECT_GE(ctx.thread_pool->worker_count(), 1u);
    ASSERT_EQ(ctx.lights.size(), 2u);
    EXPECT_EQ(ctx.lights[1].type, 7);
    EXPECT_EQ(ctx.dither_mode, DITHER_BAYER);
    EXPECT_EQ(ctx.stability, 3.5f);
    // 32 at scale 1, divided by the scale of 2 passed in.
    EXPECT_EQ(ctx.projection.m[0], 16.0f);
    EXPECT_EQ(ctx.scene, nullptr);
    context_release_device(ctx);
    EXPECT_FALSE(ctx.device);
}

TEST(Context, EmptyLightListIsUsable)
{
    TestScene t;
    EXPECT_TRUE(t.ctx.lights.empty());
    t.commit();
}

TEST(Context, SceneCycleStartsFreshEachTime)
{
    TestScene t;
    t.add(rect_y(-1, -1, 1, 1, 0, flat_material({1, 1, 1})), MESH_MASK | MESH_GHOST);
    EXPECT_EQ(t.scene().mesh_count, 1u);
    context_end_render(t.ctx);
    EXPECT_EQ(t.ctx.scene, nullptr);
    context_end_render(t.ctx);  // no scene: nothing happens

    context_begin_render(t.ctx);
    Scene& s = t.scene();
    EXPECT_EQ(s.mesh_count, 0u);
    EXPECT_TRUE(s.mask_meshes.none());
    EXPECT_TRUE(s.ghost_meshes.none());
    EXPECT_TRUE(s.empty());
    // Empty bounds start inside out, so that the first point compared with them replaces both
    // ends.
    EXPECT_EQ(s.min_x, INFINITY);
    EXPECT_EQ(s.max_z, -INFINITY);
    for (const Mesh* m : s.meshes) {
        EXPECT_EQ(m, nullptr);
    }
}

TEST(Context, BeginRenderReplacesAnOpenScene)
{
    TestScene t;
    Scene* first = t.ctx.scene.get();
    t.add(rect_y(-1, -1, 1, 1, 0, flat_material({1, 1, 1})));
    context_begin_render(t.ctx);
    // The old pointer is only compared, never followed, as its scene may be gone by now.
    EXPECT_NE(t.ctx.scene.get(), first);
    EXPECT_EQ(t.scene().mesh_count, 0u);
}

TEST(Scene, MaskBitRange)
{
    TestScene t;
    EXPECT_FALSE(t.scene().is_mask(0));
    EXPECT_FALSE(t.scene().is_mask(127));
    // 128 is one past the last valid index, and -1 turns into a huge position when converted to an
    // unsigned type.
    for (int bad : {128, -1}) {
        try {
            t.scene().is_mask(bad);
            FAIL() << bad;
        } catch (std::out_of_range const& e) {
            EXPECT_STREQ(e.what(), "invalid bitset position");
        }
    }
}

TEST(DeviceError, ReportedErrorThrowsOnceWithFramedMessage)
{
    Context ctx;
    context_init(ctx, nullptr, 0, 0, 1.0f, make_palette(), 1.0f);
    // Drops any error already recorded, so that the one caught below comes from the bad geometry
    // type.
    clear_device_error();
    // An invalid argument makes the device call its error callback.
    rtcNewGeometry(ctx.device.get(), static_cast<RTCGeometryType>(999));
    try {
        throw_if_device_error();
        FAIL() << "expected a device error";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Embree error ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(": "), std::string::npos);
    }
    // The first throw used up the recorded error.
    EXPECT_NO_THROW(throw_if_device_error());
}
