/*
 * Renders one buffer row, combining a centre probe with 16 sub-samples for each pixel. The centre
 * ray proposes the pixel's region and flags, and a nearer edge surface seen by enough sub-samples
 * can replace them. The sub-samples then supply the colour through one of two averages, chosen by
 * the final flags. Shading runs in stages over all 16 sub-samples, so their shadow and
 * ambient-occlusion rays can share packets; bit k of each mask stands for sub-sample k throughout.
 */
#include "render/pixel_sampling.h"

#include <limits>
#include <vector>

#include "render/shading.h"

namespace VelGen {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Depth slack used twice: for how far behind an edge surface samples still belong to it, and for
// how much nearer than the centre's first hit that surface must be.
constexpr float kDepthWindow = 4.0f;
// A power of two, so sums of these weights are exact and 16 of them make exactly 1.
constexpr float kSubWeight = 1.0f / 16.0f;
constexpr uint16_t kBackgroundAA = MATERIAL_BACKGROUND_AA | MATERIAL_BACKGROUND_AA_DARK;

// True when at least one of the bits is set; it does not require all of them.
bool has(uint16_t flags, uint16_t bits)
{
    return (flags & bits) != 0;
}

// Counts as surface coverage: a real region or a mask, never see-through.
bool covers(Sample const& s)
{
    return (s.region != kEmptyRegion || has(s.flags, MATERIAL_IS_MASK)) && !has(s.flags, MATERIAL_IS_VISIBLE_MASK);
}

struct Centre {
    float first_depth;
    float depth;
    uint8_t region;
    uint16_t flags;
    bool see_through;
};

Centre probe_centre(ViewJob const& job, float x, float y)
{
    ProbeResult p = ProbeSample(*job.context.scene, x, y, job.inverse_projection, job.depth_reference);
    // These values stand when nothing is kept: infinite depth and the empty region. first_depth
    // may still be finite, when the ray met a ghost and then nothing.
    Centre c{p.first_depth, kInf, kEmptyRegion, 0, false};
    if (p.material != nullptr) {
        c.depth = p.depth;
        // A masked hit loses its region but keeps its depth and flags.
        c.region = p.masked ? kEmptyRegion : p.material->region;
        c.flags = p.material->flags;
        c.see_through = has(p.material->flags, MATERIAL_IS_VISIBLE_MASK) ? true : p.masked;
    }
    return c;
}

float sub_sample_offset(int j)
{
    // Centres of four equal cells across the pixel: -0.375, -0.125, 0.125 and 0.375.
    return (static_cast<float>(j) + 0.5f) * 0.25f - 0.5f;
}

// Silhouette counterpart of the shading path: hits get a flat grey and no light or occlusion rays
// are traced. A miss changes only first_depth, so s must arrive empty.
void probe_sub_sample(ViewJob const& job, float sx, float sy, Sample& s)
{
    ProbeResult q = ProbeSample(*job.context.scene, sx, sy, job.inverse_projection, job.depth_reference);
    s.first_depth = q.first_depth;
    if (q.material != nullptr) {
        s.color = {0.5f, 0.5f, 0.5f};
        s.region = q.masked ? kEmptyRegion : q.material->region;
        s.flags = q.material->flags;
        s.depth = q.depth;
    }
}

// Averages the covering samples but divides by the weight of all samples considered, so partly
// covered pixels darken. With 8 samples of 0.5 and 8 misses, S is 0.25 and R is 1, giving 0.25;
// the dark variant multiplies that by 0.5 * 0.5 + 0.5 = 0.75.
Vector3 background_aa_color(Sample const (&samples)[16], uint16_t pixel_flags, float t)
{
    const float window = t + kDepthWindow;
    float R = 0.0f, Q = 0.0f;
    Vector3 S{0.0f, 0.0f, 0.0f};
    for (Sample const& s : samples) {
        if (has(s.flags, MATERIAL_NO_BLEED) && !has(pixel_flags, MATERIAL_NO_BLEED)) {
            continue;
        }
        if (s.first_depth <= window && s.depth > window) {
            continue;  // a ghost inside the window hides a surface beyond it
        }
        // Added before the coverage test, so a miss counts in the divisor without adding colour.
        R += kSubWeight;
        if (s.depth <= window && covers(s)) {
            S.x += s.color.x * kSubWeight;
            S.y += s.color.y * kSubWeight;
            S.z += s.color.z * kSubWeight;
            Q += kSubWeight;
        }
    }
    // Reached when all 16 samples were skipped; black avoids a division by zero.
    if (!(R > 0.0f)) {
        return {0.0f, 0.0f, 0.0f};
    }
    float k = 1.0f / R;
    Vector3 color{S.x * k, S.y * k, S.z * k};
    if (has(pixel_flags, MATERIAL_BACKGROUND_AA_DARK)) {
        float dark = (Q / R) * 0.5f + 0.5f;
        color = {color.x * dark, color.y * dark, color.z * dark};
    }
    return color;
}

// Divides by the accepted weight alone, so unlike background_aa_color a half-covered pixel keeps
// the full surface colour. No-bleed samples count only when the pixel itself is no-bleed.
Vector3 mean_color(Sample const (&samples)[16], uint16_t pixel_flags)
{
    float I = 0.0f;
    Vector3 S{0.0f, 0.0f, 0.0f};
    for (Sample const& s : samples) {
        if (s.region == kEmptyRegion) {
            continue;
        }
        if (has(s.flags, MATERIAL_NO_BLEED) && !has(pixel_flags, MATERIAL_NO_BLEED)) {
            continue;
        }
        S.x += s.color.x * kSubWeight;
        S.y += s.color.y * kSubWeight;
        S.z += s.color.z * kSubWeight;
        I += kSubWeight;
    }
    if (!(I > 0.0f)) {
        return {0.0f, 0.0f, 0.0f};
    }
    float k = 1.0f / I;
    return {S.x * k, S.y * k, S.z * k};
}

}  // namespace

// Finds the surface at a screen point without shading it. Callers detect a miss by the null
// material; otherwise the pointer refers into the scene's meshes and is valid only as long as they
// are. first_depth is filled in both cases.
ProbeResult ProbeSample(Scene const& scene, float x, float y, Matrix3 const& inverse_projection, float depth_reference)
{
    Ray ray = ScreenRay(inverse_projection, x, y, depth_reference);
    PrimaryHit h;
    ProbeResult result;
    bool hit = CastPrimaryRay(scene, ray.origin, ray.direction, h);
    result.first_depth = h.first_depth;
    if (hit) {
        Material const& material = HitMaterial(scene, h.geometry_id, h.primitive_id);
        result.material = &material;
        result.depth = h.depth;
        result.masked = scene.is_mask(static_cast<int>(h.geometry_id)) || has(material.flags, MATERIAL_IS_MASK);
    }
    return result;
}

// Shades a pixel's 16 sub-samples together: each shadowed light's rays go
// as one packet, and so do the AO rays of one stratum, which leave nearby
// points in nearby directions. The arithmetic per sub-sample is that of
// ShadeSample; only the grouping of the queries differs.
void ShadeSubSamples(ViewJob const& job, float x, float y, Sample (&samples)[16], SubSampleScratch& scratch)
{
    OcclusionPacket& packet = scratch.packet;
    std::vector<uint16_t>& blocked = scratch.blocked;
    Scene const& scene = *job.context.scene;
    SurfaceShading surfaces[16];
    uint16_t lit = 0;
    for (int k = 0; k < 16; ++k) {
        const float sx = x + sub_sample_offset(k % 4);
        const float sy = y + sub_sample_offset(k / 4);
        if (BeginShade(scene, sx, sy, job.inverse_projection, job.depth_reference, surfaces[k], samples[k]) ==
            SurfaceKind::Lit) {
            lit = static_cast<uint16_t>(lit | (1u << k));
        }
    }
    // Misses and masks were already completed by BeginShade, so nothing remains to trace.
    if (lit == 0) {
        return;
    }

    std::vector<Light> const& lights = job.view_lights;
    for (size_t l = 0; l < lights.size(); ++l) {
        // The scratch still holds the previous pixel's answer, and unshadowed lights trace nothing
        // to replace it.
        blocked[l] = 0;
        if (lights[l].shadow == 0) {
            continue;
        }
        // The source light must come earlier in the list, because its mask is read here and has to
        // be filled for this pixel already.
        if (scratch.shadow_source[l] != l) {  // the same rays, traced already
            blocked[l] = blocked[scratch.shadow_source[l]];
            continue;
        }
        for (unsigned k = 0; k < 16; ++k) {
            if ((lit >> k) & 1u) {
                packet.set(k, surfaces[k].P, lights[l].direction);
            }
        }
        blocked[l] = packet.trace(scene);
    }

    uint16_t ao = 0;
    AoBasis bases[16];
    for (unsigned k = 0; k < 16; ++k) {
        if (((lit >> k) & 1u) && WantsAmbientOcclusion(surfaces[k])) {
            ao = static_cast<uint16_t>(ao | (1u << k));
            bases[k] = MakeAoBasis(surfaces[k].P, surfaces[k].N);
        }
    }
    int open[16] = {};
    AoBasis const* ao_bases[16];
    unsigned ao_lanes[16];
    std::size_t ao_count = 0;
    // Packs the wanted bases together for the batch call and remembers their lanes: if only
    // sub-samples 2 and 5 want rays, ao_count is 2 and ao_lanes starts with 2, 5.
    for (unsigned k = 0; k < 16; ++k) {
        if ((ao >> k) & 1u) {
            ao_bases[ao_count] = &bases[k];
            ao_lanes[ao_count++] = k;
        }
    }
    // One stratum's rays for every sub-sample wanting them, as one packet.
    auto trace_stratum = [&](uint32_t i, uint32_t j) {
        Vector3 directions[16];
        AoDirections(ao_bases, ao_count, i, j, directions);
        for (std::size_t n = 0; n < ao_count; ++n) {
            packet.set(ao_lanes[n], surfaces[ao_lanes[n]].P, directions[n]);
        }
        const uint16_t closed = packet.trace(scene);
        for (unsigned k = 0; k < 16; ++k) {
            // Counts only lanes that traced a ray and met nothing; the others have no bit in ao or
            // are set in closed.
            if (((ao & ~closed) >> k) & 1u) {
                ++open[k];
            }
        }
    };
    // A draft takes one stratum of each elevation, spread round in azimuth.
    static constexpr uint32_t kDraftStrata[4][2] = {{0, 0}, {2, 1}, {4, 2}, {6, 3}};
    if (ao != 0 && job.draft) {
        for (auto const& stratum : kDraftStrata) {
            trace_stratum(stratum[0], stratum[1]);
        }
    } else if (ao != 0) {
        for (uint32_t i = 0; i < 8; ++i) {
            for (uint32_t j = 0; j < 4; ++j) {
                trace_stratum(i, j);
            }
        }
    }

    for (unsigned k = 0; k < 16; ++k) {
        if ((lit >> k) & 1u) {
            Vector3 E = LitColor(surfaces[k], lights, blocked.data(), k);
            float const per_ray = job.draft ? 0.25f : 0.03125f;
            // The open share of the rays traced: 24 open of 32 gives 0.75, and 3 of a draft's 4
            // gives the same. Samples that want no occlusion keep 1.
            float A = ((ao >> k) & 1u) ? static_cast<float>(open[k]) * per_ray : 1.0f;
            FinishShade(E, A, samples[k]);
        }
    }
}

// Writes only the cells of its own row and keeps its scratch local.
void RenderRow(ViewJob const& job, int row)
{
    RenderBuffer& buffer = job.buffer;
    const float y = static_cast<float>(row) + buffer.origin_y;
    Sample samples[16];
    SubSampleScratch scratch(job);

    for (uint32_t c = 0; c < buffer.width; ++c) {
        const float x = static_cast<float>(c) + buffer.origin_x;
        Centre centre = probe_centre(job, x, y);

        // A miss writes only first_depth, so without this reset the previous pixel's colours,
        // flags and depths would show through.
        for (Sample& s : samples) {
            s = Sample{{0.0f, 0.0f, 0.0f}, kInf, 0.0f, 0, kEmptyRegion};
        }
        if (job.silhouette) {
            for (int k = 0; k < 16; ++k) {
                probe_sub_sample(job, x + sub_sample_offset(k % 4), y + sub_sample_offset(k / 4), samples[k]);
            }
        } else {
            ShadeSubSamples(job, x, y, samples, scratch);
        }

        // Nearest sub-sample with background-AA flags.
        int g = -1;
        float f = kInf;
        for (int k = 0; k < 16; ++k) {
            if (has(samples[k].flags, kBackgroundAA) && samples[k].depth < f) {
                g = k;
                f = samples[k].depth;
            }
        }

        uint8_t region = centre.region;
        uint16_t flags = centre.flags;
        float t = centre.depth;
        // Edge rule: the nearest flagged surface may claim the pixel when the centre's first hit
        // lies more than 4 units behind it, or when the centre landed on a mask. A centre that hit
        // nothing has infinite first_depth and so always qualifies.
        if (g >= 0 && (centre.first_depth - kDepthWindow > f || centre.see_through)) {
            int n = 0;
            for (Sample const& s : samples) {
                if (!(s.depth > f + kDepthWindow) && covers(s)) {
                    ++n;
                }
            }
            // At least a quarter of the pixel must be covered within the depth window, so a thin
            // sliver does not claim it.
            if (n >= 4) {
                region = samples[g].region;
                flags = samples[g].flags;
                // The averaging window must start at the surface that claimed the pixel, not at
                // the centre's depth.
                t = f;
            }
        }

        Sample& cell = buffer.at(c, static_cast<uint32_t>(row));
        cell.region = region;
        cell.flags = flags;
        // The region decides alone: sub-sample colours are discarded even if some of them hit a
        // surface.
        if (region == kEmptyRegion) {
            cell.color = {0.0f, 0.0f, 0.0f};
            continue;
        }
        cell.color = has(flags, kBackgroundAA) ? background_aa_color(samples, flags, t) : mean_color(samples, flags);
    }
}

}  // namespace VelGen
