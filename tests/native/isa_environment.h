// A test fixture that may set the instruction-set class.
#pragma once

#include <cstdlib>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/isa.h"

namespace VelGen::test {

// Sets TOVREL_K4_EMBREE_ISA for one test and restores it after.
class IsaEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("TOVREL_K4_EMBREE_ISA");
        had = old != nullptr;
        saved = had ? old : "";
    }
    void TearDown() override
    {
        if (had) {
            setenv("TOVREL_K4_EMBREE_ISA", saved.c_str(), 1);
        } else {
            unsetenv("TOVREL_K4_EMBREE_ISA");
        }
    }
    static void set(const char* value) { setenv("TOVREL_K4_EMBREE_ISA", value, 1); }
    static int index(std::string const& name)
    {
        for (size_t i = 0; i < std::size(VelGen::kIsaNames); ++i) {
            if (name == VelGen::kIsaNames[i]) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    bool had = false;
    std::string saved;
};

}  // namespace VelGen::test
