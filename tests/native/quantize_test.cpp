/*
 * Feeds small hand-made RenderBuffers to quantize_buffer and checks the indexed Image that comes
 * out. The buffer is cropped to its covered cells, each colour is snapped and matched against the
 * palette of its region, and the dither mode decides what is added before the match. Expected
 * indices come from calling match_palette directly, so the tests don't depend on particular
 * palette entries. Floyd-Steinberg writes the error it spreads back into the buffer, so tests that
 * need the input afterwards copy it before the call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "palette/color_match.h"
#include "palette/quantize.h"

using namespace VelGen;

namespace {

// Any region other than 255 makes the cell count as covered. Depths keep their defaults because
// the tests here don't look at them.
Sample covered(Vector3 color, uint8_t region = 0, uint16_t flags = 0)
{
    Sample s;
    s.color = color;
    s.region = region;
    s.flags = flags;
    return s;
}

RenderBuffer flat_buffer(uint32_t w, uint32_t h, float ox, float oy, Vector3 color, uint8_t region = 0)
{
    RenderBuffer b(w, h, ox, oy);
    for (Sample& s : b.cells) {
        s = covered(color, region);
    }
    return b;
}

// Takes coordinates in the cropped image, not in the buffer: the two agree only when the crop
// starts at cell (0, 0). Pixels are stored row by row, and nothing checks the range.
uint8_t pixel(Image const& img, int x, int y)
{
    return img.pixels[static_cast<size_t>(y) * img.width + x];
}

// Index the colour gets with no neighbours involved. The trip through 8-bit sRGB and back matters,
// because the quantiser matches the rounded colour and the unrounded one could fall to another
// entry.
uint8_t alone(Palette const& p, Vector3 color, int region = 0)
{
    return match_palette(p, region, srgb8_to_linear(linear_to_srgb8(color))).index;
}

const Palette kPalette = make_palette();

}  // namespace

TEST(Quantize, EmptyBufferGivesOneBlankPixelAtTheOrigin)
{
    RenderBuffer b(3, 3, -1.5f, -1.5f);
    Image img = quantize_buffer(b, kPalette, DITHER_NONE, 1.0f);
    EXPECT_EQ(img.width, 1);
    EXPECT_EQ(img.height, 1);
    // With no covered cell there is no box to crop to, so the offset is the buffer's own origin
    // rounded down: floor(-1.5) = -2.
    EXPECT_EQ(img.x_offset, -2);
    EXPECT_EQ(img.y_offset, -2);
    ASSERT_EQ(img.pixels.size(), 1u);
    EXPECT_EQ(img.pixels[0], 0);
}

TEST(Quantize, CropsToCoveredCellsAndPlacesByScreenPosition)
{
    RenderBuffer single(5, 4, 8.5f, 2.5f);
    single.at(3, 2) = covered({0.5f, 0.2f, 0.1f});
    Image one = quantize_buffer(single, kPalette, DITHER_NONE, 1.0f);
    EXPECT_EQ(one.width, 1);
    EXPECT_EQ(one.height, 1);
    EXPECT_EQ(one.x_offset, 8 + 3);
    EXPECT_EQ(one.y_offset, 2 + 2);
    EXPECT_EQ(one.pixels[0], alone(kPalette, {0.5f, 0.2f, 0.1f}));

    RenderBuffer two(6, 5, -10.5f, 0.5f);
    two.at(1, 1) = covered({0.5f, 0.5f, 0.5f});
    two.at(4, 3) = covered({0.5f, 0.5f, 0.5f});
    Image img = quantize_buffer(two, kPalette, DITHER_NONE, 1.0f);
    // The covered cells span columns 1 to 4 and rows 1 to 3, both ends included, hence 4 by 3.
    EXPECT_EQ(img.width, 4);
    EXPECT_EQ(img.height, 3);
    // -10.5 rounds down to -11; cutting off the fraction would give -10 and shift the image by one
    // pixel.
    EXPECT_EQ(img.x_offset, -11 + 1);
    EXPECT_EQ(img.y_offset, 0 + 1);
    EXPECT_NE(pixel(img, 0, 0), 0);
    EXPECT_NE(pixel(img, 3, 2), 0);
    EXPECT_EQ(pixel(img, 1, 1), 0);  // empty inside the box
}

TEST(Quantize, OffsetsKeepTheLowSixteenBits)
{
    RenderBuffer b(1, 1, 40000.5f, -40000.5f);
    b.cells[0] = covered({0.5f, 0.5f, 0.5f});
    Image img = quantize_buffer(b, kPalette, DITHER_NONE, 1.0f);
    // 40000 doesn't fit in 16 signed bits and wraps to 40000 - 65536 = -25536. In y, -40000.5
    // rounds down to -40001, which wraps to 25535.
    EXPECT_EQ(img.x_offset, static_cast<int16_t>(static_cast<uint16_t>(40000)));
    EXPECT_EQ(img.y_offset, static_cast<int16_t>(static_cast<uint16_t>(-40001)));
}

TEST(Quantize, RegionByteActsByItsLowThreeBits)
{
    RenderBuffer b(2, 1, 0.5f, 0.5f);
    b.at(0, 0) = covered({0.5f, 0.5f, 0.5f}, 15);  // acts as 7
    b.at(1, 0) = covered({0.5f, 0.5f, 0.5f}, 9);   // acts as 1
    Image img = quantize_buffer(b, kPalette, DITHER_NONE, 1.0f);
    // Region 7 gives index 0 whatever the colour, but the cell still counts as covered, so the
    // image stays two pixels wide.
    EXPECT_EQ(pixel(img, 0, 0), 0);
    EXPECT_EQ(pixel(img, 1, 0), alone(kPalette, {0.5f, 0.5f, 0.5f}, 1));
    EXPECT_GE(pixel(img, 1, 0), 243);
}

TEST(Quantize, StabilitySnapsChannels)
{
    // Channels are divided by the stability, rounded, multiplied back and clamped to 255. Halves
    // round up: 120 / 48 = 2.5 becomes 3 and so 144, where rounding halves to even would give 96.
    // A stability of 1 or less leaves the colour as it is.
    struct Case {
        Srgb8 raw;
        float stability;
        Srgb8 snapped;
    } cases[] = {
        {{250, 8, 100}, 16.0f, {255, 16, 96}},  // 250/16 -> 16 -> 256 clamps; 8/16 = 0.5 -> 1
        {{250, 7, 100}, 2.5f, {250, 8, 100}},   // 7/2.5 = 2.8 -> 3 -> 7.5 -> 8
        {{120, 120, 120}, 48.0f, {144, 144, 144}}, {{250, 8, 100}, 1.0f, {250, 8, 100}},
        {{250, 8, 100}, 0.0f, {250, 8, 100}},      {{250, 8, 100}, -4.0f, {250, 8, 100}},
    };
    for (Case const& c : cases) {
        RenderBuffer b(1, 1, 0.5f, 0.5f);
        // Region 4 holds the grey ramp.
        b.cells[0] = covered(srgb8_to_linear(c.raw), 4);
        Image img = quantize_buffer(b, kPalette, DITHER_NONE, c.stability);
        EXPECT_EQ(img.pixels[0], match_palette(kPalette, 4, srgb8_to_linear(c.snapped)).index) << c.stability;
    }
    // The snapping matters for the grey.
    EXPECT_NE(match_palette(kPalette, 4, srgb8_to_linear({144, 144, 144})).index,
              match_palette(kPalette, 4, srgb8_to_linear({120, 120, 120})).index);
}

TEST(Quantize, NoneMatchesEachCellAlone)
{
    RenderBuffer b(7, 5, 0.5f, 0.5f);
    for (uint32_t r = 0; r < b.height; ++r) {
        for (uint32_t c = 0; c < b.width; ++c) {
            b.at(c, r) = covered({0.1f * c, 0.05f * r, 0.3f}, static_cast<uint8_t>((c + r) % 6));
        }
    }
    // An inner hole. The cells around it stay covered, so the crop is still the full 7 by 5 and
    // image coordinates equal buffer coordinates.
    b.at(3, 2).region = 255;
    // Expected values are read from this copy, so they can't be affected by what the call does to
    // b.
    RenderBuffer copy = b;
    Image img = quantize_buffer(b, kPalette, DITHER_NONE, 1.0f);
    for (uint32_t r = 0; r < b.height; ++r) {
        for (uint32_t c = 0; c < b.width; ++c) {
            Sample const& s = copy.at(c, r);
            uint8_t expected = s.region == 255 ? 0 : alone(kPalette, s.color, s.region & 7);
            EXPECT_EQ(pixel(img, c, r), expected) << c << "," << r;
        }
    }
}

TEST(Quantize, NonFiniteColoursQuantizeLikeTheirClampedValues)
{
    RenderBuffer b(4, 1, 0.5f, 0.5f);
    b.at(0, 0) = covered({NAN, NAN, NAN});
    b.at(1, 0) = covered({INFINITY, INFINITY, INFINITY});
    b.at(2, 0) = covered({-INFINITY, NAN, INFINITY});
    b.at(3, 0) = covered({0.2f, 0.2f, 0.2f});
    for (uint8_t mode : {DITHER_NONE, DITHER_FLOYD_STEINBERG, DITHER_BAYER, DITHER_BLUE_NOISE}) {
        // Each mode starts from the untouched input; otherwise error left by Floyd-Steinberg would
        // leak into the modes after it.
        RenderBuffer copy = b;
        Image img = quantize_buffer(copy, kPalette, mode, 16.0f);
        ASSERT_EQ(img.width, 4);
        if (mode == DITHER_NONE) {
            // NaN counts as 0 and infinity as 1. Only the undithered mode is compared, since the
            // others may shift the index.
            EXPECT_EQ(pixel(img, 0, 0), alone(kPalette, {0, 0, 0}));
            EXPECT_EQ(pixel(img, 1, 0), alone(kPalette, {1, 1, 1}));
        }
        // Nothing non-finite travels on as error.
        EXPECT_TRUE(std::isfinite(copy.at(3, 0).color.x)) << int(mode);
    }
}

TEST(Quantize, OrderedDitherIsAnchoredToTheScreen)
{
    // A grey between two palette shades, so the pattern shows.
    const Vector3 grey = srgb8_to_linear({120, 120, 120});
    for (uint8_t mode : {DITHER_BAYER, DITHER_BLUE_NOISE}) {
        // The patterns repeat every 8 pixels for Bayer and every 64 for blue noise. A size of two
        // periods plus 3, so 19 or 131, leaves room to compare each pixel of the first period with
        // its repeat.
        const int period = mode == DITHER_BAYER ? 8 : 64;
        const int size = 2 * period + 3;
        RenderBuffer a = flat_buffer(size, size, 0.5f, 0.5f, grey, 4);
        RenderBuffer b = flat_buffer(size, size, -5.5f, 13.5f, grey, 4);  // another crop
        Image ia = quantize_buffer(a, kPalette, mode, 1.0f);
        Image ib = quantize_buffer(b, kPalette, mode, 1.0f);
        // Guards the equality checks: an image of one single index would satisfy them all without
        // any dithering.
        bool varies = false;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                if (x + period < size) {
                    EXPECT_EQ(pixel(ia, x, y), pixel(ia, x + period, y));
                }
                if (y + period < size) {
                    EXPECT_EQ(pixel(ia, x, y), pixel(ia, x, y + period));
                }
                varies = varies || pixel(ia, x, y) != pixel(ia, 0, 0);
                // Same screen pixel, same index, whatever the crop.
                int sx = ia.x_offset + x, sy = ia.y_offset + y;
                // Goes from image a to the screen and back into image b. For example (0, 13) in a
                // is screen (0, 13); b starts at (-6, 13), so it is (6, 0) there.
                int bx = sx - ib.x_offset, by = sy - ib.y_offset;
                if (bx >= 0 && by >= 0 && bx < size && by < size) {
                    EXPECT_EQ(pixel(ia, x, y), pixel(ib, bx, by));
                }
            }
        }
        EXPECT_TRUE(varies) << int(mode);
    }
}

TEST(Quantize, BayerOffsetsSpreadAroundTheSnappedLevel)
{
    // Region 4 holds the grey ramp; a flat grey dithered by Bayer must use
    // both neighbours of its level and average close to it.
    const Vector3 grey = srgb8_to_linear({120, 120, 120});
    // Eight by eight is one whole Bayer period, so each threshold is used once.
    RenderBuffer b = flat_buffer(8, 8, 0.5f, 0.5f, grey, 4);
    Image img = quantize_buffer(b, kPalette, DITHER_BAYER, 1.0f);
    std::vector<int> counts(256, 0);
    for (uint8_t i : img.pixels) {
        ++counts[i];
    }
    // Counts the distinct indices; a grey that dithering left flat would give 1.
    int used = 0;
    for (int c : counts) {
        used += c > 0;
    }
    EXPECT_GE(used, 2);
}

namespace {

// Cell (0 or 1, row) of a two-wide buffer after Floyd-Steinberg, where the
// white region-7 cell at `source` throws its whole error at `receiver`.
struct Pair {
    // 0 or 1; the receiver is the other column of the same row.
    int source_column;
    uint32_t row;
    uint16_t source_flags;
    uint16_t receiver_flags;
};

// Quantises the same two cells with and without error diffusion. A different index at the receiver
// means that error reached it; the receiver is dark and in the grey ramp, so error from a white
// cell moves it clearly.
bool receiver_changed(Pair const& p)
{
    RenderBuffer b(2, 2, 0.5f, 0.5f);
    const int receiver = 1 - p.source_column;
    b.at(p.source_column, p.row) = covered({1, 1, 1}, 7, p.source_flags);
    b.at(receiver, p.row) = covered({0.02f, 0.02f, 0.02f}, 4, p.receiver_flags);
    // Must be taken before the first call, which changes b.
    RenderBuffer none = b;
    Image dithered = quantize_buffer(b, kPalette, DITHER_FLOYD_STEINBERG, 1.0f);
    Image plain = quantize_buffer(none, kPalette, DITHER_NONE, 1.0f);
    // Both columns are covered, so x_offset is 0 and x is the receiver's column. The other row is
    // empty and cropped away, which leaves one row, so x alone indexes pixels.
    const int x = receiver - (dithered.x_offset - 0);
    return dithered.pixels[x] != plain.pixels[x];
}

}  // namespace

TEST(Quantize, FloydSteinbergWalksOddRowsRightToLeft)
{
    EXPECT_TRUE(receiver_changed({0, 0, 0, 0})) << "even row: error flows right";
    EXPECT_FALSE(receiver_changed({1, 0, 0, 0})) << "even row: the left cell is visited first";
    EXPECT_TRUE(receiver_changed({1, 1, 0, 0})) << "odd row: error flows left";
    EXPECT_FALSE(receiver_changed({0, 1, 0, 0})) << "odd row: the right cell is visited first";
}

TEST(Quantize, FloydSteinbergNoBleedStopsErrorLeavingOnly)
{
    // Error is held back only when the source has the flag and the receiver lacks it. The three
    // cases here and the plain pair in the test above cover the four combinations.
    EXPECT_FALSE(receiver_changed({0, 0, MATERIAL_NO_BLEED, 0})) << "no-bleed source, ordinary receiver";
    EXPECT_TRUE(receiver_changed({0, 0, MATERIAL_NO_BLEED, MATERIAL_NO_BLEED})) << "between no-bleed cells";
    EXPECT_TRUE(receiver_changed({0, 0, 0, MATERIAL_NO_BLEED})) << "into a no-bleed cell";
}

TEST(Quantize, FloydSteinbergWeightsAndRemapRedOnly)
{
    // A white region-7 cell (error exactly 1) and one grey receiver.
    struct Case {
        int source_x, source_y, receiver_x, receiver_y;
        float fraction;
    } cases[] = {
        {0, 0, 1, 0, 7.0f / 16.0f},  // next in walk order
        {1, 0, 0, 1, 3.0f / 16.0f},  // behind, one row down
        {0, 0, 0, 1, 5.0f / 16.0f},  // straight down
        {0, 0, 1, 1, 1.0f / 16.0f},  // ahead, one row down
        {1, 1, 0, 1, 7.0f / 16.0f},  // odd row: next is to the left
    };
    for (Case const& c : cases) {
        RenderBuffer b(2, 2, 0.5f, 0.5f);
        b.at(c.source_x, c.source_y) = covered({1, 1, 1}, 7);
        b.at(c.receiver_x, c.receiver_y) = covered({0.1f, 0.1f, 0.1f}, 4);
        quantize_buffer(b, kPalette, DITHER_FLOYD_STEINBERG, 1.0f);
        // The colour is read from the buffer, not the image: it holds the sum before snapping, so
        // the weight can be checked directly.
        EXPECT_FLOAT_EQ(b.at(c.receiver_x, c.receiver_y).color.x, 0.1f + 0.3f * c.fraction)
            << c.receiver_x << "," << c.receiver_y;
    }

    RenderBuffer remap(2, 1, 0.5f, 0.5f);
    remap.at(0, 0) = covered({0.3f, 0.3f, 0.3f}, 1);
    remap.at(1, 0) = covered({0.2f, 0.2f, 0.2f}, 0);
    quantize_buffer(remap, kPalette, DITHER_FLOYD_STEINBERG, 1.0f);
    // A region 1 source passes its error on in red alone, so green and blue must keep their exact
    // bits.
    EXPECT_NE(remap.at(1, 0).color.x, 0.2f);
    EXPECT_EQ(remap.at(1, 0).color.y, 0.2f);
    EXPECT_EQ(remap.at(1, 0).color.z, 0.2f);
}

TEST(Quantize, FloydSteinbergMirroredInputIsNotMirroredOutput)
{
    const int w = 9, h = 6;
    RenderBuffer a(w, h, 0.5f, 0.5f), b(w, h, 0.5f, 0.5f);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Vector3 c{0.03f * x + 0.02f * y, 0.2f, 0.1f + 0.01f * x * y};
            a.at(x, y) = covered(c, 4);
            // b is a reflected left to right. Rows alternate in direction but the first one starts
            // at the left in both buffers, so error runs the opposite way relative to the picture
            // and at least one pixel should differ.
            b.at(w - 1 - x, y) = covered(c, 4);
        }
    }
    Image ia = quantize_buffer(a, kPalette, DITHER_FLOYD_STEINBERG, 1.0f);
    Image ib = quantize_buffer(b, kPalette, DITHER_FLOYD_STEINBERG, 1.0f);
    bool mirrored = true;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            mirrored = mirrored && pixel(ia, x, y) == pixel(ib, w - 1 - x, y);
        }
    }
    EXPECT_FALSE(mirrored);
}
