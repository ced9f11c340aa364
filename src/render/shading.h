// The shading model of one sub-sample.
#pragma once

#include <cstdint>
#include <vector>

#include "render/render_records.h"

namespace VelGen {

uint32_t triple32(uint32_t x);

// True when an occlusion ray from origin along direction meets a front face.
bool IsOccluded(Scene const& scene, Vector3 origin, Vector3 direction);

// Nearest texel with wrap-around addressing; black for an empty texture.
Vector3 SampleTexture(Texture const& texture, float u, float v);

// Ambient-occlusion factor at P with normal N: open rays / 32.
float AmbientOcclusion(Scene const& scene, Vector3 P, Vector3 N);

bool ShadeSample(Scene const& scene, float x, float y, Matrix3 const& inverse_projection, float depth_reference,
                 std::vector<Light> const& view_lights, Sample& out);

}  // namespace VelGen
