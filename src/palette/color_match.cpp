/*
 * Converts colours between linear light and 8-bit sRGB and finds the palette entry nearest to a
 * linear colour. Decoding reads a table of the 256 possible byte values, so the search runs no
 * power function per candidate. match_palette measures distance in linear light and returns the
 * chosen index with the leftover error, which quantize_buffer can then spread to neighbouring
 * pixels.
 */
#include "palette/color_match.h"

#include <array>
#include <cmath>
#include <limits>

#include "core/power.h"

namespace VelGen {

namespace {

// 1/2.4 rounded once to single precision (0.41666666).
constexpr float kEncodeExponent = static_cast<float>(1.0 / 2.4);

uint8_t encode_channel(float c)
{
    float e;
    if (c <= 0.0031308f) {
        e = 12.92f * c;
    } else {
        e = 1.055f * Power(c, kEncodeExponent) - 0.055f;
    }
    // fmaxf/fminf send NaN to a bound, so the conversion below is defined.
    e = std::fmin(std::fmax(e, 0.0f), 1.0f);
    // The bias is just under one half, so 10.5 gives floor(10.9999) = 10 while 10.6 gives 11. The
    // largest sum, 255.4999, still fits a byte.
    return static_cast<uint8_t>(std::floor(255.0f * e + 0.4999f));
}

float decode_channel(uint8_t b)
{
    float v = static_cast<float>(b) / 255.0f;
    if (v <= 0.04045f) {
        return v / 12.92f;
    }
    return Power((v + 0.055f) / 1.055f, 2.4f);
}

// Exactly the values decode_channel gives, computed once.
const std::array<float, 256>& decode_table()
{
    // Filled by the first call; the language runs this initialisation once even when several
    // threads arrive together.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) {
            t[i] = decode_channel(static_cast<uint8_t>(i));
        }
        return t;
    }();
    return table;
}

Vector3 decode(Srgb8 s)
{
    const auto& t = decode_table();
    return {t[s.r], t[s.g], t[s.b]};
}

float luma(Vector3 c)
{
    return (0.299f * c.x + 0.587f * c.y) + 0.114f * c.z;
}

}  // namespace

Srgb8 linear_to_srgb8(Vector3 c)
{
    return {encode_channel(c.x), encode_channel(c.y), encode_channel(c.z)};
}

Vector3 srgb8_to_linear(Srgb8 s)
{
    return decode(s);
}

PaletteMatch match_palette(Palette const& palette, int region, Vector3 target)
{
    PaletteRegion const& r = palette.regions[region];
    const bool remap = r.remap != 0;
    float best = std::numeric_limits<float>::infinity();
    PaletteMatch match;
    // Remains the answer when no distance compares below infinity, as with empty ranges or a NaN
    // target.
    match.index = r.range_begin[0];
    for (int range = 0; range < r.range_count; ++range) {
        for (int j = r.range_begin[range]; j < r.range_end[range]; ++j) {
            Srgb8 s = remap ? palette.remap_rgb[j - r.range_begin[range]] : palette.rgb[j];
            Vector3 c = decode(s);
            float dr = target.x - c.x;
            float dg = target.y - c.y;
            float db = target.z - c.z;
            float d = std::sqrt((dr * dr + dg * dg) + db * db);
            // The strict comparison keeps the first entry visited among equally near ones.
            if (d < best) {
                best = d;
                match.index = static_cast<uint8_t>(j);
            }
        }
    }
    if (remap) {
        Vector3 c = decode(palette.remap_rgb[match.index - r.range_begin[0]]);
        match.error = {luma(target) - luma(c), 0.0f, 0.0f};
    } else {
        Vector3 c = decode(palette.rgb[match.index]);
        match.error = {target.x - c.x, target.y - c.y, target.z - c.z};
    }
    return match;
}

}  // namespace VelGen
