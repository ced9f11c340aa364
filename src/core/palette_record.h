// The palette as the renderer holds it: colours and the regions that
// quantization may pick from. Made by make_palette() (palette/palette.h).
#pragma once

#include <cstdint>

namespace VelGen {

struct Srgb8 {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

// A candidate set: up to four half-open index ranges.
struct PaletteRegion {
    uint8_t range_count = 0;
    uint8_t range_begin[4] = {0, 0, 0, 0};
    uint8_t range_end[4] = {0, 0, 0, 0};
    uint8_t remap = 0;
};

struct Palette {
    PaletteRegion regions[8];
    Srgb8 rgb[256];
    // Grey preview ramp that remap regions are compared against; entries
    // 0..11 copy rgb[10..21], the rest stay black.
    Srgb8 remap_rgb[16];
};

}  // namespace VelGen
