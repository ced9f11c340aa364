/*
 * Tests the sRGB conversions and the palette matcher built on linear colours. Expected values come
 * from a separate double-precision decoder and brute-force searches, so the code under test is not
 * checked against itself. The matcher tests cover ordinary regions, regions with a single
 * candidate, remap regions and the order that settles ties, looking at both the chosen index and
 * the error returned with it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "palette/color_match.h"

using namespace VelGen;

namespace {

// Feeds one value to all three channels and reads back red; a mix-up between channels would not
// show here.
uint8_t encode(float c)
{
    return linear_to_srgb8({c, c, c}).r;
}

// The standard sRGB decoding curve: a straight line up to 0.04045 and a power of 2.4 above it, on
// a code scaled to 0..1.
double decode_reference(int b)
{
    double v = b / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

}  // namespace

TEST(Srgb, EncoderValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Values outside 0..1 clamp, infinities included, and NaN becomes 0. At 0.0031308, where the
    // sRGB curve changes from line to power, 12.92 * 0.0031308 * 255 is about 10.3, hence 10.
    struct Case {
        float c;
        int byte;
    } cases[] = {
        {-1.0f, 0},  {0.0f, 0},   {0.5f, 188}, {0.18f, 118}, {0.0031308f, 10},
        {1.0f, 255}, {7.0f, 255}, {NAN, 0},    {inf, 255},   {-inf, 0},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(encode(c.c), c.byte) << c.c;
    }
    // Three different values show that each channel is encoded on its own and stays in its place.
    Srgb8 s = linear_to_srgb8({0.0f, 0.5f, 1.0f});
    EXPECT_EQ(s.r, 0);
    EXPECT_EQ(s.g, 188);
    EXPECT_EQ(s.b, 255);
}

TEST(Srgb, DecoderRoundTripsEveryCode)
{
    EXPECT_EQ(srgb8_to_linear({0, 0, 0}).x, 0.0f);
    EXPECT_EQ(srgb8_to_linear({255, 255, 255}).x, 1.0f);
    // The decoder may differ from the reference by 1e-6, but encoding its result must give back
    // the very same code, for all 256 codes.
    for (int b = 0; b < 256; ++b) {
        Vector3 c = srgb8_to_linear({static_cast<uint8_t>(b), 0, 0});
        EXPECT_NEAR(c.x, decode_reference(b), 1e-6) << b;
        EXPECT_EQ(encode(c.x), b) << b;
    }
}

TEST(MatchPalette, ExactColoursMatchWithZeroError)
{
    Palette p = make_palette();
    for (int index : {10, 57, 118, 201, 214, 226, 240, 242}) {
        // The target is decoded from the palette entry itself, so the error must be exactly zero,
        // not merely small.
        PaletteMatch m = match_palette(p, 0, srgb8_to_linear(p.rgb[index]));
        EXPECT_EQ(m.index, index);
        EXPECT_EQ(m.error.x, 0.0f);
        EXPECT_EQ(m.error.y, 0.0f);
        EXPECT_EQ(m.error.z, 0.0f);
    }
    // 202..213 is not part of the ordinary region.
    PaletteMatch m = match_palette(p, 0, srgb8_to_linear(p.rgb[207]));
    EXPECT_NE(m.index, 207);
}

TEST(MatchPalette, SingleCandidateRegions)
{
    Palette p = make_palette();
    const Vector3 target{0.3f, 0.6f, 0.9f};
    PaletteMatch seven = match_palette(p, 7, target);
    PaletteMatch six = match_palette(p, 6, target);
    EXPECT_EQ(seven.index, 0);
    EXPECT_EQ(six.index, 1);
    // With one candidate there is nothing to compare, and the error is the whole target: no
    // palette colour is subtracted from it.
    for (PaletteMatch const& m : {seven, six}) {
        EXPECT_EQ(m.error.x, target.x);
        EXPECT_EQ(m.error.y, target.y);
        EXPECT_EQ(m.error.z, target.z);
    }
}

TEST(MatchPalette, NearestInLinearRgbWithinTheRegion)
{
    // Independent brute force in double precision over region 4's candidates.
    Palette p = make_palette();
    const int candidates[] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 226, 240, 241, 242};
    for (float g : {0.01f, 0.05f, 0.1f, 0.2f, 0.33f, 0.6f, 0.9f}) {
        // The factors 1.1 and 0.9 push the target off grey, so the three channels contribute
        // different distances.
        const Vector3 target{g, g * 1.1f, g * 0.9f};
        int best = -1;
        double best_d = 1e9;
        for (int j : candidates) {
            double dr = target.x - decode_reference(p.rgb[j].r);
            double dg = target.y - decode_reference(p.rgb[j].g);
            double db = target.z - decode_reference(p.rgb[j].b);
            double d = std::sqrt(dr * dr + dg * dg + db * db);
            // The strict comparison keeps the earlier candidate on equal distance, the same rule
            // the tie test below expects of the matcher.
            if (d < best_d) {
                best_d = d;
                best = j;
            }
        }
        EXPECT_EQ(match_palette(p, 4, target).index, best) << g;
    }
}

// A remap region holds twelve shades in a row from `first`. The shade is picked by comparing the
// target with the greys at 10..21, and its offset is added to `first`: shade 5 in region 2 is
// index 207.
TEST(MatchPalette, RemapRegionsFollowLightnessWithRedOnlyError)
{
    Palette p = make_palette();
    struct Region {
        int region;
        int first;
    } regions[] = {{1, 243}, {2, 202}, {3, 46}};
    for (Region const& r : regions) {
        const Vector3 target{0.5f, 0.5f, 0.5f};
        PaletteMatch m = match_palette(p, r.region, target);
        ASSERT_GE(m.index, r.first);
        ASSERT_LT(m.index, r.first + 12);
        // The chosen shade is the one whose grey preview is nearest.
        int best = -1;
        double best_d = 1e9;
        for (int k = 0; k < 12; ++k) {
            double dg = 0.5 - decode_reference(p.rgb[10 + k].g);
            double db = 0.5 - decode_reference(p.rgb[10 + k].b);
            double d = std::sqrt(std::pow(0.5 - decode_reference(p.rgb[10 + k].r), 2) + dg * dg + db * db);
            if (d < best_d) {
                best_d = d;
                best = k;
            }
        }
        EXPECT_EQ(m.index - r.first, best) << r.region;
        // The error is measured against the luma of the shade's remap_rgb entry, not the grey used
        // to choose it, and goes into red alone. The weights add up to 1, so the grey target's own
        // luma is 0.5; a shade of luma 0.4 would leave 0.1.
        Vector3 grey = srgb8_to_linear(p.remap_rgb[m.index - r.first]);
        double luma = 0.299 * grey.x + 0.587 * grey.y + 0.114 * grey.z;
        EXPECT_NEAR(m.error.x, 0.5 - luma, 1e-6);
        EXPECT_NE(m.error.x, 0.0f);
        EXPECT_EQ(m.error.y, 0.0f);
        EXPECT_EQ(m.error.z, 0.0f);
    }
}

TEST(MatchPalette, TiesKeepTheEarlierCandidate)
{
    // Indices 231..233 share a colour, but lie outside every region; build
    // a region over them to see the walk order decide.
    Palette p = make_palette();
    // Range ends are exclusive, so the walk goes 233, 231, 232. Expecting 233 shows that the first
    // one visited wins, not the lowest index nor the entry the target was taken from. The palette
    // is a local copy, so other tests keep their region 5.
    p.regions[5].range_count = 2;
    p.regions[5].range_begin[0] = 233;
    p.regions[5].range_end[0] = 234;
    p.regions[5].range_begin[1] = 231;
    p.regions[5].range_end[1] = 233;
    EXPECT_EQ(match_palette(p, 5, srgb8_to_linear(p.rgb[232])).index, 233);
}
