// sRGB transfer functions and the nearest palette entry within a region.
#pragma once

#include <cstdint>

#include "core/types.h"
#include "palette/palette.h"

namespace VelGen {

struct PaletteMatch {
    uint8_t index = 0;
    Vector3 error;
};

Srgb8 linear_to_srgb8(Vector3 c);
Vector3 srgb8_to_linear(Srgb8 s);
PaletteMatch match_palette(Palette const& palette, int region, Vector3 target);

}  // namespace VelGen
