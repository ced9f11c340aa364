// The host game's 256-colour palette and the regions quantization may use.
#pragma once

#include "core/palette_record.h"

namespace VelGen {

Palette make_palette();

}  // namespace VelGen
