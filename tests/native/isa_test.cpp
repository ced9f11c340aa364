/*
 * Checks how the instruction-set class is chosen from an environment variable and the CPU, and
 * that a context records the result. Each test sets or clears the variable before calling
 * choose_isa or context_init, and the fixture puts the old value back afterwards.
 */
#include "core/isa.h"

#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/context.h"
#include "isa_environment.h"
#include "palette/palette.h"

using namespace VelGen;
using VelGen::test::IsaEnvironment;

TEST_F(IsaEnvironment, DefaultIsAvx2OrTheBestBelowIt)
{
    unsetenv("TOVREL_K4_EMBREE_ISA");
    const std::string best = best_isa_of_cpu();
    const IsaChoice choice = choose_isa();
    // Comparing positions works because kIsaNames runs from the weakest class to the strongest. A
    // CPU whose best is sse4.2 gets sse4.2, not the default.
    const std::string expected = index(best) >= index(kDefaultIsa) ? kDefaultIsa : best;
    EXPECT_EQ(choice.name, expected);
    EXPECT_EQ(choice.config, "isa=" + expected);
}

TEST_F(IsaEnvironment, NativeLeavesTheChoiceToEmbree)
{
    set("native");
    const IsaChoice choice = choose_isa();
    EXPECT_EQ(choice.name, best_isa_of_cpu());
    EXPECT_TRUE(choice.config.empty());
}

TEST_F(IsaEnvironment, EveryClassTheCpuRunsIsTaken)
{
    const int best = index(best_isa_of_cpu());
    for (int i = 0; i <= best; ++i) {
        set(kIsaNames[i]);
        EXPECT_EQ(choose_isa().name, kIsaNames[i]);
    }
    // Classes above the CPU's best must throw, not fall back to a lower one. On a CPU with the top
    // class this loop is empty.
    for (int i = best + 1; i < static_cast<int>(std::size(kIsaNames)); ++i) {
        set(kIsaNames[i]);
        EXPECT_THROW(choose_isa(), std::invalid_argument);
    }
}

TEST_F(IsaEnvironment, UnknownValueIsRefusedWithTheList)
{
    set("avx3");
    try {
        choose_isa();
        FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(),
                     "TOVREL_K4_EMBREE_ISA must be one of sse2, sse4.2, avx, avx2, avx512, native "
                     "(got 'avx3')");
    }
}

TEST_F(IsaEnvironment, ContextRecordsTheClassItsDeviceUses)
{
    set("sse2");
    Context ctx;
    context_init(ctx, nullptr, 0, 0, 1.0f, make_palette(), 1.0f, 1);
    EXPECT_EQ(ctx.isa, "sse2");
}
