/*
 * Answers up to sixteen occlusion rays with one 16-ray or two 8-ray Embree queries. Callers fill
 * lanes with set, then trace returns the blocked ones as bits and empties the packet for reuse.
 * valid_ and active_ record the same set of lanes, one in Embree's form and one as bits, so they
 * must change together.
 */
#include "render/occlusion_packet.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace VelGen {

namespace {
// Field numbers within an RTCRayN block.
enum : unsigned { ORG_X, ORG_Y, ORG_Z, TNEAR, DIR_X, DIR_Y, DIR_Z, TIME, TFAR, MASK, ID, FLAGS };

// trace reinterprets plain float storage as these types, which needs 12 tightly packed fields.
static_assert(sizeof(RTCRay8) == 12 * 8 * sizeof(float), "RTCRay8 layout");
static_assert(sizeof(RTCRay16) == 12 * 16 * sizeof(float), "RTCRay16 layout");
}  // namespace

OcclusionPacket::OcclusionPacket(unsigned width) : width_(width)
{
    if (width != 8 && width != 16) {
        throw std::invalid_argument("occlusion packet width must be 8 or 16");
    }
    std::memset(storage_, 0, sizeof storage_);
    for (unsigned k = 0; k < kLanes; ++k) {
        valid_[k] = 0;
        // The mask is an integer field inside float storage, so its bits are copied, not
        // converted. set never rewrites it.
        const uint32_t all = 0xFFFFFFFFu;
        std::memcpy(&field(MASK, k), &all, sizeof all);
    }
}

void OcclusionPacket::set(unsigned lane, Vector3 origin, Vector3 direction)
{
    field(ORG_X, lane) = origin.x;
    field(ORG_Y, lane) = origin.y;
    field(ORG_Z, lane) = origin.z;
    field(DIR_X, lane) = direction.x;
    field(DIR_Y, lane) = direction.y;
    field(DIR_Z, lane) = direction.z;
    // The same interval as a single occlusion ray.
    field(TNEAR, lane) = 0.00001f;
    field(TFAR, lane) = std::numeric_limits<float>::infinity();
    valid_[lane] = -1;
    active_ = static_cast<uint16_t>(active_ | (1u << lane));
}

uint16_t OcclusionPacket::trace(Scene const& scene)
{
    if (active_ == 0) {
        return 0;
    }
    const unsigned block_lanes_mask = (1u << width_) - 1u;
    for (unsigned block = 0; block < kLanes / width_; ++block) {
        // With width 8 and only lanes 8 to 11 set, block 0 is skipped and block 1 traced.
        if (((active_ >> (block * width_)) & block_lanes_mask) == 0) {
            continue;
        }
        float* rays = storage_ + block * kFields * width_;
        int* valid = valid_ + block * width_;
        if (width_ == 16) {
            rtcOccluded16(valid, scene.rtc_scene, reinterpret_cast<RTCRay16*>(rays), nullptr);
        } else {
            rtcOccluded8(valid, scene.rtc_scene, reinterpret_cast<RTCRay8*>(rays), nullptr);
        }
    }
    uint16_t blocked = 0;
    for (unsigned k = 0; k < kLanes; ++k) {
        // Embree marks a blocked ray by setting tfar to negative infinity. Unset lanes can hold
        // zero or an old result there, hence the valid_ test.
        if (valid_[k] != 0 && field(TFAR, k) <= 0.0f) {
            blocked = static_cast<uint16_t>(blocked | (1u << k));
        }
        valid_[k] = 0;
    }
    active_ = 0;
    return blocked;
}

}  // namespace VelGen
