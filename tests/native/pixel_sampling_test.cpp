/*
 * Renders single pixels of small hand-built scenes and checks who owns the pixel and what colour
 * it gets. The centre ray normally picks the region and flags, while sixteen sub-samples supply
 * the colour; background anti-aliasing, masks, ghosts and no-bleed materials each change that
 * rule. Most tests add rectangles to a TestScene and pass it to render_pixel, which commits it and
 * renders one cell. The last tests shade sub-samples in a batch and one at a time, and demand
 * identical bits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/isa.h"
#include "core/vector_math.h"
#include "render/pixel_sampling.h"
#include "render/shading.h"
#include "test_scenes.h"

using namespace VelGen::test;

namespace {

// With the identity as inverse projection, screen (x, y) is world (x, y) and
// rays travel along +z from z = 0, so a surface in the plane z has depth z.
// The tested pixel is centred on (0, 0); its sub-samples sit at +-0.125 and
// +-0.375 in both directions.
Sample render_pixel(TestScene& t, bool silhouette = false)
{
    // The meshes must all be added by now: the scene is committed here, just before it is traced.
    t.commit();
    RenderBuffer buffer(1, 1, 0.0f, 0.0f);
    Matrix3 inverse = identity_matrix();
    // No lights, so a surface contributes its ambient colour alone, or flat grey in a silhouette.
    std::vector<Light> lights;
    ViewJob job{buffer, t.ctx, inverse, 0.0f, silhouette, lights, packet_width(t.ctx.isa)};
    RenderRow(job, 0);
    return buffer.cells[0];
}

// Unlit surfaces show their ambient colour exactly.
Material colored(Vector3 c, uint16_t flags = 0, uint8_t region = 2)
{
    // MATERIAL_NO_AO is added to whatever the caller asks for, which is why the expected flags
    // below include it too.
    return flat_material(c, static_cast<uint16_t>(flags | MATERIAL_NO_AO), region);
}

// The two colours differ in every channel, so a wrong mix or a swapped surface shows up.
const Vector3 kObject{0.8f, 0.4f, 0.2f};
const Vector3 kFloor{0.1f, 0.3f, 0.5f};

void expect_color(Vector3 c, Vector3 expected, const char* what)
{
    EXPECT_FLOAT_EQ(c.x, expected.x) << what;
    EXPECT_FLOAT_EQ(c.y, expected.y) << what;
    EXPECT_FLOAT_EQ(c.z, expected.z) << what;
}

// The weights are used as given and not normalised; callers pass shares that add up to 1.
Vector3 mix(Vector3 a, float wa, Vector3 b, float wb)
{
    return {a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb};
}

}  // namespace

TEST(PixelSampling, EmptyPixelStaysEmpty)
{
    TestScene t;
    // The rectangle starts at 5, far outside the sub-samples' reach of 0.375, so neither the
    // centre nor a sub-sample hits it.
    t.add(rect_z(5, 5, 6, 6, 1, colored(kObject)));
    Sample cell = render_pixel(t);
    EXPECT_EQ(cell.region, 255);
    EXPECT_EQ(cell.flags, 0);
    expect_color(cell.color, {0, 0, 0}, "empty");
}

TEST(PixelSampling, FullCoverageAveragesSubSamples)
{
    TestScene t;
    t.add(rect_z(-2, -2, 2, 2, 3, colored(kObject, MATERIAL_IS_FLAT_SHADED, 4)));
    Sample cell = render_pixel(t);
    EXPECT_EQ(cell.region, 4);
    EXPECT_EQ(cell.flags, MATERIAL_IS_FLAT_SHADED | MATERIAL_NO_AO);
    expect_color(cell.color, kObject, "mean");
}

TEST(PixelSampling, ThinLineHitOnlyByTheCentreHasNoColour)
{
    TestScene t;
    // The strip is 0.02 wide and fits between the sub-sample columns at -0.125 and 0.125. Only the
    // centre ray meets it, so it sets the region but brings no colour.
    t.add(rect_z(-0.01f, -2, 0.01f, 2, 3, colored(kObject, 0, 5)));
    Sample cell = render_pixel(t);
    EXPECT_EQ(cell.region, 5);
    expect_color(cell.color, {0, 0, 0}, "no sub-sample");
}

TEST(PixelSampling, BackgroundAATakesOverHalfCoveredEdge)
{
    struct Case {
        // The factor is the covered share, 8 / 16 = 0.5, and the dark variant takes three quarters
        // of that, 0.375.
        uint16_t flags;
        float factor;
    } cases[] = {{MATERIAL_BACKGROUND_AA, 0.5f}, {MATERIAL_BACKGROUND_AA_DARK, 0.375f}};
    for (Case const& c : cases) {
        TestScene t;
        // Covers the two left sub-sample columns (8 of 16); the centre misses.
        t.add(rect_z(-2, -2, -0.05f, 2, 5, colored(kObject, c.flags, 6)));
        Sample cell = render_pixel(t);
        EXPECT_EQ(cell.region, 6);
        EXPECT_EQ(cell.flags, c.flags | MATERIAL_NO_AO);
        expect_color(cell.color, scale(kObject, c.factor), "edge");
    }
}

TEST(PixelSampling, BackgroundAANeedsFourSubSamples)
{
    TestScene t;
    // Only sub-samples (0, 0), (0, 1) and (0, 2): three of sixteen.
    t.add(rect_z(-2, -2, -0.25f, 0.25f, 5, colored(kObject, MATERIAL_BACKGROUND_AA)));
    Sample cell = render_pixel(t);
    // One sub-sample short of the threshold, so the object gets neither the region nor a faint
    // colour.
    EXPECT_EQ(cell.region, 255);
    expect_color(cell.color, {0, 0, 0}, "empty");
}

TEST(PixelSampling, BackgroundAAAgainstAFloorBehind)
{
    // Six sub-samples on the object; the centre lands on the floor.
    {
        TestScene t;
        t.add(rect_z(-2, -2, -0.05f, 0.25f, 5, colored(kObject, MATERIAL_BACKGROUND_AA, 6)));
        // The floor is 10 - 5 = 5 behind the object, past the limit of 4, so the object takes the
        // pixel from the centre hit. The ten floor sub-samples still count in the divisor but add
        // black: red is 0.8 * 6 / 16 = 0.3.
        t.add(rect_z(-2, -2, 2, 2, 10, colored(kFloor, 0, 1)));
        Sample cell = render_pixel(t);
        EXPECT_EQ(cell.region, 6) << "floor more than 4 behind";
        expect_color(cell.color, scale(kObject, 6.0f / 16.0f), "floor counts as black");
    }
    {
        TestScene t;
        t.add(rect_z(-2, -2, -0.05f, 0.25f, 5, colored(kObject, MATERIAL_BACKGROUND_AA, 6)));
        // Now the gap is 8 - 5 = 3, so the centre's floor keeps the pixel and all sixteen
        // sub-samples mix: red is 0.8 * 6 / 16 + 0.1 * 10 / 16 = 0.3625.
        t.add(rect_z(-2, -2, 2, 2, 8, colored(kFloor, 0, 1)));
        Sample cell = render_pixel(t);
        EXPECT_EQ(cell.region, 1) << "floor within 4";
        expect_color(cell.color, add(scale(kObject, 6.0f / 16.0f), scale(kFloor, 10.0f / 16.0f)), "mean of all");
    }
}

TEST(PixelSampling, GhostInsideTheWindowDropsSubSamplesFromTheEdge)
{
    TestScene t;
    t.add(rect_z(-2, -2, -0.05f, 2, 5, colored(kObject, MATERIAL_BACKGROUND_AA, 6)));
    // A ghost over the right half, nothing kept behind it.
    t.add(rect_z(0.05f, -2, 2, 2, 6, colored(kFloor)), MESH_GHOST);
    // The ghost is 1 behind the object, within the depth window of 4. Its eight sub-samples leave
    // the divisor as well as the sum, so the edge keeps its full colour, where the same edge with
    // nothing beside it gets half.
    Sample cell = render_pixel(t);
    EXPECT_EQ(cell.region, 6);
    expect_color(cell.color, kObject, "only the covered half is considered");
}

TEST(PixelSampling, SilhouetteIsFlatGrey)
{
    TestScene t;
    t.add(rect_z(-2, -2, 2, 2, 3, colored(kObject, 0, 3)));
    Sample cell = render_pixel(t, true);
    EXPECT_EQ(cell.region, 3);
    expect_color(cell.color, {0.5f, 0.5f, 0.5f}, "grey");

    TestScene edge;
    // The edge covers 8 of 16 sub-samples, so the grey is scaled by the same dark factor as a
    // coloured edge.
    edge.add(rect_z(-2, -2, -0.05f, 2, 5, colored(kObject, MATERIAL_BACKGROUND_AA_DARK, 6)));
    expect_color(render_pixel(edge, true).color, {0.1875f, 0.1875f, 0.1875f}, "dark edge: 0.5 x 0.375");
}

TEST(PixelSampling, MaskRules)
{
    {
        TestScene t;
        t.add(rect_z(-2, -2, 2, 2, 5, colored(kObject)));
        // The mask lies in front, at depth 3 against 5, so the centre ray meets it before the
        // object.
        t.add(rect_z(-2, -2, 2, 2, 3, colored(kFloor)), MESH_MASK);
        Sample cell = render_pixel(t);
        EXPECT_EQ(cell.region, 255) << "mask mesh over the centre empties the pixel";
        expect_color(cell.color, {0, 0, 0}, "masked");
    }
    {
        TestScene t;
        t.add(rect_z(-2, -2, 2, 2, 5, colored(kObject)));
        // Here the mask comes from the material flag, not the mesh flag, and covers only the right
        // half. The centre at x = 0 is left of 0.05 and stays on the object. The colour is the
        // mean of the eight object sub-samples; dividing by sixteen would halve it.
        t.add(rect_z(0.05f, -2, 2, 2, 3, colored(kFloor, MATERIAL_IS_MASK)));
        Sample cell = render_pixel(t);
        EXPECT_EQ(cell.region, 2) << "centre off the mask";
        expect_color(cell.color, kObject, "mask sub-samples add no colour");
    }
    {
        TestScene t;
        t.add(rect_z(-2, -2, 2, 2, 3, colored(kFloor, MATERIAL_IS_VISIBLE_MASK, 4)));
        Sample cell = render_pixel(t);
        EXPECT_EQ(cell.region, 4) << "a visible mask is drawn";
        expect_color(cell.color, kFloor, "visible mask colour");
    }
}

TEST(PixelSampling, NoBleedKeepsColourOutOfOtherPixels)
{
    // Each split leaves eight sub-samples on either side; its sign only decides which surface the
    // centre hits. The flag shuts a surface's colour out of pixels owned by another region, but
    // does not stop its own pixel from taking in the neighbour: in the last case red is 0.8 / 2 +
    // 0.1 / 2 = 0.45.
    struct Case {
        float split;     // the left surface ends here, the right one starts
        uint16_t right;  // flags of the right surface
        uint8_t region;  // expected owner
        Vector3 expected;
    } cases[] = {
        {0.05f, MATERIAL_NO_BLEED, 2, kObject},                            // centre on the ordinary left surface
        {0.05f, 0, 2, mix(kObject, 0.5f, kFloor, 0.5f)},                   // without the flag both mix
        {-0.05f, MATERIAL_NO_BLEED, 1, mix(kObject, 0.5f, kFloor, 0.5f)},  // a no-bleed owner takes all
    };
    for (Case const& c : cases) {
        TestScene t;
        t.add(rect_z(-2, -2, c.split, 2, 3, colored(kObject, 0, 2)));
        t.add(rect_z(c.split, -2, 2, 2, 3, colored(kFloor, c.right, 1)));
        Sample cell = render_pixel(t);
        EXPECT_EQ(cell.region, c.region) << c.split << " " << c.right;
        expect_color(cell.color, c.expected, "no-bleed");
    }
}

TEST(PixelSampling, ProbeReportsMaskedHits)
{
    TestScene t;
    t.add(rect_z(-2, -2, 2, 2, 4, colored(kObject)), MESH_MASK);
    t.commit();
    // Unlike a rendered pixel, which a mask empties, the probe still gives the material and depth
    // of what it hit. Both depths agree because nothing lies in front of the mask.
    ProbeResult p = ProbeSample(t.scene(), 0, 0, identity_matrix(), 0.0f);
    ASSERT_NE(p.material, nullptr);
    EXPECT_TRUE(p.masked);
    EXPECT_FLOAT_EQ(p.depth, 4.0f);
    EXPECT_FLOAT_EQ(p.first_depth, 4.0f);
    // A miss reports depth 0, which could be read as a distance, so the null material is what
    // tells it apart.
    ProbeResult miss = ProbeSample(t.scene(), 9, 9, identity_matrix(), 0.0f);
    EXPECT_EQ(miss.material, nullptr);
    EXPECT_FALSE(miss.masked);
    EXPECT_EQ(miss.depth, 0.0f);
}

namespace {

// Shading a pixel's sub-samples together gives each of them bit for bit
// what shading it alone gives: shadows, AO, masks, ghosts, unlit materials,
// at every packet width.
void expect_together_matches_alone(std::vector<Light> const& lights)
{
    TestScene t(lights);
    // Region 3 is given to this material alone, so the count at the end can tell its samples from
    // the rest.
    Material lit = flat_material({0.05f, 0.05f, 0.05f}, 0, 3);
    lit.color = {0.7f, 0.5f, 0.3f};
    lit.specular_color = {0.2f, 0.2f, 0.2f};
    lit.specular_exponent = 12.0f;
    t.add(rect_z(-4, -4, 4, 4, 6, lit));                                              // a wall behind
    t.add(box({-1.5f, -1.5f, 2.0f}, {0.5f, 0.5f, 4.0f}, lit));                        // casts shadows and AO
    t.add(rect_z(0.8f, -2.0f, 1.6f, 2.0f, 3.0f, flat_material({0.2f, 0.2f, 0.2f})));  // no AO
    t.add(rect_z(-3.0f, 1.0f, -2.0f, 2.0f, 1.0f, lit), MESH_MASK);
    t.add(rect_z(1.8f, 1.8f, 3.0f, 3.0f, 1.0f, lit), MESH_GHOST);
    t.commit();

    RenderBuffer buffer(1, 1, 0.0f, 0.0f);
    Matrix3 inverse = identity_matrix();
    size_t lit_samples = 0;
    for (unsigned width : {8u, 16u}) {
        ViewJob job{buffer, t.ctx, inverse, 0.0f, false, lights, width};
        // One scratch serves every pixel at this width, so anything left over from an earlier
        // pixel would show up as a mismatch.
        SubSampleScratch scratch(job);
        for (float y = -3.5f; y <= 3.5f; y += 0.5f) {
            for (float x = -3.5f; x <= 3.5f; x += 0.5f) {
                Sample together[16];
                // Both ways of shading must start from the same empty sample, or fields left
                // untouched on a miss would differ.
                for (Sample& s : together) {
                    s = Sample{{0.0f, 0.0f, 0.0f}, 1e30f, 0.0f, 0, kEmptyRegion};
                }
                ShadeSubSamples(job, x, y, together, scratch);
                for (int k = 0; k < 16; ++k) {
                    Sample alone{{0.0f, 0.0f, 0.0f}, 1e30f, 0.0f, 0, kEmptyRegion};
                    // Sub-samples run row by row: k = 6 is column 2, row 1, at (0.125, -0.125).
                    // These offsets and the grid steps are exact in binary, so the comparison is
                    // not upset by rounded positions.
                    const float ox = (static_cast<float>(k % 4) + 0.5f) * 0.25f - 0.5f;
                    const float oy = (static_cast<float>(k / 4) + 0.5f) * 0.25f - 0.5f;
                    ShadeSample(t.scene(), x + ox, y + oy, inverse, 0.0f, lights, alone);
                    // Comparing bytes also tells -0 from +0, which == would let pass.
                    ASSERT_EQ(std::memcmp(&alone.color, &together[k].color, sizeof alone.color), 0)
                        << "width " << width << " at " << x + ox << ", " << y + oy;
                    ASSERT_EQ(std::memcmp(&alone.depth, &together[k].depth, sizeof(float)), 0);
                    ASSERT_EQ(std::memcmp(&alone.first_depth, &together[k].first_depth, sizeof(float)), 0);
                    ASSERT_EQ(alone.flags, together[k].flags);
                    ASSERT_EQ(alone.region, together[k].region);
                    lit_samples += alone.region == 3 ? 1 : 0;
                }
            }
        }
    }
    // Guards against a scene that tests nothing: of the 2 * 15 * 15 * 16 = 7200 samples compared,
    // over 1000 must land on the lit material.
    EXPECT_GT(lit_samples, 1000u);
}

std::vector<Light> three_lights()
{
    // The order matters to the direction-sharing test, which needs shadowed lights at 0 and 2 with
    // an unshadowed one between them.
    Light sun;
    sun.type = LIGHT_DIFFUSE;
    sun.shadow = 1;
    sun.intensity = 0.9f;
    sun.direction = divided_by_length({0.4f, -0.5f, -0.77f});
    Light sky;
    sky.type = LIGHT_HEMI;
    sky.intensity = 0.3f;
    sky.direction = {0.0f, -1.0f, 0.0f};
    Light glint;
    glint.type = LIGHT_SPECULAR;
    glint.shadow = 1;
    glint.intensity = 0.5f;
    glint.direction = divided_by_length({-0.3f, -0.3f, -0.9f});
    return {sun, sky, glint};
}

}  // namespace

TEST(PixelSampling, SubSamplesShadedTogetherMatchOneByOne)
{
    expect_together_matches_alone(three_lights());
}

// A light whose shadow rays are an earlier light's (the default diffuse and
// specular lights share a direction) takes their answers: still the bits of
// tracing its own. An unshadowed light in between changes nothing.
TEST(PixelSampling, LightsSharingADirectionShareTheirShadowRays)
{
    std::vector<Light> lights = three_lights();
    lights[2].direction = lights[0].direction;
    // Entry i is the index of the light whose shadow answers light i uses. Light 2 points back to
    // 0, and the others name themselves.
    EXPECT_EQ(ShadowSources(lights), (std::vector<size_t>{0, 1, 0}));
    expect_together_matches_alone(lights);
    Light negative_zero = lights[0];
    negative_zero.direction = {-0.0f, -1.0f, 0.0f};
    Light positive_zero = negative_zero;
    positive_zero.direction.x = 0.0f;
    // Directions are matched by their bits: -0 and +0 are equal as floats but count as different
    // here, while the third light repeats the first exactly and shares with it.
    EXPECT_EQ(ShadowSources({negative_zero, positive_zero, negative_zero}), (std::vector<size_t>{0, 1, 0}));
}
