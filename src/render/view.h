// A whole view: projection, image extent, rows on the pool, quantization.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/context.h"
#include "core/thread_pool.h"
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

// Depth of the plane rays start on: just in front of the scene box under m.
float ViewDepthReference(Scene const& scene, Matrix3 const& m);

// The lights with their directions turned into world space for this view.
std::vector<Light> ViewLights(std::vector<Light> const& lights, Matrix3 const& view);

Image ContextRenderViewInternal(Context& context, Matrix3 view, bool silhouette);

// As above, calling tick(rows_done, rows_total) on this thread every `slice`
// while rows render. A throwing tick stops the render: rows not yet started
// are skipped, rows in flight finish, and the exception propagates.
Image ContextRenderViewInternal(Context& context, Matrix3 view, bool silhouette, ThreadPool::Tick const& tick,
                                std::chrono::milliseconds slice);

// A draft of the view: the same pixels but for ambient occlusion, which
// takes 4 rays a sub-sample instead of 32; for previews only.
Image ContextRenderDraftInternal(Context& context, Matrix3 view, ThreadPool::Tick const& tick,
                                 std::chrono::milliseconds slice);

}  // namespace VelGen
