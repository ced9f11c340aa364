// A whole view: projection, image extent, rows on the pool, quantization.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/types.h"

namespace VelGen {

constexpr uint32_t kMaxViewSide = 16384;

struct ScreenBounds {
    int32_t min_x = 0;
    int32_t min_y = 0;
    int32_t max_x = 0;
    int32_t max_y = 0;
};

Matrix3 InverseOrIdentity(Matrix3 const& a);

// Padded screen rectangle of the scene box under m. Throws the oversized-view
// error when a corner's screen position is not finite or does not fit a
// 32-bit integer.
ScreenBounds SceneScreenBounds(Scene const& scene, Matrix3 const& m);

Image ContextRenderViewInternal(Context& context, Matrix3 view, bool silhouette);

}  // namespace VelGen
