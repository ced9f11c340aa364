/*
 * Sets up and takes down what a render needs, in a fixed order. context_init makes the device,
 * projection and thread pool; context_begin_render then makes an empty Scene, which is filled with
 * models, committed by context_finalize_render and destroyed by context_end_render before the
 * device is released. Embree's errors arrive through a per-thread record, so Scene clears that
 * record before its calls and checks it after them.
 */
#include "core/context.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "core/device_error.h"
#include "core/isa.h"

namespace VelGen {

// The bounds start inverted, so empty() holds until a point is added and the first point needs no
// special case.
Scene::Scene(RTCDevice device_)
    : min_x(std::numeric_limits<float>::infinity()),
      max_x(-std::numeric_limits<float>::infinity()),
      min_y(std::numeric_limits<float>::infinity()),
      max_y(-std::numeric_limits<float>::infinity()),
      min_z(std::numeric_limits<float>::infinity()),
      max_z(-std::numeric_limits<float>::infinity()),
      device(device_)
{
    clear_device_error();
    rtc_scene = rtcNewScene(device);
    try {
        throw_if_device_error();
    } catch (...) {
        // The destructor does not run for a half-built scene.
        if (rtc_scene != nullptr) {
            rtcReleaseScene(rtc_scene);
        }
        throw;
    }
}

Scene::~Scene()
{
    if (rtc_scene != nullptr) {
        rtcReleaseScene(rtc_scene);
    }
}

void Scene::commit()
{
    clear_device_error();
    rtcCommitScene(rtc_scene);
    throw_if_device_error();
}

// Every entry is divided by u, so m[0] is 32 for u = 1 and 16 for u = 2. u must not be zero.
Matrix3 projection_basis(float u)
{
    Matrix3 p;
    p.m[0] = 32.0f / u;
    p.m[1] = 0.0f;
    p.m[2] = -32.0f / u;
    p.m[3] = -16.0f / u;
    p.m[4] = -39.191833f / u;
    p.m[5] = -16.0f / u;
    p.m[6] = 27.712812f / u;
    p.m[7] = -22.627417f / u;
    p.m[8] = 27.712812f / u;
    return p;
}

void context_init(Context& ctx, const Light* lights, size_t light_count, uint8_t dither_mode, float stability,
                  Palette const& palette, float units_per_tile, unsigned worker_count)
{
    // A pinned instruction-set class: Embree's answers differ between classes.
    const IsaChoice isa = choose_isa();
    RTCDevice raw = rtcNewDevice(isa.config.empty() ? nullptr : isa.config.c_str());
    if (raw == nullptr) {
        // Without a device to ask, Embree takes a null one and reports why the creation failed.
        throw std::runtime_error("Embree: cannot create device (error " +
                                 std::to_string(static_cast<int>(rtcGetDeviceError(nullptr))) + ")");
    }
    // Owned from here on, so a later throw still releases it.
    DeviceHandle device(raw);
    rtcSetDeviceErrorFunction(raw, embree_error_handler, nullptr);

    ctx.device = std::move(device);
    ctx.isa = isa.name;
    ctx.lights.assign(lights, lights + light_count);
    ctx.dither_mode = dither_mode;
    ctx.stability = stability;
    ctx.projection = projection_basis(units_per_tile);
    ctx.palette = palette;
    auto pool = std::make_unique<ThreadPool>(worker_count > 0 ? worker_count : worker_count_from_environment());
    ctx.thread_pool.swap(pool);  // the old pool, if any, is joined as `pool` dies
}

void context_begin_render(Context& ctx)
{
    // Built before the swap: if the constructor throws, ctx keeps the scene it had.
    auto scene = std::make_unique<Scene>(ctx.device.get());
    ctx.scene.swap(scene);
}

void context_finalize_render(Context& ctx)
{
    // Needs the scene from context_begin_render; there is no null check.
    ctx.scene->commit();
}

void context_end_render(Context& ctx)
{
    std::unique_ptr<Scene> scene = std::move(ctx.scene);
    scene.reset();
}

void context_release_device(Context& ctx)
{
    ctx.device.reset();
}

bool context_owned_by_this_process(Context const& ctx)
{
    // Without a pool there is nothing to tell the processes apart, so the answer is yes.
    return ctx.thread_pool == nullptr || ctx.thread_pool->owned_by_this_process();
}

void context_abandon(Context& ctx)
{
    // Deliberate leaks: what these own lives in the parent process.
    static_cast<void>(ctx.scene.release());
    static_cast<void>(ctx.thread_pool.release());
    static_cast<void>(ctx.device.release());
}

}  // namespace VelGen
