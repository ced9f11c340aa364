// The ray-tracing floor of a view: the time Embree alone takes for exactly
// the rays the renderer traces for it, in the best form Embree takes them:
// coherent packets as wide as the instruction-set class traces natively
// (8, or 16 on AVX-512). Per pixel that is one packet of the 16 sub-sample
// primary rays (and the centre rays of 16 pixels in one more), and, for the
// sub-samples on a surface, one packet per shadowed light (lights whose
// shadow rays are the same rays count once, as in the renderer) and one per
// ambient-occlusion stratum. The rays are made untimed, with the renderer's
// own code; only the Embree queries are timed, on one thread, so the
// renderer's one-thread CPU time over this is what everything else costs.
//
//   k4_ray_floor SCENE_FILE [REPEAT]
//
// Prints one line per repeat: seconds, width, height, rays. The scene file
// is written by benchmarks/bench_ray_floor.py.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/isa.h"
#include "core/vector_math.h"
#include "palette/palette.h"
#include "render/occlusion_packet.h"
#include "render/render_records.h"
#include "render/shading.h"
#include "render/shadow_sharing.h"
#include "render/view.h"

using namespace VelGen;

namespace {

// masks[k] belongs to meshes[k], so the two vectors must grow together. Each MeshStorage sits
// behind a unique_ptr and so keeps its address while the vector grows. Scene refers to meshes by
// plain pointer, so this object has to outlive the render.
struct SceneFile {
    float upt = 1.0f;
    std::vector<Light> lights;
    Matrix3 view;
    std::vector<std::unique_ptr<MeshStorage>> meshes;
    std::vector<int32_t> masks;
};

// Copies sizeof(T) raw bytes, so T must be trivially copyable and the file must use this machine's
// byte order. The stream is checked after the read, so a short file throws instead of passing on a
// zero.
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

// The format has no tags or offsets: the order of the read calls is the format. Adding, dropping
// or moving one shifts every value after it, so the script that writes the file has to change with
// it.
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
        // Braces evaluate their elements left to right, so x, y and z come off the stream in file
        // order. Function arguments would not guarantee that.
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
        // The file holds no texture coordinates; zeros keep this array as long as the vertices.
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
                // Indices are 32 bits in the file and 64 in memory. Reading with the type of index
                // would consume two of them at a time.
                index = read<uint32_t>(in);
            }
        }
        storage->materials.push_back(material);
        storage->bind_view();
        scene.meshes.push_back(std::move(storage));
    }
    return scene;
}

// Maps 0..3 to -0.375, -0.125, 0.125 and 0.375, the centres of four equal quarters of a pixel,
// relative to its middle.
float sub_sample_offset(int j)
{
    return (static_cast<float>(j) + 0.5f) * 0.25f - 0.5f;
}

// Up to 16 primary rays, traced as closest-hit packets.
struct PrimaryPacket {
    alignas(64) RTCRayHit16 rays16;
    alignas(64) RTCRayHit8 rays8[2];
    // Embree traces the lanes holding -1 and skips those holding 0, so a lane that was never set
    // costs no ray and its unfilled fields are not used.
    alignas(64) int valid[16] = {};
};

// The width chooses which storage is filled, so trace_primary must be given the same one. With
// width 8, lane 10 goes to slot 2 of rays8[1], while its valid flag stays at index 10. The lane
// must be below 16.
void set_primary(PrimaryPacket& p, unsigned width, unsigned lane, Ray const& ray)
{
    const float inf = std::numeric_limits<float>::infinity();
    if (width == 16) {
        RTCRay16& r = p.rays16.ray;
        r.org_x[lane] = ray.origin.x, r.org_y[lane] = ray.origin.y, r.org_z[lane] = ray.origin.z;
        r.dir_x[lane] = ray.direction.x, r.dir_y[lane] = ray.direction.y, r.dir_z[lane] = ray.direction.z;
        r.tnear[lane] = 0.0f, r.tfar[lane] = inf, r.mask[lane] = 0xFFFFFFFFu, r.flags[lane] = 0, r.time[lane] = 0.0f;
        // Embree leaves geomID alone on a miss, so it has to start out invalid for a miss to be
        // told from a hit.
        p.rays16.hit.geomID[lane] = RTC_INVALID_GEOMETRY_ID;
    } else {
        RTCRay8& r = p.rays8[lane / 8].ray;
        const unsigned k = lane % 8;
        r.org_x[k] = ray.origin.x, r.org_y[k] = ray.origin.y, r.org_z[k] = ray.origin.z;
        r.dir_x[k] = ray.direction.x, r.dir_y[k] = ray.direction.y, r.dir_z[k] = ray.direction.z;
        r.tnear[k] = 0.0f, r.tfar[k] = inf, r.mask[k] = 0xFFFFFFFFu, r.flags[k] = 0, r.time[k] = 0.0f;
        p.rays8[lane / 8].hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
    }
    p.valid[lane] = -1;
}

// Embree writes the hits back into the packet and shortens tfar, so a traced packet is no longer
// the same query. That is why main makes the rows afresh for every repeat.
void trace_primary(Scene const& scene, PrimaryPacket& p, unsigned width)
{
    if (width == 16) {
        rtcIntersect16(p.valid, scene.rtc_scene, &p.rays16, nullptr);
    } else {
        rtcIntersect8(p.valid, scene.rtc_scene, &p.rays8[0], nullptr);
        // The second half of valid starts 32 bytes in, which still meets the 32-byte alignment an
        // 8-wide query requires.
        rtcIntersect8(p.valid + 8, scene.rtc_scene, &p.rays8[1], nullptr);
    }
}

// A row's queries, made ready before the clock starts.
struct RowRays {
    std::vector<PrimaryPacket> primary;
    std::vector<std::unique_ptr<OcclusionPacket>> occlusion;
    // Counts single rays, not packets, so lanes left unset do not add to it.
    uint64_t count = 0;
};

// Here width is the number of pixels in the row; the packet width is job.packet_width. The vectors
// are cleared rather than replaced, so their capacity carries over from row to row.
void make_row(Scene const& scene, ViewJob const& job, int width, float origin_x, float y, RowRays& row)
{
    const unsigned lanes = job.packet_width;
    const std::vector<size_t> shadow_sources = ShadowSources(job.view_lights);
    row.primary.clear();
    row.occlusion.clear();
    row.count = 0;
    PrimaryPacket centres;
    unsigned centre_lane = 0;
    for (int c = 0; c < width; ++c) {
        const float x = static_cast<float>(c) + origin_x;
        set_primary(centres, lanes, centre_lane++, ScreenRay(job.inverse_projection, x, y, job.depth_reference));
        // The row's end also flushes the packet: a row of 20 pixels gives one packet of 16 centres
        // and one of 4.
        if (centre_lane == 16 || c + 1 == width) {
            row.primary.push_back(centres);
            // Starting over clears the valid flags; otherwise a partly filled last packet would
            // trace the lanes of the previous one again.
            centres = PrimaryPacket();
            centre_lane = 0;
        }
        PrimaryPacket subs;
        SurfaceShading surfaces[16];
        // Bit k stands for sub-sample k. Only where it is set does surfaces[k] serve as the start
        // of shadow and occlusion rays.
        uint16_t lit = 0;
        for (int k = 0; k < 16; ++k) {
            const float sx = x + sub_sample_offset(k % 4);
            const float sy = y + sub_sample_offset(k / 4);
            set_primary(subs, lanes, static_cast<unsigned>(k), ScreenRay(job.inverse_projection, sx, sy, job.depth_reference));
            Sample sample;
            // This shading step finds the surface point the secondary rays leave from. It runs
            // here, outside the timed part, so its own cost does not enter the result.
            if (BeginShade(scene, sx, sy, job.inverse_projection, job.depth_reference, surfaces[k], sample) ==
                SurfaceKind::Lit) {
                lit = static_cast<uint16_t>(lit | (1u << k));
            }
        }
        row.primary.push_back(subs);
        // The 16 sub-samples and this pixel's centre ray, which may still be waiting in the shared
        // packet.
        row.count += 17;
        for (size_t l = 0; l < job.view_lights.size(); ++l) {
            Light const& light = job.view_lights[l];
            // Lights with the same shadow rays are traced once, as the module does.
            if (light.shadow == 0 || lit == 0 || shadow_sources[l] != l) {
                continue;
            }
            auto packet = std::make_unique<OcclusionPacket>(lanes);
            for (unsigned k = 0; k < 16; ++k) {
                if ((lit >> k) & 1u) {
                    packet->set(k, surfaces[k].P, light.direction);
                    ++row.count;
                }
            }
            row.occlusion.push_back(std::move(packet));
        }
        // Each basis is worked out once and serves all 32 directions below; entries whose bit in
        // ao is clear are not read.
        AoBasis bases[16];
        uint16_t ao = 0;
        for (unsigned k = 0; k < 16; ++k) {
            if (((lit >> k) & 1u) && WantsAmbientOcclusion(surfaces[k])) {
                ao = static_cast<uint16_t>(ao | (1u << k));
                bases[k] = MakeAoBasis(surfaces[k].P, surfaces[k].N);
            }
        }
        // The 8 by 4 strata give 32 packets, so a pixel with all 16 sub-samples wanting occlusion
        // adds 512 rays. Testing ao in the loop condition skips them all when none does.
        for (uint32_t i = 0; i < 8 && ao != 0; ++i) {
            for (uint32_t j = 0; j < 4; ++j) {
                auto packet = std::make_unique<OcclusionPacket>(lanes);
                for (unsigned k = 0; k < 16; ++k) {
                    if ((ao >> k) & 1u) {
                        packet->set(k, surfaces[k].P, AoDirection(bases[k], i, j));
                        ++row.count;
                    }
                }
                row.occlusion.push_back(std::move(packet));
            }
        }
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
        // Declared before the context so that it is destroyed after it, on the error path too.
        SceneFile file = read_scene(argv[1]);
        // std::stoi throws on text that is not a number, which the handler below turns into exit
        // code 1. A count of zero or less prints no lines.
        const int repeat = argc > 2 ? std::stoi(argv[2]) : 1;

        Context context;
        context_init(context, file.lights.data(), file.lights.size(), DITHER_NONE, 0.0f, make_palette(), file.upt);
        context_begin_render(context);
        for (size_t k = 0; k < file.meshes.size(); ++k) {
            // The identity transform leaves the vertices as the file has them; the view's rotation
            // enters through M instead.
            context_add_model(context, file.meshes[k]->mesh, Transform{Matrix3{{1, 0, 0, 0, 1, 0, 0, 0, 1}}, {}},
                              static_cast<MeshFlag>(file.masks[k]));
        }
        context_finalize_render(context);
        // Valid only until context_end_render, which destroys the scene.
        Scene const& scene = *context.scene;

        // The view set-up of the renderer: screen rectangle, start plane,
        // inverse projection and the lights turned with the view.
        const Matrix3 M = multiply(context.projection, file.view);
        const ScreenBounds bounds = SceneScreenBounds(scene, M);
        const float depth_reference = ViewDepthReference(scene, M);
        const Matrix3 inverse_projection = InverseOrIdentity(M);
        const std::vector<Light> lights = ViewLights(context.lights, file.view);
        // The bounds are inclusive, hence the 1: from 3 to 10 there are 8 columns.
        const int width = bounds.max_x - bounds.min_x + 1;
        const int height = bounds.max_y - bounds.min_y + 1;
        // With min_x = 3, column 0 lies at x = 2.5 and its sub-samples run from 2.125 to 2.875.
        const float origin_x = static_cast<float>(bounds.min_x) - 0.5f;
        const float origin_y = static_cast<float>(bounds.min_y) - 0.5f;

        // ViewJob needs a render buffer, but make_row reads none of it, so one pixel is enough.
        RenderBuffer unused(1, 1, 0.0f, 0.0f);
        ViewJob job{unused, context, inverse_projection, depth_reference, false, lights, packet_width(context.isa)};
        for (int r = 0; r < repeat; ++r) {
            double seconds = 0.0;
            uint64_t rays = 0;
            RowRays row;
            for (int y = 0; y < height; ++y) {
                make_row(scene, job, width, origin_x, static_cast<float>(y) + origin_y, row);
                // The clock starts after make_row and stops before the next row is made, so
                // seconds adds up the tracing loops alone.
                const auto start = std::chrono::steady_clock::now();
                for (PrimaryPacket& p : row.primary) {
                    trace_primary(scene, p, job.packet_width);
                }
                for (auto& p : row.occlusion) {
                    static_cast<void>(p->trace(scene));
                }
                seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                rays += row.count;
            }
            std::printf("%.6f %d %d %llu\n", seconds, width, height, static_cast<unsigned long long>(rays));
        }
        // The scene was made from the device, so it goes first.
        context_end_render(context);
        context_release_device(context);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "k4_ray_floor: %s\n", e.what());
        return 1;
    }
    return 0;
}
