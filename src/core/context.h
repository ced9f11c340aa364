// The render context: device, lights, projection, palette, scene and pool.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <embree4/rtcore.h>

#include "core/palette_record.h"
#include "core/thread_pool.h"
#include "core/types.h"

namespace VelGen {

constexpr uint32_t kMaxSceneMeshes = 128;

// Single owner of an Embree device.
class DeviceHandle {
public:
    DeviceHandle() = default;
    explicit DeviceHandle(RTCDevice device) : device_(device) {}
    ~DeviceHandle() { reset(); }
    DeviceHandle(DeviceHandle&& other) noexcept : device_(other.release()) {}
    DeviceHandle& operator=(DeviceHandle&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    DeviceHandle(DeviceHandle const&) = delete;
    DeviceHandle& operator=(DeviceHandle const&) = delete;

    RTCDevice get() const { return device_; }
    explicit operator bool() const { return device_ != nullptr; }
    RTCDevice release()
    {
        RTCDevice d = device_;
        device_ = nullptr;
        return d;
    }
    void reset(RTCDevice device = nullptr)
    {
        if (device_ != nullptr) {
            rtcReleaseDevice(device_);
        }
        device_ = device;
    }

private:
    RTCDevice device_ = nullptr;
};

struct Scene {
    explicit Scene(RTCDevice device);
    ~Scene();
    Scene(Scene const&) = delete;
    Scene& operator=(Scene const&) = delete;

    const Mesh* meshes[kMaxSceneMeshes] = {};
    std::bitset<kMaxSceneMeshes> mask_meshes;
    std::bitset<kMaxSceneMeshes> ghost_meshes;
    uint32_t mesh_count = 0;
    float min_x, max_x, min_y, max_y, min_z, max_z;
    RTCDevice device = nullptr;
    RTCScene rtc_scene = nullptr;

    void commit();
    // Both throw std::out_of_range "invalid bitset position" outside 0..127.
    bool is_mask(int id) const { return mask_meshes[checked_bit(id)]; }
    bool is_ghost(int id) const { return ghost_meshes[checked_bit(id)]; }
    bool empty() const { return min_x > max_x; }
    void add_mesh(Mesh const& mesh, std::function<Vertex(Vector3, Vector3)> const& transform, MeshFlag flags);

private:
    static size_t checked_bit(int id)
    {
        if (id < 0 || id >= static_cast<int>(kMaxSceneMeshes)) {
            throw std::out_of_range("invalid bitset position");
        }
        return static_cast<size_t>(id);
    }
};

struct Context {
    std::vector<Light> lights;
    uint8_t dither_mode = 0;
    float stability = 0.0f;
    Matrix3 projection;
    DeviceHandle device;
    std::unique_ptr<Scene> scene;
    Palette palette;
    std::unique_ptr<ThreadPool> thread_pool;
    std::string isa;  // the instruction-set class the device renders with
};

// worker_count 0 takes the count from the machine and the environment
// (worker_count_from_environment).
void context_init(Context& ctx, const Light* lights, size_t light_count, uint8_t dither_mode, float stability,
                  Palette const& palette, float units_per_tile, unsigned worker_count = 0);
Matrix3 projection_basis(float units_per_tile);
void context_begin_render(Context& ctx);
void context_add_model(Context& ctx, Mesh const& mesh, Transform transform, MeshFlag flags);
void context_finalize_render(Context& ctx);
void context_end_render(Context& ctx);
void context_release_device(Context& ctx);

// Whether ctx was set up in this process. After fork() the device, its
// threading library and the pool belong to the parent: a child must not use
// them, nor release them (that would wait for threads that do not exist).
bool context_owned_by_this_process(Context const& ctx);
// Lets go of the device, scene and pool without releasing them; for a
// context inherited through fork(), whose resources cannot be released here.
void context_abandon(Context& ctx);

}  // namespace VelGen
