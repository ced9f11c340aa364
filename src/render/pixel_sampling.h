// One buffer row: centre probe, 4 x 4 sub-samples, edge and mask rules.
#pragma once

#include "render/render_records.h"

namespace VelGen {

struct ProbeResult {
    float first_depth = 0.0f;
    Material const* material = nullptr;
    float depth = 0.0f;
    bool masked = false;
};

ProbeResult ProbeSample(Scene const& scene, float x, float y, Matrix3 const& inverse_projection,
                        float depth_reference);

void RenderRow(ViewJob const& job, int row);

}  // namespace VelGen
