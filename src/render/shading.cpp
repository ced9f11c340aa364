/*
 * Computes the linear colour of a screen sample from its surface, lights and ambient occlusion.
 * BeginShade settles misses and masks and passes lit surfaces on, LitColor sums the lights using
 * shadow answers computed beforehand, and FinishShade applies the occlusion factor. ShadeSample
 * runs these steps with single rays, while ShadeSubSamples calls the same functions with grouped
 * ones, so arithmetic changed here reaches both paths. Occlusion directions are hashed from the
 * hit position, so no random state is kept between samples.
 */
#include "render/shading.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/arc_cosine.h"
#include "core/power.h"
#include "core/sine_cosine.h"
#include "core/texels.h"
#include "core/vector_math.h"

namespace VelGen {

namespace {

// memcpy reads the bits without breaking the aliasing rules. Note that 0.0 and -0.0 give different
// bits and therefore different seeds.
uint32_t float_bits(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

Vector3 base_color(Scene const& scene, PrimaryHit const& h, Material const& material)
{
    if (!(material.flags & MATERIAL_HAS_TEXTURE)) {
        return material.color;
    }
    Mesh const& mesh = *scene.meshes[h.geometry_id];
    // The hit's u and v locate the point within the face; face_uv turns them into texture
    // coordinates.
    Vector2 t = face_uv(mesh, mesh.faces[h.primitive_id], h.u, h.v);
    return SampleTexture(material.texture, t.u, t.v);
}

}  // namespace

// Each shift-xor and each multiplication by an odd constant can be undone modulo 2^32, so distinct
// inputs give distinct outputs. Zero maps to zero.
uint32_t Triple32(uint32_t x)
{
    x ^= x >> 17;
    x *= 0xED5AD4BBu;
    x ^= x >> 11;
    x *= 0xAC4C1B51u;
    x ^= x >> 15;
    x *= 0x31848BABu;
    x ^= x >> 14;
    return x;
}

bool IsOccluded(Scene const& scene, Vector3 origin, Vector3 direction)
{
    RTCRay ray{};
    ray.org_x = origin.x;
    ray.org_y = origin.y;
    ray.org_z = origin.z;
    ray.dir_x = direction.x;
    ray.dir_y = direction.y;
    ray.dir_z = direction.z;
    // Starts just off the origin so that the ray does not meet the surface it leaves.
    // OcclusionPacket::set must use the same interval for the two paths to agree.
    ray.tnear = 0.00001f;
    ray.tfar = std::numeric_limits<float>::infinity();
    ray.mask = 0xFFFFFFFFu;
    ray.flags = 0;
    rtcOccluded1(scene.rtc_scene, &ray);
    return ray.tfar <= 0.0f;
}

Vector3 SampleTexture(Texture const& texture, float u, float v)
{
    uint64_t index = 0;
    // Without a usable texel the sample is black.
    if (!texel_index(texture, u, v, index)) {
        return {0.0f, 0.0f, 0.0f};
    }
    return texture.texels[index];
}

// Builds two tangents perpendicular to N and a seed from P. N must not be zero, or the divisions
// by l fail; WantsAmbientOcclusion filters such normals out.
AoBasis MakeAoBasis(Vector3 P, Vector3 N)
{
    AoBasis b;
    b.N = N;
    // Leaving out the smaller of x and y keeps l away from zero for a unit normal. N = (0, 0, 1)
    // takes the second branch and gives T = (0, -1, 0) and Bt = (1, 0, 0).
    if (std::fabs(N.x) > std::fabs(N.y)) {
        float l = std::sqrt(N.x * N.x + N.z * N.z);
        b.T = {N.z / l, 0.0f / l, -N.x / l};
    } else {
        float l = std::sqrt(N.y * N.y + N.z * N.z);
        b.T = {0.0f / l, -N.z / l, N.y / l};
    }
    Vector3 const T = b.T;
    b.Bt = {N.y * T.z - N.z * T.y, N.z * T.x - N.x * T.z, N.x * T.y - N.y * T.x};
    // Hashing between the coordinates makes their order matter, and the same point always gets the
    // same directions.
    b.seed = Triple32(Triple32(Triple32(float_bits(P.x)) ^ float_bits(P.y)) ^ float_bits(P.z));
    return b;
}

namespace {

// The azimuth phi of stratum (i, j) and the cosine of its elevation theta.
void AoSample(AoBasis const& b, uint32_t i, uint32_t j, float& phi, float& cos_theta)
{
    uint32_t a = Triple32((i * 73856093u) ^ (j * 19349663u) ^ b.seed);
    uint32_t c = Triple32(a);
    // Only the top 24 bits are used; a float holds them exactly, so u1 stays below 1.
    float u1 = static_cast<float>(a >> 8) * 5.9604645e-08f;  // 2^-24
    float u2 = static_cast<float>(c >> 8) * 5.9604645e-08f;
    // Each i covers an eighth of a turn: i = 2 with u1 = 0.5 gives 2.5 / 8 of a turn, or 112.5
    // degrees.
    phi = (u1 + static_cast<float>(i)) * 0.125f * 6.2831855f;
    // Elevation is measured from the surface, not from the normal: j = 0 gives cosines from 0.75
    // to 1, which are grazing rays, and j = 3 gives those closest to N.
    cos_theta = 1.0f - (u2 + static_cast<float>(j)) * 0.25f;
}

Vector3 AoVector(AoBasis const& b, SineAndCosine azimuth, SineAndCosine elevation)
{
    float kb = azimuth.cosine * elevation.cosine;
    float kt = azimuth.sine * elevation.cosine;
    float sin_theta = elevation.sine;
    Vector3 const N = b.N, T = b.T, Bt = b.Bt;
    return {(Bt.x * kb + T.x * kt) + N.x * sin_theta, (Bt.y * kb + T.y * kt) + N.y * sin_theta,
            (Bt.z * kb + T.z * kt) + N.z * sin_theta};
}

}  // namespace

Vector3 AoDirection(AoBasis const& b, uint32_t i, uint32_t j)
{
    float phi, cos_theta;
    AoSample(b, i, j, phi, cos_theta);
    return AoVector(b, SineCosine(phi), SineCosine(ArcCosine(cos_theta)));
}

void AoDirections(AoBasis const* const* bases, std::size_t count, uint32_t i, uint32_t j, Vector3* out)
{
    // All the azimuths, then all the elevations, through one batch of sines
    // and cosines.
    float angles[2 * kMaxAoBatch];
    // count must not exceed kMaxAoBatch, the size of these arrays.
    float cosines[kMaxAoBatch];
    SineAndCosine sc[2 * kMaxAoBatch];
    for (std::size_t k = 0; k < count; ++k) {
        AoSample(*bases[k], i, j, angles[k], cosines[k]);
    }
    // Writes the elevations directly behind the azimuths, so sc[k] and sc[count + k] belong to the
    // same basis below.
    ArcCosine(cosines, angles + count, count);
    SineCosine(angles, sc, 2 * count);
    for (std::size_t k = 0; k < count; ++k) {
        out[k] = AoVector(*bases[k], sc[k], sc[count + k]);
    }
}

// Returns the share of 32 rays, 8 azimuths by 4 elevations, that escape: 20 open rays give 0.625.
float AmbientOcclusion(Scene const& scene, Vector3 P, Vector3 N)
{
    AoBasis const basis = MakeAoBasis(P, N);
    int open = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 4; ++j) {
            if (!IsOccluded(scene, P, AoDirection(basis, i, j))) {
                ++open;
            }
        }
    }
    return static_cast<float>(open) * 0.03125f;
}

// Fills surface only when it returns Lit. A miss sets nothing but out.first_depth, so the caller
// must pass an empty sample.
SurfaceKind BeginShade(Scene const& scene, float x, float y, Matrix3 const& inverse_projection, float depth_reference,
                       SurfaceShading& surface, Sample& out)
{
    Ray ray = ScreenRay(inverse_projection, x, y, depth_reference);

    PrimaryHit h;
    if (!CastPrimaryRay(scene, ray.origin, ray.direction, h)) {
        out.first_depth = h.first_depth;
        return SurfaceKind::Miss;
    }
    Material const& material = HitMaterial(scene, h.geometry_id, h.primitive_id);

    if (scene.is_mask(static_cast<int>(h.geometry_id)) || (material.flags & MATERIAL_IS_MASK)) {
        out.color = {0.0f, 0.0f, 0.0f};
        out.depth = h.depth;
        // The flag is added even when the mesh, not the material, is the mask, so later tests can
        // rely on the sample's flags alone.
        out.flags = static_cast<uint16_t>(material.flags | MATERIAL_IS_MASK);
        out.region = kEmptyRegion;
        return SurfaceKind::Final;
    }

    Vector3 B = base_color(scene, h, material);
    if (material.flags & MATERIAL_IS_REMAPPABLE) {
        // Remappable surfaces keep only their strongest channel as a grey: (0.2, 0.6, 0.4) becomes
        // 0.6 in all three.
        float m = std::fmax(std::fmax(B.x, B.y), B.z);
        B = {m, m, m};
    }
    surface.material = &material;
    surface.P = h.position;
    surface.N = h.normal;
    surface.V = divided_by_length(scale(ray.direction, -1.0f));
    surface.B = B;

    out.depth = h.depth;
    out.first_depth = h.first_depth;
    out.flags = material.flags;
    out.region = material.region;
    return SurfaceKind::Lit;
}

bool WantsAmbientOcclusion(SurfaceShading const& surface)
{
    // A zero normal has no tangent basis, so such a surface counts as fully open.
    return !(surface.material->flags & MATERIAL_NO_AO) && dot(surface.N, surface.N) > 0.0f;
}

// blocked needs one entry per light, in the order of view_lights; bit `lane` of an entry tells
// whether this sample is in that light's shadow.
Vector3 LitColor(SurfaceShading const& surface, std::vector<Light> const& view_lights, uint16_t const* blocked,
                 unsigned lane)
{
    Material const& material = *surface.material;
    Vector3 const N = surface.N;
    Vector3 const B = surface.B;
    Vector3 S{0.0f, 0.0f, 0.0f};
    for (size_t k = 0; k < view_lights.size(); ++k) {
        Light const& L = view_lights[k];
        if (L.shadow != 0 && ((blocked[k] >> lane) & 1u) != 0) {
            continue;
        }
        float d = dot(N, L.direction);
        if (L.type == LIGHT_HEMI) {
            // Maps the cosine from -1..1 to 0..1: a surface side-on to the light gets half its
            // intensity, and one facing away gets none.
            S = add(S, scale(B, (d + 1.0f) * (L.intensity * 0.5f)));
        } else if (L.type == LIGHT_DIFFUSE) {
            S = add(S, scale(B, std::fmax(0.0f, d) * L.intensity));
        } else {
            float d2 = 2.0f * d;
            // The light direction mirrored about N: N = (0, 0, 1) and direction (0.6, 0, 0.8) give
            // R = (-0.6, 0, 0.8).
            Vector3 R{d2 * N.x - L.direction.x, d2 * N.y - L.direction.y, d2 * N.z - L.direction.z};
            float s = dot(surface.V, R);
            // Uses the specular colour, not the base colour. Clamping s keeps a negative base out
            // of Power.
            S = add(
                S, scale(material.specular_color, Power(std::fmax(0.0f, s), material.specular_exponent) * L.intensity));
        }
    }
    return add(material.ambient_color, S);
}

void FinishShade(Vector3 E, float A, Sample& out)
{
    // A dims the whole sum, direct light and ambient colour included.
    out.color = {A * E.x, A * E.y, A * E.z};
}

// One ray at a time: the reference the packet path must agree with.
bool ShadeSample(Scene const& scene, float x, float y, Matrix3 const& inverse_projection, float depth_reference,
                 std::vector<Light> const& view_lights, Sample& out)
{
    SurfaceShading surface;
    SurfaceKind kind = BeginShade(scene, x, y, inverse_projection, depth_reference, surface, out);
    if (kind != SurfaceKind::Lit) {
        // A mask counts as a hit and returns true; only a miss returns false.
        return kind == SurfaceKind::Final;
    }
    std::vector<uint16_t> blocked(view_lights.size(), 0);
    for (size_t k = 0; k < view_lights.size(); ++k) {
        Light const& L = view_lights[k];
        if (L.shadow != 0 && IsOccluded(scene, surface.P, L.direction)) {
            // A single ray uses bit 0, matching the lane 0 passed to LitColor below.
            blocked[k] = 1;
        }
    }
    Vector3 E = LitColor(surface, view_lights, blocked.data(), 0);
    float A = WantsAmbientOcclusion(surface) ? AmbientOcclusion(scene, surface.P, surface.N) : 1.0f;
    FinishShade(E, A, out);
    return true;
}

}  // namespace VelGen
