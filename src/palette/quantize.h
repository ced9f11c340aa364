// Render buffer to palette-index image: crop, snap, dither, match.
#pragma once

#include <cstdint>

#include "core/types.h"
#include "palette/palette.h"
#include "render/render_records.h"

namespace VelGen {

Image quantize_buffer(RenderBuffer& buffer, Palette const& palette, uint8_t dither_mode, float stability);

}  // namespace VelGen
