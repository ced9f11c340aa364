#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/vector_math.h"
#include "isa_environment.h"
#include "render/occlusion_packet.h"
#include "render/shading.h"
#include "test_scenes.h"

using namespace VelGen::test;

namespace {

struct TestRay {
    Vector3 origin;
    Vector3 direction;
    bool grazing = false;  // aimed exactly at a corner or an edge, or starting on a triangle
};

// A UV sphere with outward faces; its seams and poles give shared edges
// and vertices for rays to graze.
std::unique_ptr<MeshStorage> sphere(Vector3 c, float r, int rings, int segments)
{
    std::vector<Vector3> v;
    std::vector<std::array<uint32_t, 3>> f;
    for (int i = 0; i <= rings; ++i) {
        float t = 3.14159265f * static_cast<float>(i) / static_cast<float>(rings);
        for (int j = 0; j <= segments; ++j) {
            float p = 6.2831853f * static_cast<float>(j) / static_cast<float>(segments);
            v.push_back(
                {c.x + r * std::sin(t) * std::cos(p), c.y + r * std::cos(t), c.z + r * std::sin(t) * std::sin(p)});
        }
    }
    auto at = [&](int i, int j) { return static_cast<uint32_t>(i * (segments + 1) + j); };
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            f.push_back({at(i, j), at(i, j + 1), at(i + 1, j + 1)});
            f.push_back({at(i, j), at(i + 1, j + 1), at(i + 1, j)});
        }
    }
    return make_mesh(v, f, flat_material({0.5f, 0.5f, 0.5f}));
}

void add_shapes(TestScene& t)
{
    t.add(sphere({0.5f, 0.0f, 0.0f}, 1.2f, 24, 32));
    t.add(box({-2.5f, -1.0f, -2.5f}, {-1.0f, 1.5f, -0.5f}, flat_material({0.5f, 0.5f, 0.5f})));
    t.add(rect_y(-2.0f, -2.0f, 2.0f, 2.0f, -1.2f, flat_material({0.5f, 0.5f, 0.5f})));
    t.commit();
}

// Random rays, and for every face rays aimed exactly at a corner and an
// edge's midpoint and rays leaving a point on it both ways: the grazing
// cases where two ways of testing a triangle can part.
std::vector<TestRay> tricky_rays(TestScene& t)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> cube(-3.0f, 3.0f);
    std::normal_distribution<float> gauss;
    auto random_dir = [&] { return divided_by_length({gauss(rng), gauss(rng), gauss(rng)}); };
    std::vector<TestRay> rays;
    for (int k = 0; k < 3000; ++k) {
        rays.push_back({{cube(rng), cube(rng), cube(rng)}, random_dir()});
    }
    for (auto const& mesh : t.meshes) {
        for (int round = 0; round < 20; ++round) {
            for (Face const& face : mesh->faces) {
                Vector3 a = mesh->vertices[face.indices[round % 3]];
                Vector3 b = mesh->vertices[face.indices[(round + 1) % 3]];
                Vector3 mid{(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f, (a.z + b.z) * 0.5f};
                for (Vector3 target : {a, mid}) {
                    Vector3 o{cube(rng), cube(rng), cube(rng)};
                    rays.push_back({o, divided_by_length({target.x - o.x, target.y - o.y, target.z - o.z}), true});
                }
                Vector3 on{(a.x + mid.x) * 0.5f, (a.y + mid.y) * 0.5f, (a.z + mid.z) * 0.5f};
                Vector3 d = random_dir();
                rays.push_back({on, d, true});
                rays.push_back({on, scale(d, -1.0f), true});
            }
        }
    }
    return rays;
}

struct Differing {
    size_t others = 0;   // random rays whose packet answer differs from the single ray's
    size_t grazing = 0;  // grazing rays whose answer differs
};

// Packets of `width` whose lanes are live at random; the rays whose
// answers differ from single rays'.
Differing rays_that_differ(TestScene& t, std::vector<TestRay> const& rays, std::vector<bool> const& expected,
                           unsigned width)
{
    std::mt19937 rng(5);
    OcclusionPacket packet(width);
    Differing differing;
    for (size_t first = 0; first < rays.size(); first += 16) {
        const uint32_t live = rng() & 0xFFFFu;
        uint16_t want = 0;
        for (unsigned lane = 0; lane < 16 && first + lane < rays.size(); ++lane) {
            if ((live >> lane) & 1u) {
                packet.set(lane, rays[first + lane].origin, rays[first + lane].direction);
                want = static_cast<uint16_t>(want | (expected[first + lane] ? 1u << lane : 0u));
            }
        }
        const uint16_t parted = packet.trace(t.scene()) ^ want;
        for (unsigned lane = 0; lane < 16; ++lane) {
            if ((parted >> lane) & 1u) {
                ++(rays[first + lane].grazing ? differing.grazing : differing.others);
            }
        }
    }
    // A trace with no live lanes answers nothing.
    EXPECT_EQ(packet.trace(t.scene()), 0u);
    return differing;
}

}  // namespace

// For every class this CPU runs, packet queries at the widths the renderer
// uses answer each ray exactly as a single-ray query does, but for a rare
// grazing one (through a corner, along an edge, from a point on a face):
// which triangle stops it rests on Embree's approximate reciprocals, which
// packet and single-ray kernels round apart on some CPUs (1 ray in 100,000
// on one Xeon, none on others).
// The renderer traces all its occlusion rays in packets, so its sprites do
// not depend on which way this goes. (Four-wide packets part far more
// often, on rays through corners.)
TEST_F(IsaEnvironment, OcclusionPacketsAgreeWithSingleRays)
{
    const int best = index(best_isa_of_cpu());
    for (int isa = 0; isa <= best; ++isa) {
        set(kIsaNames[isa]);
        TestScene t;
        ASSERT_EQ(t.ctx.isa, kIsaNames[isa]);
        add_shapes(t);
        std::vector<TestRay> rays = tricky_rays(t);
        std::vector<bool> expected;
        size_t blocked = 0;
        size_t grazing = 0;
        for (TestRay const& r : rays) {
            expected.push_back(IsOccluded(t.scene(), r.origin, r.direction));
            blocked += expected.back() ? 1 : 0;
            grazing += r.grazing ? 1 : 0;
        }
        // The set holds plenty of both answers.
        ASSERT_GT(blocked, rays.size() / 5);
        ASSERT_LT(blocked, rays.size() * 4 / 5);
        for (unsigned width : {8u, 16u}) {
            Differing differing = rays_that_differ(t, rays, expected, width);
            EXPECT_EQ(differing.others, 0u) << kIsaNames[isa] << ", width " << width;
            EXPECT_LE(differing.grazing, grazing / 10000) << kIsaNames[isa] << ", width " << width;
        }
    }
}

TEST(OcclusionPacket, WidthFollowsTheClass)
{
    EXPECT_EQ(packet_width("sse2"), 8u);
    EXPECT_EQ(packet_width("avx2"), 8u);
    EXPECT_EQ(packet_width("avx512"), 16u);
    EXPECT_THROW(OcclusionPacket(4), std::invalid_argument);
}

TEST(OcclusionPacket, BackFacesLetEveryLaneThrough)
{
    TestScene t;
    t.add(rect_y(-5.0f, -5.0f, 5.0f, 5.0f, 0.0f, flat_material({0.5f, 0.5f, 0.5f})));  // faces up
    t.commit();
    for (unsigned width : {8u, 16u}) {
        OcclusionPacket packet(width);
        for (unsigned lane = 0; lane < 16; ++lane) {
            const float x = static_cast<float>(lane) * 0.5f - 4.0f;
            // Even lanes come from above (front face), odd ones from below.
            const float y = lane % 2 == 0 ? 2.0f : -2.0f;
            packet.set(lane, {x, y, 0.3f}, {0.0f, -y / 2.0f, 0.0f});
        }
        EXPECT_EQ(packet.trace(t.scene()), 0x5555u) << "width " << width;
    }
}
