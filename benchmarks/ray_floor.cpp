// The ray-tracing floor of a view: traces exactly the rays the renderer
// traces for it (17 primary rays per pixel; per surface sub-sample one
// shadow ray per shadowed light and the 32 ambient-occlusion rays), with the
// same scene, filter and thread pool, and nothing else: no shading, no
// sampling rules, no quantization. The renderer's time over this is what
// its own work costs.
//
//   k4_ray_floor SCENE_FILE [REPEAT]
//
// Prints one line per repeat: the seconds the rays took. The scene file is
// written by benchmarks/bench_ray_floor.py.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/vector_math.h"
#include "palette/palette.h"
#include "render/render_records.h"
#include "render/shading.h"
#include "render/view.h"

using namespace VelGen;

namespace {

struct SceneFile {
    float upt = 1.0f;
    std::vector<Light> lights;
    Matrix3 view;
    std::vector<std::unique_ptr<MeshStorage>> meshes;
    std::vector<int32_t> masks;
};

template <typename T>
T read(std::ifstream& in)
{
    T value{};
    in.read(reinterpret_cast<char*>(&value), sizeof value);
    if (!in) {
        throw std::runtime_error("scene file is cut short");
    }
    return value;
}

SceneFile read_scene(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(std::string(path) + ": cannot open");
    }
    if (read<uint32_t>(in) != 0x4353344Bu) {  // "K4SC"
        throw std::runtime_error(std::string(path) + ": not a scene file");
    }
    SceneFile scene;
    scene.upt = read<float>(in);
    const uint32_t light_count = read<uint32_t>(in);
    for (uint32_t i = 0; i < light_count; ++i) {
        Light light;
        light.type = read<uint16_t>(in);
        light.shadow = read<uint16_t>(in);
        light.intensity = read<float>(in);
        light.direction = {read<float>(in), read<float>(in), read<float>(in)};
        scene.lights.push_back(light);
    }
    for (float& m : scene.view.m) {
        m = read<float>(in);
    }
    const uint32_t mesh_count = read<uint32_t>(in);
    for (uint32_t k = 0; k < mesh_count; ++k) {
        auto storage = std::make_unique<MeshStorage>();
        const uint32_t nv = read<uint32_t>(in);
        const uint32_t nf = read<uint32_t>(in);
        Material material;
        material.flags = read<uint16_t>(in);
        material.color = {0.5f, 0.5f, 0.5f};
        scene.masks.push_back(read<int32_t>(in));
        storage->vertices.resize(nv);
        storage->normals.resize(nv);
        storage->uvs.assign(nv, Vector2{});
        for (Vector3& v : storage->vertices) {
            v = {read<float>(in), read<float>(in), read<float>(in)};
        }
        for (Vector3& n : storage->normals) {
            n = {read<float>(in), read<float>(in), read<float>(in)};
        }
        storage->faces.resize(nf);
        for (Face& f : storage->faces) {
            for (uint64_t& index : f.indices) {
                index = read<uint32_t>(in);
            }
        }
        storage->materials.push_back(material);
        storage->bind_view();
        scene.meshes.push_back(std::move(storage));
    }
    return scene;
}

// The rays of one sub-sample: the primary ray and, on a surface, its
// shadow and ambient-occlusion rays. Returns whether it hit.
void trace_sub_sample(Scene const& scene, Ray const& ray, std::vector<Light> const& lights, uint64_t& rays)
{
    PrimaryHit h;
    ++rays;
    if (!CastPrimaryRay(scene, ray.origin, ray.direction, h)) {
        return;
    }
    Material const& material = hit_material(scene, h.geometry_id, h.primitive_id);
    if (scene.is_mask(static_cast<int>(h.geometry_id)) || (material.flags & MATERIAL_IS_MASK)) {
        return;
    }
    for (Light const& light : lights) {
        if (light.shadow != 0) {
            ++rays;
            static_cast<void>(IsOccluded(scene, h.position, light.direction));
        }
    }
    if (!(material.flags & MATERIAL_NO_AO) && dot(h.normal, h.normal) > 0.0f) {
        rays += 32;
        static_cast<void>(AmbientOcclusion(scene, h.position, h.normal));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: k4_ray_floor SCENE_FILE [REPEAT]\n");
        return 2;
    }
    try {
        SceneFile file = read_scene(argv[1]);
        const int repeat = argc > 2 ? std::stoi(argv[2]) : 1;

        Context context;
        context_init(context, file.lights.data(), file.lights.size(), DITHER_NONE, 0.0f, make_palette(), file.upt);
        context_begin_render(context);
        for (size_t k = 0; k < file.meshes.size(); ++k) {
            context_add_model(context, file.meshes[k]->mesh, Transform{Matrix3{{1, 0, 0, 0, 1, 0, 0, 0, 1}}, {}},
                              static_cast<MeshFlag>(file.masks[k]));
        }
        context_finalize_render(context);
        Scene const& scene = *context.scene;

        // The view set-up of the renderer: screen rectangle, start plane,
        // inverse projection and the lights turned with the view.
        const Matrix3 M = multiply(context.projection, file.view);
        const ScreenBounds bounds = SceneScreenBounds(scene, M);
        const float depth_reference = ViewDepthReference(scene, M);
        const Matrix3 inverse_projection = InverseOrIdentity(M);
        const std::vector<Light> lights = ViewLights(context.lights, file.view);
        const int width = bounds.max_x - bounds.min_x + 1;
        const int height = bounds.max_y - bounds.min_y + 1;
        const float origin_x = static_cast<float>(bounds.min_x) - 0.5f;
        const float origin_y = static_cast<float>(bounds.min_y) - 0.5f;

        for (int r = 0; r < repeat; ++r) {
            std::vector<uint64_t> rays_per_row(static_cast<size_t>(height), 0);
            const auto start = std::chrono::steady_clock::now();
            context.thread_pool->run(height, [&](int row) {
                uint64_t rays = 0;
                const float y = static_cast<float>(row) + origin_y;
                for (int c = 0; c < width; ++c) {
                    const float x = static_cast<float>(c) + origin_x;
                    PrimaryHit centre;
                    Ray ray = screen_ray(inverse_projection, x, y, depth_reference);
                    ++rays;
                    static_cast<void>(CastPrimaryRay(scene, ray.origin, ray.direction, centre));
                    for (int jy = 0; jy < 4; ++jy) {
                        const float oy = (static_cast<float>(jy) + 0.5f) * 0.25f - 0.5f;
                        for (int jx = 0; jx < 4; ++jx) {
                            const float ox = (static_cast<float>(jx) + 0.5f) * 0.25f - 0.5f;
                            trace_sub_sample(scene, screen_ray(inverse_projection, x + ox, y + oy, depth_reference),
                                             lights, rays);
                        }
                    }
                }
                rays_per_row[static_cast<size_t>(row)] = rays;
            });
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            uint64_t rays = 0;
            for (uint64_t n : rays_per_row) {
                rays += n;
            }
            std::printf("%.6f %d %d %llu\n", seconds, width, height, static_cast<unsigned long long>(rays));
        }
        context_end_render(context);
        context_release_device(context);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "k4_ray_floor: %s\n", e.what());
        return 1;
    }
    return 0;
}
