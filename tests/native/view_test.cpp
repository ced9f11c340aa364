/*
 * Tests the path from a committed scene to an image: inverting the projection, finding the padded
 * screen bounds, refusing bounds that are too large, and rendering. Most tests build a TestScene,
 * add meshes, commit, and only then render or ask for the refusal message. Several replace the
 * context's projection, lights or thread pool after the commit, relying on the next render to pick
 * up the new value. With an identity projection and view, scene units are pixels, so expected
 * sizes can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/vector_math.h"
#include "render/view.h"
#include "test_scenes.h"

using namespace VelGen::test;

namespace {

// Renders the view and returns the text of the runtime_error it throws, or an empty string when it
// renders. Other exception types pass through and fail the test.
std::string oversized_message(Context& ctx, Matrix3 view)
{
    try {
        ContextRenderViewInternal(ctx, view, false);
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "";
}

// Rotation about the vertical axis; the entries not set here are taken to be zero. The angle goes
// through double, so 90 degrees leaves a cosine of about 6e-17 instead of an exact zero, and a
// test that needs an exact quarter turn must write the matrix out.
Matrix3 rotation_y(float degrees)
{
    const double r = degrees * 3.14159265358979323846 / 180.0;
    Matrix3 m;
    m.m[0] = static_cast<float>(std::cos(r));
    m.m[2] = static_cast<float>(std::sin(r));
    m.m[4] = 1.0f;
    m.m[6] = static_cast<float>(-std::sin(r));
    m.m[8] = static_cast<float>(std::cos(r));
    return m;
}

// Leaves flags at Material's default, unlike flat_material, which passes MATERIAL_NO_AO unless
// told otherwise.
Material lit(Vector3 c, uint8_t region = 0)
{
    Material m;
    m.color = c;
    m.region = region;
    m.ambient_color = {0.05f, 0.05f, 0.05f};
    return m;
}

// One hemisphere light and one directional light with its shadow switched on, so a render goes
// through both kinds.
std::vector<Light> two_lights()
{
    Light hemi;
    hemi.type = LIGHT_HEMI;
    hemi.direction = {0, 1, 0};
    hemi.intensity = 0.6f;
    Light sun;
    sun.type = LIGHT_DIFFUSE;
    sun.shadow = 1;
    sun.direction = {-0.5f, 1, -0.3f};
    sun.intensity = 0.8f;
    return {hemi, sun};
}

}  // namespace

TEST(InverseOrIdentity, InvertsAndFallsBackToIdentity)
{
    Matrix3 p = projection_basis(1.0f);
    Matrix3 inv = InverseOrIdentity(p);
    Matrix3 prod = multiply(p, inv);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(prod.m[3 * r + c], r == c ? 1.0f : 0.0f, 1e-6) << r << c;
        }
    }
    Matrix3 singular;
    singular.m[0] = 1;
    singular.m[1] = 2;
    singular.m[3] = 2;
    singular.m[4] = 4;  // rows 0 and 1 parallel, row 2 zero
    Matrix3 id = InverseOrIdentity(singular);
    // Indices 0, 4 and 8 are the diagonal of the 3x3 matrix.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(id.m[i], (i % 4 == 0) ? 1.0f : 0.0f);
    }
    // A tiny but non-zero determinant is still inverted.
    Matrix3 tiny = identity_matrix();
    // The determinant is about 1e-36, still a normal float, so a cutoff at some small epsilon
    // would wrongly return the identity here.
    tiny.m[0] = tiny.m[4] = tiny.m[8] = 1e-12f;
    EXPECT_FLOAT_EQ(InverseOrIdentity(tiny).m[0], 1e12f);
}

TEST(SceneScreenBounds, EmptySceneAndPaddedBox)
{
    TestScene t;
    ScreenBounds e = SceneScreenBounds(t.scene(), projection_basis(1.0f));
    EXPECT_EQ(e.min_x, -1);
    EXPECT_EQ(e.min_y, -1);
    EXPECT_EQ(e.max_x, 1);
    EXPECT_EQ(e.max_y, 1);

    // One point at screen (10.3, 4.6) under the identity projection.
    t.add(make_mesh({{10.3f, 4.6f, 0.0f}}, {}, lit({1, 1, 1})));
    ScreenBounds b = SceneScreenBounds(t.scene(), identity_matrix());
    // The mesh has no faces, so the bounds come from vertices alone. Each side is rounded outward
    // and then padded by one: floor(10.3) - 1 = 9 and ceil(10.3) + 1 = 12.
    EXPECT_EQ(b.min_x, 9);
    EXPECT_EQ(b.min_y, 3);
    EXPECT_EQ(b.max_x, 12);
    EXPECT_EQ(b.max_y, 6);
}

TEST(RenderView, EmptySceneGivesOneBlankPixel)
{
    TestScene t;
    t.commit();
    for (bool silhouette : {false, true}) {
        Image img = ContextRenderViewInternal(t.ctx, identity_matrix(), silhouette);
        EXPECT_EQ(img.width, 1);
        EXPECT_EQ(img.height, 1);
        EXPECT_EQ(img.x_offset, -2);
        EXPECT_EQ(img.y_offset, -2);
        // One pixel of index 0, with the same offsets for both values of silhouette.
        EXPECT_EQ(img.pixels, std::vector<uint8_t>{0});
    }
}

TEST(RenderView, SideLimitIsInclusiveAndWidthComesFirst)
{
    // Points on the screen x axis under the identity projection: the padded
    // width is (max ceil + 1) - (min floor - 1) + 1.
    auto scene_width = [](float span) {
        TestScene t;
        t.add(make_mesh({{0.0f, 0.0f, 0.0f}, {span, 0.0f, 0.0f}}, {}, lit({1, 1, 1})));
        t.commit();
        t.ctx.projection = identity_matrix();
        return oversized_message(t.ctx, identity_matrix());
    };
    // The x bounds run from 0 - 1 = -1 to 16381 + 1 = 16382, which is 16384 columns and exactly
    // the limit. One more unit of span gives 16385. The height is 3 because y = 0 pads to -1 .. 1.
    EXPECT_EQ(scene_width(16381.0f), "");  // 16384 wide renders
    EXPECT_EQ(scene_width(16382.0f),
              "Scene bounds too large to render (16385x3 pixels; max 16384x16384). Check units_per_tile or scene "
              "scale.");

    // The same sum on the other axis: 20001 - (-1) + 1 = 20003 rows. The unequal sides also show
    // that the message puts width before height.
    TestScene tall;
    tall.add(make_mesh({{0.0f, 0.0f, 0.0f}, {0.0f, 20000.0f, 0.0f}}, {}, lit({1, 1, 1})));
    tall.commit();
    tall.ctx.projection = identity_matrix();
    EXPECT_EQ(oversized_message(tall.ctx, identity_matrix()),
              "Scene bounds too large to render (3x20003 pixels; max 16384x16384). Check units_per_tile or scene "
              "scale.");
}

TEST(RenderView, NonFiniteOrHugeScreenPositionsAreRefused)
{
    const std::string prefix = "Scene bounds too large to render (";
    {
        TestScene t({}, DITHER_NONE, 1.0f, 0.0f);  // upt 0: an infinite basis
        t.add(rect_y(-1, -1, 1, 1, 0, lit({1, 1, 1})));
        t.commit();
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the prefix.
        EXPECT_EQ(oversized_message(t.ctx, identity_matrix()).rfind(prefix, 0), 0u);
    }
    {
        TestScene t;
        t.add(make_mesh({{0, 0, 0}, {INFINITY, 0, 0}, {0, 0, 1}}, {{{0, 1, 2}}}, lit({1, 1, 1})));
        t.commit();
        EXPECT_EQ(oversized_message(t.ctx, identity_matrix()).rfind(prefix, 0), 0u);
    }
    {
        TestScene t;
        // 3e9 is finite but beyond the largest 32-bit int, 2147483647, so the range has to be
        // checked before any conversion to int.
        t.add(make_mesh({{0, 0, 0}, {3e9f, 0, 0}}, {}, lit({1, 1, 1})));
        t.commit();
        t.ctx.projection = identity_matrix();
        EXPECT_EQ(oversized_message(t.ctx, identity_matrix()).rfind(prefix, 0), 0u);
    }
    {
        // A small scene far away: its position, not its size, is out of
        // range. The message must not claim a size within the limit.
        TestScene t;
        // Floats near 1e9 are 64 apart, so adding 1 changes nothing and the three corners
        // coincide. The expected height of 3 is a single row plus its padding, while the reported
        // width is 2^32.
        t.add(make_mesh({{1e9f, 0, -1e9f}, {1e9f, 0, -1e9f + 1}, {1e9f + 1, 0, -1e9f}}, {{{0, 1, 2}}}, lit({1, 1, 1})));
        t.commit();
        EXPECT_EQ(oversized_message(t.ctx, identity_matrix()),
                  "Scene bounds too large to render (4294967296x3 pixels; max 16384x16384). Check units_per_tile or "
                  "scene scale.");
    }
    {
        TestScene t;
        t.add(rect_y(-1, -1, 1, 1, 0, lit({1, 1, 1})));
        t.commit();
        Matrix3 nan_view = identity_matrix();
        // Comparisons with NaN are false, so a plain "larger than the limit" test would let this
        // view through.
        nan_view.m[0] = NAN;
        EXPECT_EQ(oversized_message(t.ctx, nan_view).rfind(prefix, 0), 0u);
        // The context is still fine for a sane view.
        EXPECT_GT(ContextRenderViewInternal(t.ctx, identity_matrix(), false).width, 1);
    }
}

TEST(RenderView, OutputIsIndependentOfThreadCountAndRepeatable)
{
    // Floyd-Steinberg dithering carries each pixel's error on to its neighbours, so a change in
    // processing order would show up in the pixels.
    TestScene t(two_lights(), DITHER_FLOYD_STEINBERG);
    t.add(rect_y(-2, -2, 2, 2, 0, lit({0.3f, 0.6f, 0.2f})));
    t.add(box({-0.5f, 0, -0.5f}, {0.5f, 1.2f, 0.5f}, lit({0.8f, 0.3f, 0.2f}, 0)));
    t.commit();
    const Matrix3 view = rotation_y(90.0f);
    Image first = ContextRenderViewInternal(t.ctx, view, false);
    Image again = ContextRenderViewInternal(t.ctx, view, false);
    // Replacing the pool destroys the previous one, which is idle because the render has returned.
    t.ctx.thread_pool = std::make_unique<ThreadPool>(1);
    Image single = ContextRenderViewInternal(t.ctx, view, false);
    t.ctx.thread_pool = std::make_unique<ThreadPool>(7);
    Image seven = ContextRenderViewInternal(t.ctx, view, false);
    for (Image const* img : {&again, &single, &seven}) {
        EXPECT_EQ(img->width, first.width);
        EXPECT_EQ(img->height, first.height);
        EXPECT_EQ(img->x_offset, first.x_offset);
        EXPECT_EQ(img->y_offset, first.y_offset);
        EXPECT_EQ(img->pixels, first.pixels);
    }
    // The scene shows up with more than one colour.
    std::vector<bool> seen(256, false);
    int distinct = 0;
    for (uint8_t p : first.pixels) {
        // Adds one the first time a palette index appears.
        distinct += !seen[p];
        seen[p] = true;
    }
    EXPECT_GT(distinct, 3);
}

TEST(RenderView, LightsStayFixedRelativeToTheViewer)
{
    // A square box looks the same after a quarter turn, so with the light
    // turned along with the view the two images must match; a light left in
    // world space would light other faces.
    Light sun;
    sun.type = LIGHT_DIFFUSE;
    sun.direction = {0.9f, 0.6f, -0.2f};
    sun.intensity = 1.0f;
    TestScene t({sun});
    Material m = lit({0.6f, 0.6f, 0.6f});
    m.flags = MATERIAL_NO_AO;
    auto b = box({-1, 0, -1}, {1, 1, 1}, m);
    // Flat normals per face: split the shared corners.
    std::vector<Vector3> v;
    std::vector<Vector3> n;
    std::vector<std::array<uint32_t, 3>> f;
    // box shares its eight corners and gives them all one upward normal, which would light every
    // side alike. Giving each of the 12 triangles its own three vertices makes 36, each with its
    // face's normal.
    for (Face const& face : b->faces) {
        Vector3 a = b->vertices[face.indices[0]], c1 = b->vertices[face.indices[1]], c2 = b->vertices[face.indices[2]];
        Vector3 e1{c1.x - a.x, c1.y - a.y, c1.z - a.z}, e2{c2.x - a.x, c2.y - a.y, c2.z - a.z};
        // The cross product follows the winding, so it points outward: face {0, 2, 1} has e1 = (2,
        // 1, 0) and e2 = (2, 0, 0), giving (0, 0, -2).
        Vector3 normal{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
        uint32_t base = static_cast<uint32_t>(v.size());
        v.insert(v.end(), {a, c1, c2});
        n.insert(n.end(), {normal, normal, normal});
        f.push_back({base, base + 1, base + 2});
    }
    auto flat = make_mesh(v, f, m);
    // make_mesh filled in one default normal and bound the view already, so bind_view runs again
    // after the normals are replaced.
    flat->normals = n;
    flat->bind_view();
    t.add(std::move(flat));
    t.commit();

    Matrix3 quarter;  // exact quarter turn about the vertical axis
    // Written out because rotation_y(90) is not exact, and the images are compared pixel for
    // pixel.
    quarter.m[2] = 1.0f;
    quarter.m[4] = 1.0f;
    quarter.m[6] = -1.0f;
    Image a = ContextRenderViewInternal(t.ctx, identity_matrix(), false);
    Image b2 = ContextRenderViewInternal(t.ctx, quarter, false);
    // Fatal checks, since comparing pixels means little when the sizes differ.
    ASSERT_EQ(a.width, b2.width);
    ASSERT_EQ(a.height, b2.height);
    EXPECT_EQ(a.pixels, b2.pixels);

    // The match above is not for want of contrast: another light direction
    // gives another image.
    Light other = sun;
    other.direction = {0.0f, 0.6f, 0.9f};
    t.ctx.lights = {other};
    Image c = ContextRenderViewInternal(t.ctx, identity_matrix(), false);
    EXPECT_NE(c.pixels, a.pixels);
}
