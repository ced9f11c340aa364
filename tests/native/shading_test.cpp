/*
 * Shades single points through ShadeSample and compares the colour, region, flags and depths with
 * values worked out by hand. Most tests put a floor at y = 0 and look straight down from y = 10
 * with the shade helper, so normal and view direction are known and each light term reduces to
 * simple arithmetic. Ambient occlusion multiplies the whole colour, so materials switch it off
 * unless it is what the test is about. The remaining tests call AmbientOcclusion, SampleTexture
 * and the AoDirection functions directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/vector_math.h"
#include "render/shading.h"
#include "test_scenes.h"

using namespace VelGen::test;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Screen (x, y) looks straight down onto world (x, ?, y); depth -10 is y = 10.
Matrix3 top_down()
{
    Matrix3 m;
    // The rows multiply (x, y, depth): world x = x, world y = -depth and world z = y. Depth
    // therefore grows downwards, and the ray direction is (0, -1, 0).
    m.m[0] = 1.0f;
    m.m[5] = -1.0f;
    m.m[7] = 1.0f;
    return m;
}

// Depth starts at infinity and first_depth at 0, values a hit in these scenes doesn't produce, so
// a test can tell whether ShadeSample wrote the field or left it.
Sample reset_sample()
{
    return Sample{{0, 0, 0}, kInf, 0.0f, 0, 255};
}

// The direction points from the surface towards the light.
Light light(uint16_t type, Vector3 direction, float intensity, bool shadow = false)
{
    Light l;
    l.type = type;
    l.direction = direction;
    l.intensity = intensity;
    l.shadow = shadow ? 1 : 0;
    return l;
}

Sample shade(TestScene& t, std::vector<Light> const& lights, float x = 0.0f, float y = 0.0f)
{
    Sample s = reset_sample();
    ShadeSample(t.scene(), x, y, top_down(), -10.0f, lights, s);
    return s;
}

void expect_color(Vector3 c, Vector3 expected, const char* what)
{
    EXPECT_FLOAT_EQ(c.x, expected.x) << what;
    EXPECT_FLOAT_EQ(c.y, expected.y) << what;
    EXPECT_FLOAT_EQ(c.z, expected.z) << what;
}

const Vector3 kBase{0.2f, 0.4f, 0.6f};
const Vector3 kSpecular{0.1f, 0.2f, 0.3f};

// Occlusion is off by default so that light terms can be checked alone; passing 0 as flags turns
// it on. Region 3 differs from the 255 of an empty sample, which shows that a hit was recorded.
Material lit_material(uint16_t flags = MATERIAL_NO_AO, float exponent = 4.0f)
{
    Material m = flat_material({0, 0, 0}, flags, 3);
    m.color = kBase;
    m.specular_color = kSpecular;
    m.specular_exponent = exponent;
    return m;
}

}  // namespace

TEST(Shading, LightTermsAtTheirEdgeValues)
{
    // With N the normal and L the light direction, the hemi cases fit 0.5 + 0.5 * dot(N, L): 1
    // along the normal, 0.5 across it and 0 against it. Diffuse is cut off at 0 for a light from
    // behind. In the mirror case view and light share one line, so the cosine is 1 and the result
    // is the intensity 2 times kSpecular.
    struct Case {
        const char* what;
        Light light;
        // A light facing away has its cosine clamped to 0. To the power 4 that is 0, but to the
        // power 0 it is 1, so exponent 0 keeps the full specular term.
        float exponent;
        Vector3 expected;
    } cases[] = {
        {"hemi along the normal", light(LIGHT_HEMI, {0, 1, 0}, 1.0f), 4, kBase},
        {"hemi against the normal", light(LIGHT_HEMI, {0, -1, 0}, 1.0f), 4, {0, 0, 0}},
        {"hemi perpendicular", light(LIGHT_HEMI, {1, 0, 0}, 1.0f), 4, scale(kBase, 0.5f)},
        {"diffuse behind", light(LIGHT_DIFFUSE, {0, -1, 0}, 1.0f), 4, {0, 0, 0}},
        {"diffuse half intensity", light(LIGHT_DIFFUSE, {0, 1, 0}, 0.5f), 4, scale(kBase, 0.5f)},
        {"specular mirror", light(LIGHT_SPECULAR, {0, 1, 0}, 2.0f), 4, scale(kSpecular, 2.0f)},
        {"specular exponent 0 facing away", light(LIGHT_SPECULAR, {0, -1, 0}, 2.0f), 0, scale(kSpecular, 2.0f)},
        {"specular away", light(LIGHT_SPECULAR, {0, -1, 0}, 2.0f), 4, {0, 0, 0}},
        {"unknown type shades as specular", light(9, {0, 1, 0}, 1.0f), 4, kSpecular},
    };
    for (Case const& c : cases) {
        TestScene t;
        t.add(rect_y(-1, -1, 1, 1, 0, lit_material(MATERIAL_NO_AO, c.exponent)));
        t.commit();
        Sample s = shade(t, {c.light});
        expect_color(s.color, c.expected, c.what);
        EXPECT_EQ(s.region, 3) << c.what;
        EXPECT_FLOAT_EQ(s.depth, 10.0f) << c.what;
        EXPECT_FLOAT_EQ(s.first_depth, 10.0f) << c.what;
    }
}

TEST(Shading, AmbientAddsDirectlyAndLightsSum)
{
    TestScene t;
    Material m = lit_material();
    m.ambient_color = {0.05f, 0.1f, 0.0f};
    t.add(rect_y(-1, -1, 1, 1, 0, m));
    t.commit();
    Sample s = shade(t, {light(LIGHT_HEMI, {1, 0, 0}, 1.0f), light(LIGHT_DIFFUSE, {0, 1, 0}, 0.5f)});
    // The hemi light across the normal gives half of kBase and the diffuse light at half intensity
    // the other half, so the total is (0.05 + 0.2, 0.1 + 0.4, 0 + 0.6) = (0.25, 0.5, 0.6).
    Vector3 lights = add(scale(kBase, 0.5f), scale(kBase, 0.5f));
    expect_color(s.color, add(m.ambient_color, lights), "ambient + hemi + diffuse");
}

TEST(Shading, ShadowRaysBlockOnlyShadowCastingLights)
{
    TestScene t;
    t.add(rect_y(-1, -1, 1, 1, 0, lit_material()));
    // A roof off to the side, facing down, between the point and the light.
    t.add(rect_y(1.5f, -1, 2.5f, 1, 2, lit_material(), false));
    t.commit();
    // From the origin this reaches the roof's height of 2 at x = 2, the middle of the roof. It is
    // used at its given length: the dot product with the normal is 1, not 0.707, which is why the
    // unblocked light gives the full kBase.
    const Vector3 towards_light{1, 1, 0};
    for (uint16_t type : {LIGHT_HEMI, LIGHT_DIFFUSE, LIGHT_SPECULAR}) {
        Sample blocked = shade(t, {light(type, towards_light, 1.0f, true)});
        expect_color(blocked.color, {0, 0, 0}, "shadowed");
    }
    Sample lit = shade(t, {light(LIGHT_DIFFUSE, towards_light, 1.0f, false)});
    expect_color(lit.color, kBase, "same light without shadow");
    // A light from the other side is not blocked.
    Sample other = shade(t, {light(LIGHT_DIFFUSE, {-1, 1, 0}, 1.0f, true)});
    expect_color(other.color, kBase, "unblocked shadow light");
}

TEST(Shading, RemappableUsesTheBrightestChannelAsGrey)
{
    TestScene t;
    Material m = lit_material(MATERIAL_NO_AO | MATERIAL_IS_REMAPPABLE);
    // The largest channel, 0.5, replaces all three. The ambient colour isn't turned to grey, so
    // red alone ends at 0.5 + 0.1 = 0.6.
    m.color = {0.2f, 0.5f, 0.1f};
    m.ambient_color = {0.1f, 0, 0};
    t.add(rect_y(-1, -1, 1, 1, 0, m));
    t.commit();
    Sample s = shade(t, {light(LIGHT_HEMI, {0, 1, 0}, 1.0f)});
    expect_color(s.color, {0.6f, 0.5f, 0.5f}, "grey base plus untouched ambient");
}

TEST(Shading, MaskHitsAreEmptyAndFlagged)
{
    for (int variant = 0; variant < 2; ++variant) {
        TestScene t;
        Material m = lit_material(variant == 0 ? MATERIAL_BACKGROUND_AA : MATERIAL_IS_MASK);
        // Variant 0 is masked through the mesh flag and variant 1 through the material flag; both
        // must give the same kind of sample.
        t.add(rect_y(-1, -1, 1, 1, 0, m), variant == 0 ? MESH_MASK : 0);
        t.commit();
        Sample s = shade(t, {light(LIGHT_HEMI, {0, 1, 0}, 1.0f)});
        expect_color(s.color, {0, 0, 0}, "mask");
        EXPECT_EQ(s.region, 255);
        // The material's own flags are kept and the mask bit is added, even when the mask came
        // from the mesh.
        EXPECT_EQ(s.flags, m.flags | MATERIAL_IS_MASK);
        EXPECT_FLOAT_EQ(s.depth, 10.0f);
        // Still the value from reset_sample: a mask hit writes depth but not first_depth.
        EXPECT_EQ(s.first_depth, 0.0f);
    }
}

TEST(Shading, MissRecordsOnlyFirstDepth)
{
    TestScene t;
    t.add(rect_y(-1, -1, 1, 1, 3, lit_material()), MESH_GHOST);
    t.commit();
    Sample miss = shade(t, {}, 5.0f, 5.0f);
    // Infinity replaces the 0 set by reset_sample, so a miss does write this field, while depth
    // and region stay as they were.
    EXPECT_EQ(miss.first_depth, kInf);
    EXPECT_EQ(miss.region, 255);
    EXPECT_EQ(miss.depth, kInf);
    Sample ghost_only = shade(t, {});
    EXPECT_FLOAT_EQ(ghost_only.first_depth, 7.0f);
    EXPECT_EQ(ghost_only.region, 255);
}

TEST(AmbientOcclusion, OpenPlaneIsFullyLit)
{
    TestScene t;
    Material m = lit_material(0);
    m.ambient_color = {0.25f, 0.5f, 1.0f};
    t.add(rect_y(-5, -5, 5, 5, 0, m));
    t.commit();
    // With no lights the colour is the ambient colour times the occlusion factor A, so it shows A
    // directly.
    Sample s = shade(t, {});
    expect_color(s.color, m.ambient_color, "A = 1");
}

TEST(AmbientOcclusion, FrontFacingEnclosureBlacksOut)
{
    TestScene t;
    Material m = lit_material(0);
    m.ambient_color = {0.25f, 0.5f, 1.0f};
    t.add(rect_y(-1, -1, 1, 1, 0, m));
    // A ghost shell around the floor, its front faces turned inwards.
    t.add(box({-3, -3, -3}, {3, 3, 3}, m, true), MESH_GHOST);
    t.commit();
    // The primary ray starts above the shell and passes its top because the shell is a ghost. The
    // occlusion rays from the floor do count ghosts and are all blocked.
    Sample s = shade(t, {light(LIGHT_HEMI, {0, 1, 0}, 1.0f)});
    expect_color(s.color, {0, 0, 0}, "A = 0, ambient included");
    // Black from occlusion is still a covered sample, unlike a mask hit with its region of 255.
    EXPECT_EQ(s.region, 3);

    // The same shell facing outwards lets every ray leave.
    TestScene open;
    open.add(rect_y(-1, -1, 1, 1, 0, m));
    open.add(box({-3, -3, -3}, {3, 3, 3}, m, false), MESH_GHOST);
    open.commit();
    expect_color(shade(open, {}).color, m.ambient_color, "A = 1");
}

TEST(AmbientOcclusion, PartialCoverIsAStableMultipleOfOneThirtySecond)
{
    TestScene t;
    t.add(rect_y(-5, -5, 5, 5, 0, lit_material(0)));
    t.add(box({0.5f, 0, -5}, {1.5f, 4, 5}, lit_material(0)));  // a wall beside the point
    t.commit();
    const Vector3 P{0.2f, 0.0f, 0.3f}, N{0, 1, 0};
    float a = AmbientOcclusion(t.scene(), P, N);
    EXPECT_GT(a, 0.0f);
    EXPECT_LT(a, 1.0f);
    // The sampler casts 8 * 4 = 32 rays and A is the share that gets away. Multiples of 1/32 are
    // exact in a float, so an exact comparison is right here.
    EXPECT_EQ(a * 32.0f, std::floor(a * 32.0f));
    // A pattern seeded by the position alone: same answer on any thread.
    float from_worker = -1.0f;
    t.ctx.thread_pool->run(1, [&](int) { from_worker = AmbientOcclusion(t.scene(), P, N); });
    EXPECT_EQ(from_worker, a);
}

TEST(Texture, NearestTexelWithWrapAround)
{
    // Each texel holds its own column in x and row in y, so the colour read back names the texel
    // that was picked.
    std::vector<Vector3> texels = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0},
                                   {0, 1, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}};
    Texture tex{4, 2, texels.data(), texels.size()};
    // The fraction of u times the width, rounded down, is the column: -0.25 wraps to 0.75 and 0.75
    // * 4 = 3. For -1e-9 the wrapped value rounds to 1 in a float, which would give column 4, past
    // the end, so it must go back to 0. Non-finite coordinates read texel (0, 0).
    struct Case {
        float u, v;
        float column, row;
    } cases[] = {
        {0.25f, 0.0f, 1, 0}, {1.25f, 0.0f, 1, 0},         {-0.25f, 0.0f, 3, 0},
        {0.75f, 0.0f, 3, 0}, {0.999f, 0.0f, 3, 0},        {0.0f, 0.5f, 0, 1},
        {0.0f, -0.5f, 0, 1}, {0.5f, 2.75f, 2, 1},         {-1e-9f, 0.0f, 0, 0},  // rounds to exactly 1 after wrapping
        {NAN, NAN, 0, 0},    {INFINITY, -INFINITY, 0, 0},
    };
    for (Case const& c : cases) {
        Vector3 t = SampleTexture(tex, c.u, c.v);
        EXPECT_EQ(t.x, c.column) << c.u << ", " << c.v;
        EXPECT_EQ(t.y, c.row) << c.u << ", " << c.v;
    }
    // A texture without texels gives black instead of reading through its pointer.
    Texture empty;
    Vector3 black = SampleTexture(empty, 0.5f, 0.5f);
    EXPECT_EQ(black.x + black.y + black.z, 0.0f);
}

TEST(Texture, ShadedTexelFollowsTheInterpolatedUv)
{
    std::vector<Vector3> texels = {{0.1f, 0, 0}, {0.2f, 0, 0}, {0.3f, 0, 0}, {0.4f, 0, 0}};
    TestScene t;
    Material m = lit_material(MATERIAL_NO_AO | MATERIAL_HAS_TEXTURE);
    // The texture only points at the texels, so the vector has to outlive the shading calls.
    m.texture = {4, 1, texels.data(), texels.size()};
    auto floor = rect_y(0, -1, 4, 1, 0, m);
    // u follows world x / 4 across the floor.
    floor->uvs = {{0, 0}, {1, 0}, {1, 0}, {0, 0}};
    t.add(std::move(floor));
    t.commit();
    for (int column = 0; column < 4; ++column) {
        // Sampling at column + 0.5 gives u = 0.125, 0.375, 0.625 and 0.875, the texel centres, so
        // small interpolation errors can't tip into a neighbour. The texel replaces the material
        // colour and isn't multiplied with it.
        Sample s = shade(t, {light(LIGHT_HEMI, {0, 1, 0}, 1.0f)}, column + 0.5f, 0.0f);
        EXPECT_FLOAT_EQ(s.color.x, texels[column].x) << column;
    }
}

TEST(Texture, NonFiniteUvsStillReadATexel)
{
    std::vector<Vector3> texels = {{0.5f, 0.25f, 0.125f}};
    TestScene t;
    Material m = lit_material(MATERIAL_NO_AO | MATERIAL_HAS_TEXTURE);
    m.texture = {1, 1, texels.data(), texels.size()};
    auto floor = rect_y(-1, -1, 1, 1, 0, m);
    // Interpolating these corners gives NaN, infinite or huge coordinates, and turning such values
    // into an index unchecked would be undefined behaviour.
    floor->uvs = {{NAN, INFINITY}, {-INFINITY, NAN}, {1e30f, -1e30f}, {NAN, NAN}};
    t.add(std::move(floor));
    t.commit();
    Sample s = shade(t, {light(LIGHT_HEMI, {0, 1, 0}, 1.0f)});
    expect_color(s.color, texels[0], "the only texel");
}

TEST(AmbientOcclusion, EachRayLiesInItsStratumAndBatchesGiveTheSameBits)
{
    // Bases of points and normals all round the sphere; every batch size the
    // sampler uses.
    std::vector<AoBasis> bases;
    for (int n = 0; n < 48; ++n) {
        float const a = 0.37f * static_cast<float>(n), b = 0.11f * static_cast<float>(n) - 2.5f;
        // Spherical coordinates, so N has unit length for any a and b.
        Vector3 const N{std::cos(a) * std::cos(b), std::sin(b), std::sin(a) * std::cos(b)};
        bases.push_back(MakeAoBasis({0.1f * static_cast<float>(n), -0.3f, 2.0f}, N));
    }
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 4; ++j) {
            // Sizes go up in steps of 5 from 1. The loop below takes whole groups only, so bases
            // left over at the end are skipped for that size: groups of 11 would use 44 of the 48.
            for (std::size_t count = 1; count <= kMaxAoBatch; count += 5) {
                for (std::size_t first = 0; first + count <= bases.size(); first += count) {
                    AoBasis const* some[kMaxAoBatch];
                    for (std::size_t k = 0; k < count; ++k) some[k] = &bases[first + k];
                    Vector3 out[kMaxAoBatch];
                    AoDirections(some, count, i, j, out);
                    for (std::size_t k = 0; k < count; ++k) {
                        AoBasis const& b = bases[first + k];
                        Vector3 const d = AoDirection(b, i, j);
                        // Compares bits because == would treat 0 and -0 as equal. Single and
                        // batched directions must agree exactly, or the occlusion of a point would
                        // depend on how it was grouped.
                        ASSERT_EQ(std::memcmp(&d, &out[k], sizeof d), 0) << i << " " << j << " " << k;
                        // The azimuth within stratum i of 8 and the share
                        // across the surface (cos theta) within stratum j of 4.
                        double const along_b = dot(d, b.Bt), along_t = dot(d, b.T), up = dot(d, b.N);
                        // Measured from Bt towards T.
                        double azimuth = std::atan2(along_t, along_b);
                        // atan2 returns -pi to pi, and the lower half is moved up to reach 0 to 2
                        // pi. Values a hair below 0 stay, since they are rounding at the start of
                        // stratum 0 and would otherwise land near 2 pi.
                        if (azimuth < -1e-6) azimuth += 2 * M_PI;
                        EXPECT_GE(azimuth, i * M_PI / 4 - 1e-5);
                        EXPECT_LE(azimuth, (i + 1) * M_PI / 4 + 1e-5);
                        // Rounding can push up slightly past 1, and the root of a negative number
                        // would be NaN.
                        double const cos_elevation = std::sqrt(std::max(0.0, 1.0 - up * up));
                        // Strata run from the surface upwards: j = 0 covers 0.75 to 1 and j = 3
                        // covers 0 to 0.25, the rays nearest the normal.
                        EXPECT_LE(cos_elevation, 1.0 - j * 0.25 + 1e-5);
                        EXPECT_GE(cos_elevation, 1.0 - (j + 1) * 0.25 - 1e-5);
                        EXPECT_NEAR(along_b * along_b + along_t * along_t + up * up, 1.0, 1e-5);
                    }
                }
            }
        }
    }
}
