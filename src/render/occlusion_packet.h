// Sixteen occlusion rays traced together, in Embree queries as wide as the
// instruction-set class traces natively. Each lane's answer is the boolean
// IsOccluded gives for the same ray.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/types.h"

namespace VelGen {

class OcclusionPacket {
public:
    static constexpr unsigned kLanes = 16;

    // width: 8 or 16 rays per query (packet_width).
    explicit OcclusionPacket(unsigned width);

    // Lane `lane` traces from origin along direction at the next trace().
    void set(unsigned lane, Vector3 origin, Vector3 direction);

    // Traces the lanes set since the last trace and clears them; returns the
    // lanes whose ray was blocked, as bits.
    uint16_t trace(Scene const& scene);

private:
    // RTCRay8 and RTCRay16 share one layout: 12 fields of `width` lanes
    // each. The storage holds 16 / width of them back to back.
    static constexpr unsigned kFields = 12;
    float& field(unsigned f, unsigned lane)
    {
        return storage_[(lane / width_) * kFields * width_ + f * width_ + lane % width_];
    }

    unsigned width_;
    alignas(64) float storage_[kFields * kLanes];
    alignas(64) int valid_[kLanes];
    uint16_t active_ = 0;
};

}  // namespace VelGen
