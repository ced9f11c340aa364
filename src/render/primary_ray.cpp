/*
 * Builds the parallel rays of a view and finds the surface each one keeps. ScreenRay maps a screen
 * point through the inverse projection; CastPrimaryRay repeats Embree queries along that ray until
 * it meets something other than a ghost, then interpolates position and normal there. It reports
 * two depths, the first surface met and the one kept, which differ when a ghost was passed.
 */
#include <cmath>
#include <limits>

#include "core/vector_math.h"
#include "render/render_records.h"

namespace VelGen {

namespace {
// Bounds the walk; if the limit is reached on a ghost, that ghost is returned as the surface.
constexpr int kMaxGhostRecasts = 128;
constexpr float kGhostStep = 0.0001f;
// Start of the re-cast behind a ghost. Past a depth of 2048 the fixed step
// is lost to rounding and the same ghost would be met again, so take at
// least the next representable depth.
float ghost_recast_start(float tfar)
{
    float tnear = tfar + kGhostStep;
    // At depth 4096 neighbouring floats lie about 0.0005 apart, so adding 0.0001 gives 4096 again
    // and nextafter supplies the step.
    return tnear > tfar ? tnear : std::nextafter(tfar, std::numeric_limits<float>::infinity());
}

}  // namespace

Ray ScreenRay(Matrix3 const& inverse_projection, float x, float y, float depth_reference)
{
    Ray ray;
    ray.origin = multiply(inverse_projection, Vector3{x, y, depth_reference});
    ray.direction = {inverse_projection.m[2], inverse_projection.m[5], inverse_projection.m[8]};
    return ray;
}

bool CastPrimaryRay(Scene const& scene, Vector3 origin, Vector3 direction, PrimaryHit& out)
{
    const float inf = std::numeric_limits<float>::infinity();
    RTCRayHit rh{};
    rh.ray.org_x = origin.x;
    rh.ray.org_y = origin.y;
    rh.ray.org_z = origin.z;
    rh.ray.dir_x = direction.x;
    rh.ray.dir_y = direction.y;
    rh.ray.dir_z = direction.z;
    rh.ray.tnear = 0.0f;
    rh.ray.tfar = inf;
    rh.ray.mask = 0xFFFFFFFFu;
    rh.ray.flags = 0;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene.rtc_scene, &rh);
    // Taken before ghosts are skipped, so it is infinity only when the ray met nothing at all.
    out.first_depth = rh.ray.tfar;
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        return false;
    }

    for (int recasts = 0; scene.is_ghost(static_cast<int>(rh.hit.geomID)) && recasts < kMaxGhostRecasts; ++recasts) {
        rh.ray.tnear = ghost_recast_start(rh.ray.tfar);
        // The last query shortened tfar to its hit and filled geomID; both must be reset or the
        // next query could find nothing and still look like a hit.
        rh.ray.tfar = inf;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene.rtc_scene, &rh);
        if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
            return false;
        }
    }

    out.geometry_id = rh.hit.geomID;
    out.primitive_id = rh.hit.primID;
    out.u = rh.hit.u;
    out.v = rh.hit.v;

    RTCGeometry geometry = rtcGetGeometry(scene.rtc_scene, rh.hit.geomID);
    float values[3];
    RTCInterpolateArguments args{};
    args.geometry = geometry;
    args.primID = rh.hit.primID;
    args.u = rh.hit.u;
    args.v = rh.hit.v;
    args.bufferType = RTC_BUFFER_TYPE_VERTEX;
    args.bufferSlot = 0;
    args.P = values;
    args.valueCount = 3;
    rtcInterpolate(&args);
    out.position = {values[0], values[1], values[2]};

    args.bufferType = RTC_BUFFER_TYPE_VERTEX_ATTRIBUTE;
    rtcInterpolate(&args);
    // Blending vertex normals across a face generally shortens them, so the length is restored
    // here.
    out.normal = divided_by_length({values[0], values[1], values[2]});

    out.depth = rh.ray.tfar;
    return true;
}

}  // namespace VelGen
