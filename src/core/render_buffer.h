// The image a view renders into, cell by cell, before quantization.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"

namespace VelGen {

struct Sample {
    Vector3 color;
    float depth = 0.0f;
    float first_depth = 0.0f;
    uint16_t flags = 0;
    uint8_t region = 255;
};

constexpr uint8_t kEmptyRegion = 255;

struct RenderBuffer {
    uint32_t width = 0;
    uint32_t height = 0;
    float origin_x = 0.0f;  // screen x of the centre of column 0
    float origin_y = 0.0f;  // screen y of the centre of row 0
    std::vector<Sample> cells;

    RenderBuffer() = default;
    RenderBuffer(uint32_t w, uint32_t h, float ox, float oy)
        : width(w), height(h), origin_x(ox), origin_y(oy), cells(static_cast<uint64_t>(w) * h)
    {
    }

    Sample& at(uint32_t column, uint32_t row) { return cells[static_cast<size_t>(row) * width + column]; }
    Sample const& at(uint32_t column, uint32_t row) const { return cells[static_cast<size_t>(row) * width + column]; }
};

}  // namespace VelGen
