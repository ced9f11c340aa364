/*
 * Turns a scene and a view matrix into a finished image. The entry points all end in RenderView,
 * which combines projection and view, sizes the image from the projected corners of the scene box,
 * and runs one RenderRow call per row on the context's thread pool. The rows share one job that
 * refers to the buffer, the lights and the inverse matrix, and quantization starts only when the
 * pool's run has returned. Oversized views throw before a buffer is made.
 */
#include "render/view.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/device_error.h"
#include "core/isa.h"
#include "core/vector_math.h"
#include "palette/quantize.h"
#include "render/pixel_sampling.h"
#include "render/render_records.h"

namespace VelGen {

namespace {

[[noreturn]] void throw_oversized(uint64_t width, uint64_t height)
{
    throw std::runtime_error("Scene bounds too large to render (" + std::to_string(width) + "x" +
                             std::to_string(height) +
                             " pixels; max 16384x16384). Check units_per_tile or scene scale.");
}

// Corners are enough for extents: a 3x3 matrix is a linear map, and over a box it takes its
// smallest and largest values at corners.
template <typename Fn>
void for_each_corner(Scene const& scene, Fn fn)
{
    const float xs[2] = {scene.min_x, scene.max_x};
    const float ys[2] = {scene.min_y, scene.max_y};
    const float zs[2] = {scene.min_z, scene.max_z};
    for (float x : xs) {
        for (float y : ys) {
            for (float z : zs) {
                fn(Vector3{x, y, z});
            }
        }
    }
}

// Wide enough to hold any padded int32 extent without overflow.
struct WideBounds {
    // Each minimum starts at the largest value and each maximum at the smallest, so the first
    // corner replaces them all.
    int64_t min_x = std::numeric_limits<int64_t>::max();
    int64_t min_y = std::numeric_limits<int64_t>::max();
    int64_t max_x = std::numeric_limits<int64_t>::min();
    int64_t max_y = std::numeric_limits<int64_t>::min();
    bool valid = true;
    // Set by to_screen_int and never cleared by it, so one bad corner marks the axis for the whole
    // box.
    bool x_pinned = false;
    bool y_pinned = false;
};

constexpr int64_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

// A floor or ceiling as an integer. Values that are not finite, or whose
// padded extent would not fit a 32-bit integer, set `pinned` and are pinned
// to the edge of the 32-bit range.
int64_t to_screen_int(float value, bool low_side, bool& pinned)
{
    // Compared as double, where both limits are exact; as float, 2147483646 would round up to
    // 2^31. The limits stop one short of the int32 range to leave room for the padding in
    // wide_bounds. NaN fails both comparisons and falls through to the pinned case.
    const double v = value;
    if (v >= static_cast<double>(kIntMin + 1) && v <= static_cast<double>(kIntMax - 1)) {
        return static_cast<int64_t>(v);
    }
    pinned = true;
    // NaN has no sign to go by, so it widens the box on whichever side is being computed. An
    // infinity goes to the edge its sign names, on both sides.
    if (std::isnan(value)) {
        return low_side ? kIntMin : kIntMax;
    }
    return v < 0.0 ? kIntMin : kIntMax;
}

// Takes floors for the low sides and ceilings for the high ones, then pads by one. Corners
// spanning x from -3.2 to 5.1 give -4 and 6, and after padding -5 and 7.
WideBounds wide_bounds(Scene const& scene, Matrix3 const& m)
{
    WideBounds b;
    for_each_corner(scene, [&](Vector3 corner) {
        float sx = row_dot(m, 0, corner);
        float sy = row_dot(m, 1, corner);
        int64_t fx = to_screen_int(std::floor(sx), true, b.x_pinned);
        int64_t cx = to_screen_int(std::ceil(sx), false, b.x_pinned);
        int64_t fy = to_screen_int(std::floor(sy), true, b.y_pinned);
        int64_t cy = to_screen_int(std::ceil(sy), false, b.y_pinned);
        b.min_x = fx < b.min_x ? fx : b.min_x;
        b.max_x = cx > b.max_x ? cx : b.max_x;
        b.min_y = fy < b.min_y ? fy : b.min_y;
        b.max_y = cy > b.max_y ? cy : b.max_y;
    });
    b.min_x -= 1;
    b.min_y -= 1;
    b.max_x += 1;
    b.max_y += 1;
    b.valid = !b.x_pinned && !b.y_pinned;
    return b;
}

}  // namespace

// Adjugate divided by determinant. Only a determinant of exactly zero selects the identity; a
// nearly singular matrix still yields its very large inverse, and a NaN determinant spreads into
// the result.
Matrix3 InverseOrIdentity(Matrix3 const& a)
{
    const float m00 = a.m[0], m01 = a.m[1], m02 = a.m[2];
    const float m10 = a.m[3], m11 = a.m[4], m12 = a.m[5];
    const float m20 = a.m[6], m21 = a.m[7], m22 = a.m[8];
    // These first-row cofactors serve twice: they expand the determinant and, scaled, become the
    // first column of the inverse.
    const float c00 = m11 * m22 - m12 * m21;
    const float c01 = m12 * m20 - m10 * m22;
    const float c02 = m10 * m21 - m11 * m20;
    const float det = (m00 * c00 + m01 * c01) + m02 * c02;
    Matrix3 r;
    if (det == 0.0f) {
        r.m[0] = r.m[4] = r.m[8] = 1.0f;
        return r;
    }
    const float k = 1.0f / det;
    r.m[0] = c00 * k;
    r.m[1] = (m02 * m21 - m01 * m22) * k;
    r.m[2] = (m01 * m12 - m02 * m11) * k;
    r.m[3] = c01 * k;
    r.m[4] = (m00 * m22 - m02 * m20) * k;
    r.m[5] = (m02 * m10 - m00 * m12) * k;
    r.m[6] = c02 * k;
    r.m[7] = (m01 * m20 - m00 * m21) * k;
    r.m[8] = (m00 * m11 - m01 * m10) * k;
    return r;
}

ScreenBounds SceneScreenBounds(Scene const& scene, Matrix3 const& m)
{
    // Both ends are inclusive, so an empty scene gets a 3x3 image, the same rectangle a single
    // point at the origin would get.
    if (scene.empty()) {
        return {-1, -1, 1, 1};
    }
    WideBounds b = wide_bounds(scene, m);
    // Replaces the padded edges of a pinned axis, so the message reports 4294967296 pixels for it
    // while the other axis keeps its real size.
    if (!b.valid) {
        // A side whose position is out of range has no meaningful extent;
        // report it as the whole 32-bit range rather than as its pinned edges.
        if (b.x_pinned) {
            b.min_x = kIntMin;
            b.max_x = kIntMax;
        }
        if (b.y_pinned) {
            b.min_y = kIntMin;
            b.max_y = kIntMax;
        }
        throw_oversized(static_cast<uint64_t>(b.max_x - b.min_x + 1), static_cast<uint64_t>(b.max_y - b.min_y + 1));
    }
    // The casts lose nothing: accepted values lie at least one inside the int32 range, and the
    // padding moved them by one.
    return {static_cast<int32_t>(b.min_x), static_cast<int32_t>(b.min_y), static_cast<int32_t>(b.max_x),
            static_cast<int32_t>(b.max_y)};
}

// Row 2 of m gives depth, smaller being nearer. The margin of 2 keeps the plane clear of the
// nearest corner.
float ViewDepthReference(Scene const& scene, Matrix3 const& m)
{
    if (scene.empty()) {
        return -512.0f;
    }
    float nearest = std::numeric_limits<float>::infinity();
    for_each_corner(scene, [&](Vector3 corner) {
        float depth = row_dot(m, 2, corner);
        nearest = depth < nearest ? depth : nearest;
    });
    return nearest - 2.0f;
}

// Keeps the order and number of the lights, so an index means the same light in both lists. A
// singular view falls back to the identity and leaves directions as they were.
std::vector<Light> ViewLights(std::vector<Light> const& lights, Matrix3 const& view)
{
    const Matrix3 view_inverse = InverseOrIdentity(view);
    std::vector<Light> view_lights;
    view_lights.reserve(lights.size());
    for (Light const& light : lights) {
        Light turned = light;
        turned.direction = multiply(view_inverse, light.direction);
        view_lights.push_back(turned);
    }
    return view_lights;
}

Image ContextRenderViewInternal(Context& context, Matrix3 view, bool silhouette)
{
    return ContextRenderViewInternal(context, view, silhouette, ThreadPool::Tick(), std::chrono::milliseconds(0));
}

namespace {

Image RenderView(Context& context, Matrix3 view, bool silhouette, bool draft, ThreadPool::Tick const& tick,
                 std::chrono::milliseconds slice)
{
    Scene const& scene = *context.scene;
    const Matrix3 M = multiply(context.projection, view);
    const ScreenBounds bounds = SceneScreenBounds(scene, M);

    const float depth_reference = ViewDepthReference(scene, M);

    // Widened before subtracting, since the bounds may span nearly all of int32, whose 4294967296
    // positions overflow 32 bits. Inclusive ends add one: -5 to 7 is 13 pixels.
    const uint64_t width = static_cast<uint64_t>(int64_t{bounds.max_x} - bounds.min_x + 1);
    const uint64_t height = static_cast<uint64_t>(int64_t{bounds.max_y} - bounds.min_y + 1);
    // SceneScreenBounds rejects only positions outside int32; this limits the image side, and must
    // come before the buffer is allocated.
    if (width > kMaxViewSide || height > kMaxViewSide) {
        throw_oversized(width, height);
    }

    // Half a unit before the first position: with min_x = -5 the origin is -5.5, so a one-unit
    // pixel starting there is centred on -5.
    RenderBuffer buffer(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                        static_cast<float>(bounds.min_x) - 0.5f, static_cast<float>(bounds.min_y) - 0.5f);

    const std::vector<Light> view_lights = ViewLights(context.lights, view);

    const Matrix3 inverse_projection = InverseOrIdentity(M);
    ViewJob job{buffer,     context,     inverse_projection,        depth_reference,
                silhouette, view_lights, packet_width(context.isa), draft};
    context.thread_pool->run(
        static_cast<int>(height),
        [&job](int row) {
            // Cleared first so an error left by earlier work is not blamed on this row; the check
            // afterwards turns an error raised by the row into an exception.
            clear_device_error();
            RenderRow(job, row);
            throw_if_device_error();
        },
        tick, slice);

    return quantize_buffer(buffer, context.palette, context.dither_mode, context.stability);
}

}  // namespace

Image ContextRenderViewInternal(Context& context, Matrix3 view, bool silhouette, ThreadPool::Tick const& tick,
                                std::chrono::milliseconds slice)
{
    return RenderView(context, view, silhouette, false, tick, slice);
}

// Drafts are never silhouettes, so that flag is fixed to false here.
Image ContextRenderDraftInternal(Context& context, Matrix3 view, ThreadPool::Tick const& tick,
                                 std::chrono::milliseconds slice)
{
    return RenderView(context, view, false, true, tick, slice);
}

}  // namespace VelGen
