// The shading model of one sub-sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/render_records.h"

namespace VelGen {

uint32_t Triple32(uint32_t x);

// True when an occlusion ray from origin along direction meets a front face.
bool IsOccluded(Scene const& scene, Vector3 origin, Vector3 direction);

// Nearest texel with wrap-around addressing; black for an empty texture.
Vector3 SampleTexture(Texture const& texture, float u, float v);

// The frame a point's ambient-occlusion rays are spread in, and their seed.
struct AoBasis {
    Vector3 N;
    Vector3 T;
    Vector3 Bt;
    uint32_t seed = 0;
};

AoBasis MakeAoBasis(Vector3 P, Vector3 N);

// The AO ray of stratum (i, j): i of 8 in azimuth, j of 4 in cos-elevation.
Vector3 AoDirection(AoBasis const& basis, uint32_t i, uint32_t j);

// The same ray for count (at most kMaxAoBatch) bases at once, bit for bit:
// out[k] is AoDirection(*bases[k], i, j).
constexpr std::size_t kMaxAoBatch = 16;
void AoDirections(AoBasis const* const* bases, std::size_t count, uint32_t i, uint32_t j, Vector3* out);

// Ambient-occlusion factor at P with normal N: open rays / 32.
float AmbientOcclusion(Scene const& scene, Vector3 P, Vector3 N);

// A sub-sample's surface between its primary ray and its shadow and AO rays.
struct SurfaceShading {
    Material const* material = nullptr;
    Vector3 P;
    Vector3 N;
    Vector3 V;
    Vector3 B;
};

enum class SurfaceKind { Miss, Final, Lit };

// Casts the primary ray and fills `out` but for a lit surface's colour.
// Lit: `surface` waits for the light sum and the AO factor.
SurfaceKind BeginShade(Scene const& scene, float x, float y, Matrix3 const& inverse_projection, float depth_reference,
                       SurfaceShading& surface, Sample& out);

// Whether the surface takes ambient occlusion at all.
bool WantsAmbientOcclusion(SurfaceShading const& surface);

// Ambient plus the lights. Bit `lane` of blocked[k] tells whether light k's
// shadow ray is blocked; it is read only for lights that cast shadows.
Vector3 LitColor(SurfaceShading const& surface, std::vector<Light> const& view_lights, uint16_t const* blocked,
                 unsigned lane);

// The final colour: AO factor times the lit colour.
void FinishShade(Vector3 E, float A, Sample& out);

bool ShadeSample(Scene const& scene, float x, float y, Matrix3 const& inverse_projection, float depth_reference,
                 std::vector<Light> const& view_lights, Sample& out);

}  // namespace VelGen
