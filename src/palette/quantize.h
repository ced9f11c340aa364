// Render buffer to palette-index image: crop, snap, dither, match.
#pragma once

#include <cstdint>

#include "core/palette_record.h"
#include "core/render_buffer.h"
#include "core/types.h"

namespace VelGen {

Image quantize_buffer(RenderBuffer& buffer, Palette const& palette, uint8_t dither_mode, float stability);

}  // namespace VelGen
