/*
 * Turns a render buffer into an image of palette indices, cropped to the occupied cells. A first
 * pass finds the bounding box; a second encodes each occupied cell to sRGB bytes, optionally snaps
 * and offsets them, and takes the index from match_palette. With error diffusion the second pass
 * also adds the match error to the buffer's own colours, so the call changes its input and the
 * visiting order shapes the result.
 */
#include "palette/quantize.h"

#include <cmath>

#include "palette/blue_noise.h"
#include "palette/color_match.h"

namespace VelGen {

namespace {

// Holds each value from 0 to 63 once, so the offsets made from one 8 x 8 tile average to zero.
const int kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

// Non-negative remainder, so negative screen positions continue the tiling.
int wrap(int64_t value, int period)
{
    // The C++ remainder takes the sign of the dividend: -3 % 8 is -3, which becomes 5 here.
    int64_t r = value % period;
    return static_cast<int>(r < 0 ? r + period : r);
}

// Rounded to nearest, halves away from zero, after clamping to [0, 255].
uint8_t clamp_round(float v)
{
    return static_cast<uint8_t>(std::round(std::fmin(std::fmax(v, 0.0f), 255.0f)));
}

Srgb8 snap(Srgb8 s, float stability)
{
    auto channel = [stability](uint8_t v) {
        // With stability 8, a channel of 100 becomes round(12.5) * 8 = 104, and 255 becomes 32 * 8
        // = 256, which the clamp brings back to 255.
        return clamp_round(std::round(static_cast<float>(v) / stability) * stability);
    };
    return {channel(s.r), channel(s.g), channel(s.b)};
}

Srgb8 offset_all(Srgb8 s, float offset)
{
    return {clamp_round(static_cast<float>(s.r) + offset), clamp_round(static_cast<float>(s.g) + offset),
            clamp_round(static_cast<float>(s.b) + offset)};
}

float ordered_offset(uint8_t dither_mode, int64_t px, int64_t py)
{
    float t;
    if (dither_mode == DITHER_BAYER) {
        t = (static_cast<float>(kBayer[wrap(py, 8)][wrap(px, 8)]) + 0.5f) / 64.0f;
    } else {
        t = (static_cast<float>(kBlueNoise[wrap(py, kBlueNoiseSize) * kBlueNoiseSize + wrap(px, kBlueNoiseSize)]) +
             0.5f) /
            4096.0f;
    }
    // Centres the threshold on zero, in byte steps: Bayer cell 0 gives (0.5 / 64 - 0.5) * 16 =
    // -7.875 and cell 63 gives 7.875.
    return (t - 0.5f) * 16.0f;
}

void diffuse(RenderBuffer& buffer, int64_t column, int64_t row, bool source_no_bleed, Vector3 error, float weight)
{
    // Shares that fall outside the buffer are dropped, not handed to other neighbours.
    if (column < 0 || row < 0 || column >= buffer.width || row >= buffer.height) {
        return;
    }
    Sample& cell = buffer.at(static_cast<uint32_t>(column), static_cast<uint32_t>(row));
    // A no-bleed pixel passes error only to other no-bleed pixels, though it may still receive
    // error from ordinary ones.
    if (source_no_bleed && !(cell.flags & MATERIAL_NO_BLEED)) {
        return;
    }
    cell.color.x += error.x * weight;
    cell.color.y += error.y * weight;
    cell.color.z += error.z * weight;
}

}  // namespace

Image quantize_buffer(RenderBuffer& buffer, Palette const& palette, uint8_t dither_mode, float stability)
{
    int64_t first_col = -1, last_col = -1, first_row = -1, last_row = -1;
    for (uint32_t r = 0; r < buffer.height; ++r) {
        for (uint32_t c = 0; c < buffer.width; ++c) {
            if (buffer.at(c, r).region == kEmptyRegion) {
                continue;
            }
            if (first_row < 0) {
                first_row = r;
                first_col = c;
                last_col = c;
            }
            first_col = c < first_col ? c : first_col;
            last_col = c > last_col ? c : last_col;
            last_row = r;
        }
    }
    // With no occupied cell the box collapses to column 0, row 0, giving a 1 x 1 image of index 0.
    if (first_row < 0) {
        first_col = last_col = first_row = last_row = 0;
    }

    const int64_t origin_col = static_cast<int64_t>(std::floor(buffer.origin_x));
    const int64_t origin_row = static_cast<int64_t>(std::floor(buffer.origin_y));
    Image image;
    image.width = static_cast<uint16_t>(last_col - first_col + 1);
    image.height = static_cast<uint16_t>(last_row - first_row + 1);
    image.x_offset = static_cast<int16_t>(static_cast<uint16_t>(origin_col + first_col));
    image.y_offset = static_cast<int16_t>(static_cast<uint16_t>(origin_row + first_row));
    image.pixels.assign(static_cast<size_t>(image.width) * image.height, 0);

    // The Floyd-Steinberg shares of 7, 3, 5 and 1 sixteenths, scaled so that a pixel passes on at
    // most 30% of its error.
    const float w_next = 0.3f * (7.0f / 16.0f);
    const float w_back_below = 0.3f * (3.0f / 16.0f);
    const float w_below = 0.3f * (5.0f / 16.0f);
    const float w_next_below = 0.3f * (1.0f / 16.0f);

    for (int64_t row = first_row; row <= last_row; ++row) {
        // Even buffer rows run left to right and odd ones right to left. The diffusion targets
        // mirror with dir, so error lands only on cells not yet visited.
        const bool forward = (row % 2) == 0;
        const int64_t dir = forward ? 1 : -1;
        const int64_t start = forward ? first_col : last_col;
        const int64_t end = forward ? last_col + 1 : first_col - 1;
        for (int64_t col = start; col != end; col += dir) {
            Sample& cell = buffer.at(static_cast<uint32_t>(col), static_cast<uint32_t>(row));
            if (cell.region == kEmptyRegion) {
                continue;
            }
            // The colour already includes error diffused from earlier pixels; encoding clamps any
            // overshoot.
            Srgb8 s = linear_to_srgb8(cell.color);
            if (stability > 1.0f) {
                s = snap(s, stability);
            }
            Vector3 target = srgb8_to_linear(s);
            if (dither_mode == DITHER_BAYER || dither_mode == DITHER_BLUE_NOISE) {
                // Adding the origin ties the pattern to the screen position, so it does not move
                // when the crop box changes.
                float offset = ordered_offset(dither_mode, origin_col + col, origin_row + row);
                target = srgb8_to_linear(offset_all(s, offset));
            }
            PaletteMatch m = match_palette(palette, cell.region & 7, target);
            image.pixels[static_cast<size_t>(row - first_row) * image.width + static_cast<size_t>(col - first_col)] =
                m.index;

            if (dither_mode == DITHER_FLOYD_STEINBERG) {
                const bool no_bleed = (cell.flags & MATERIAL_NO_BLEED) != 0;
                diffuse(buffer, col + dir, row, no_bleed, m.error, w_next);
                diffuse(buffer, col - dir, row + 1, no_bleed, m.error, w_back_below);
                diffuse(buffer, col, row + 1, no_bleed, m.error, w_below);
                diffuse(buffer, col + dir, row + 1, no_bleed, m.error, w_next_below);
            }
        }
    }
    return image;
}

}  // namespace VelGen
