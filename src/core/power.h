// A power function with fixed operations, the same bits on every machine.
#pragma once

namespace VelGen {

// pow(x, y) for x >= 0, as exp(y log x) in double precision from basic IEEE
// operations in a fixed order (no FMA, no table, no C library), rounded once
// to single precision, the same bits whatever the CPU, compiler or C library.
// The double is within about 2^-45 of the exact power, so the float is
// correctly rounded unless the power lies that close to halfway between two
// floats (tools/check_float_math.cpp finds no such input among 48 million
// specular ones, and gives the C library's sRGB bytes for every float).
// As the C function:
// pow(x, 0) and pow(1, y) are 1, pow(0, y) is 0 for y > 0 and infinity for
// y < 0, and NaN gives NaN. A negative x, which the renderer never passes,
// gives NaN.
float Power(float x, float y);

}  // namespace VelGen
