// One buffer row: centre probe, 4 x 4 sub-samples, edge and mask rules.
#pragma once

#include <cstdint>
#include <vector>

#include "render/occlusion_packet.h"
#include "render/render_records.h"
#include "render/shadow_sharing.h"

namespace VelGen {

struct ProbeResult {
    float first_depth = 0.0f;
    Material const* material = nullptr;
    float depth = 0.0f;
    bool masked = false;
};

ProbeResult ProbeSample(Scene const& scene, float x, float y, Matrix3 const& inverse_projection, float depth_reference);

// What shading a pixel's sub-samples reuses from one pixel to the next.
struct SubSampleScratch {
    explicit SubSampleScratch(ViewJob const& job)
        : packet(job.packet_width), blocked(job.view_lights.size(), 0), shadow_source(ShadowSources(job.view_lights))
    {
    }
    OcclusionPacket packet;
    std::vector<uint16_t> blocked;      // per light: the lanes whose shadow ray is blocked
    std::vector<size_t> shadow_source;  // per light: the light whose shadow rays answer for its own
};

// Shades the 16 sub-samples of pixel (x, y) (row-major, 4 x 4) into
// `samples`, which hold empty samples on entry. Each sub-sample comes out
// exactly as ShadeSample makes it.
void ShadeSubSamples(ViewJob const& job, float x, float y, Sample (&samples)[16], SubSampleScratch& scratch);

void RenderRow(ViewJob const& job, int row);

}  // namespace VelGen
