#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "render/shading.h"
#include "test_scenes.h"

using namespace k4test;

TEST(OcclusionFilter, FrontFacesBlockBackFacesDoNot)
{
    TestScene t;
    t.add(rect_y(-1, -1, 1, 1, 0, flat_material({1, 1, 1})));  // floor facing up
    t.commit();
    // Coming down onto the floor meets its front face.
    EXPECT_TRUE(IsOccluded(t.scene(), {0, 5, 0}, {0, -1, 0}));
    // Coming up from below meets its back face and passes.
    EXPECT_FALSE(IsOccluded(t.scene(), {0, -5, 0}, {0, 1, 0}));
    // Missing it entirely.
    EXPECT_FALSE(IsOccluded(t.scene(), {5, 5, 0}, {0, -1, 0}));
}
