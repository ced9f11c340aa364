#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "palette/blue_noise.h"

namespace {

using VelGen::kBlueNoise;
using VelGen::kBlueNoiseSize;

constexpr int kN = kBlueNoiseSize;
constexpr int kCells = kN * kN;

int Rank(int row, int col)
{
    row = ((row % kN) + kN) % kN;
    col = ((col % kN) + kN) % kN;
    return kBlueNoise[row * kN + col];
}

// Signed frequency index for a DFT bin.
int SignedFreq(int k)
{
    return k < kN / 2 ? k : k - kN;
}

TEST(BlueNoise, IsPermutationOfAllRanks)
{
    std::vector<int> seen(kCells, 0);
    for (int i = 0; i < kCells; ++i) {
        ASSERT_LT(kBlueNoise[i], kCells) << "cell " << i;
        ++seen[kBlueNoise[i]];
    }
    for (int v = 0; v < kCells; ++v) {
        EXPECT_EQ(seen[v], 1) << "rank " << v;
    }
}

TEST(BlueNoise, SpectrumHasLittleLowFrequencyPower)
{
    // Full 2-D DFT of the mean-removed mask, done separably: rows then columns.
    const double pi = std::acos(-1.0);
    std::vector<double> cs(kN), sn(kN);
    for (int k = 0; k < kN; ++k) {
        cs[k] = std::cos(2.0 * pi * k / kN);
        sn[k] = -std::sin(2.0 * pi * k / kN);
    }
    const double mean = (kCells - 1) / 2.0;

    std::vector<double> re(kCells), im(kCells);
    for (int r = 0; r < kN; ++r) {
        for (int u = 0; u < kN; ++u) {
            double sr = 0.0, si = 0.0;
            for (int c = 0; c < kN; ++c) {
                const double x = Rank(r, c) - mean;
                const int k = (u * c) % kN;
                sr += x * cs[k];
                si += x * sn[k];
            }
            re[r * kN + u] = sr;
            im[r * kN + u] = si;
        }
    }

    double low = 0.0, high = 0.0;
    int low_n = 0, high_n = 0;
    for (int v = 0; v < kN; ++v) {
        for (int u = 0; u < kN; ++u) {
            double sr = 0.0, si = 0.0;
            for (int r = 0; r < kN; ++r) {
                const int k = (v * r) % kN;
                const double a = re[r * kN + u], b = im[r * kN + u];
                sr += a * cs[k] - b * sn[k];
                si += a * sn[k] + b * cs[k];
            }
            const double power = sr * sr + si * si;
            const double fu = SignedFreq(u), fv = SignedFreq(v);
            const double radius = std::sqrt(fu * fu + fv * fv);
            if (radius >= 1.0 && radius <= 4.0) {
                low += power;
                ++low_n;
            } else if (radius >= 20.0 && radius <= 32.0) {
                high += power;
                ++high_n;
            }
        }
    }
    ASSERT_GT(low_n, 0);
    ASSERT_GT(high_n, 0);
    low /= low_n;
    high /= high_n;
    ASSERT_GT(high, 0.0);
    // White noise sits near 1; a void-and-cluster mask is orders of magnitude lower.
    EXPECT_LT(low / high, 0.05) << "low " << low << " high " << high;
}

TEST(BlueNoise, WrapEdgesLookLikeInterior)
{
    double h_in = 0.0, v_in = 0.0, h_seam = 0.0, v_seam = 0.0;
    for (int i = 0; i < kN; ++i) {
        for (int j = 0; j + 1 < kN; ++j) {
            h_in += std::abs(Rank(i, j + 1) - Rank(i, j));
            v_in += std::abs(Rank(j + 1, i) - Rank(j, i));
        }
        h_seam += std::abs(Rank(i, 0) - Rank(i, kN - 1));
        v_seam += std::abs(Rank(0, i) - Rank(kN - 1, i));
    }
    h_in /= kN * (kN - 1);
    v_in /= kN * (kN - 1);
    h_seam /= kN;
    v_seam /= kN;
    // A mask built with non-wrapping distances fills both borders early, so the
    // ranks across the wrap are much closer than inside; bound both ways.
    EXPECT_LT(h_seam, 1.5 * h_in);
    EXPECT_GT(h_seam, h_in / 1.5);
    EXPECT_LT(v_seam, 1.5 * v_in);
    EXPECT_GT(v_seam, v_in / 1.5);
}

TEST(BlueNoise, SparseThresholdHasNoTouchingDots)
{
    // At 1/8 coverage the dots must be isolated, across the wrap too. Random
    // ranks give about a hundred touching pairs here.
    const int threshold = kCells / 8;
    int touching = 0;
    for (int r = 0; r < kN; ++r) {
        for (int c = 0; c < kN; ++c) {
            if (Rank(r, c) >= threshold) continue;
            if (Rank(r, c + 1) < threshold) ++touching;
            if (Rank(r + 1, c) < threshold) ++touching;
        }
    }
    EXPECT_EQ(touching, 0);
}

TEST(BlueNoise, HalfThresholdIsLocallyEven)
{
    // At 1/2 coverage every 8 x 8 window, wherever it sits on the torus, should
    // hold close to 32 dots. Random ranks stray by 11 or more somewhere.
    const int threshold = kCells / 2;
    int lo = 64, hi = 0;
    for (int r = 0; r < kN; ++r) {
        for (int c = 0; c < kN; ++c) {
            int count = 0;
            for (int dr = 0; dr < 8; ++dr) {
                for (int dc = 0; dc < 8; ++dc) {
                    if (Rank(r + dr, c + dc) < threshold) ++count;
                }
            }
            lo = std::min(lo, count);
            hi = std::max(hi, count);
        }
    }
    EXPECT_GE(lo, 32 - 8);
    EXPECT_LE(hi, 32 + 8);
}

}  // namespace
