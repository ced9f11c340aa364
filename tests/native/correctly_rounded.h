// The correctly rounded float of a function, from the C library's long double
// version (64-bit significand, within an ulp of it), for the tests of the
// module's own float maths and tools/check_float_math.cpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

// A float's bit pattern, so that -0 and +0, and NaNs, compare as bits.
inline uint32_t FloatBits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The float nearest a long double result, or nothing where the result is
// too near halfway between two floats for the long double to decide.
inline std::optional<float> CorrectlyRounded(long double exact)
{
    float const out = static_cast<float>(exact);
    if (!std::isfinite(out) || exact == 0.0L) {
        return out;
    }
    long double const margin = std::fabs(exact) * 0x1p-58L;
    long double const up = (static_cast<long double>(out) + std::nextafter(out, INFINITY)) / 2;
    long double const down = (static_cast<long double>(out) + std::nextafter(out, -INFINITY)) / 2;
    if (std::fabs(exact - up) <= margin || std::fabs(exact - down) <= margin) {
        return std::nullopt;
    }
    return out;
}
