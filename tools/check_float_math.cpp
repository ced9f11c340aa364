// Checks the module's own float maths against correctly rounded results over
// every input the renderer can pass it, and counts where this machine's C
// library gives other bits. Exits non-zero on any wrong result.
//
//   cmake -S . -B build/bench -DK4_BUILD_BENCHMARKS=ON -DK4_BUILD_MODULE=OFF
//   cmake --build build/bench --target k4_check_float_math
//   build/bench/k4_check_float_math [--all-arc-cosines]
//
// The reference is the C library's long double function (64-bit significand,
// within an ulp of it), rounded once to float. Where that long double lies
// too near a float rounding boundary to decide, the input is counted as
// undecided and listed; none is expected but among sampled powers, some of
// which are exactly halfway.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/arc_cosine.h"
#include "core/power.h"
#include "core/sine_cosine.h"
#include "correctly_rounded.h"

namespace {

bool Same(float a, float b)
{
    return FloatBits(a) == FloatBits(b) || (std::isnan(a) && std::isnan(b));
}

// The correctly rounded float of a long double reference, or false where the
// reference is too close to halfway between two floats to tell.
bool Rounded(long double exact, float& out)
{
    std::optional<float> const rounded = CorrectlyRounded(exact);
    out = rounded.value_or(static_cast<float>(exact));
    return rounded.has_value();
}

struct Tally {
    std::atomic<uint64_t> inputs{0}, wrong{0}, undecided{0}, host_differs{0};
    std::mutex lock;
    std::vector<std::string> examples;

    void Note(char const* what, float x, float got, float want)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (examples.size() < 20) {
            char line[160];
            std::snprintf(line, sizeof line, "  %s(%a) = %a, correctly rounded %a", what, x, got, want);
            examples.emplace_back(line);
        }
    }

    int Report(char const* name)
    {
        std::printf("%-34s %12llu inputs, %llu wrong, %llu undecided, %llu differ from this C library\n", name,
                    static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(wrong),
                    static_cast<unsigned long long>(undecided), static_cast<unsigned long long>(host_differs));
        for (auto const& e : examples) {
            std::printf("%s\n", e.c_str());
        }
        return wrong == 0 && undecided == 0 ? 0 : 1;
    }
};

void CheckSineCosine(Tally& t, float x)
{
    VelGen::SineAndCosine const got = VelGen::SineCosine(x);
    long double const lx = x;
    float want_s, want_c;
    bool const sure = Rounded(std::sin(lx), want_s) & Rounded(std::cos(lx), want_c);
    t.inputs += 1;
    if (!sure) {
        t.undecided += 1;
        t.Note("undecided sincos", x, got.sine, want_s);
    } else if (!Same(got.sine, want_s) || !Same(got.cosine, want_c)) {
        t.wrong += 1;
        t.Note(Same(got.sine, want_s) ? "cos" : "sin", x, Same(got.sine, want_s) ? got.cosine : got.sine,
               Same(got.sine, want_s) ? want_c : want_s);
    }
    if (!Same(std::sin(x), got.sine) || !Same(std::cos(x), got.cosine)) {
        t.host_differs += 1;
    }
    // The build for CPUs without AVX2 must give the same bits.
    VelGen::SineAndCosine baseline;
    VelGen::detail::SineCosineBaseline(&x, &baseline, 1);
    if (!Same(baseline.sine, got.sine) || !Same(baseline.cosine, got.cosine)) {
        t.wrong += 1;
        t.Note("baseline build's sin", x, baseline.sine, got.sine);
    }
}

void CheckArcCosine(Tally& t, float x)
{
    float const got = VelGen::ArcCosine(x);
    float want;
    t.inputs += 1;
    if (!Rounded(std::acos(static_cast<long double>(x)), want)) {
        t.undecided += 1;
        t.Note("undecided acos", x, got, want);
    } else if (!Same(got, want)) {
        t.wrong += 1;
        t.Note("acos", x, got, want);
    }
    if (!Same(std::acos(x), got)) {
        t.host_differs += 1;
    }
    // Both builds of the four-lane version must give the same bits.
    float wide, baseline;
    VelGen::ArcCosine(&x, &wide, 1);
    VelGen::detail::ArcCosineBaseline(&x, &baseline, 1);
    if (!Same(wide, got) || !Same(baseline, got)) {
        t.wrong += 1;
        t.Note("four-lane acos", x, Same(wide, got) ? baseline : wide, got);
    }
}

// Runs body(k) for k in [0, count) on every core, in blocks.
void Spread(uint64_t count, std::function<void(uint64_t)> const& body)
{
    std::atomic<uint64_t> next{0};
    uint64_t const block = 1 << 16;
    std::vector<std::thread> threads;
    unsigned const n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < n; ++w) {
        threads.emplace_back([&] {
            for (uint64_t start; (start = next.fetch_add(block)) < count;) {
                for (uint64_t k = start; k < std::min(count, start + block); ++k) {
                    body(k);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
}

// The sampler's inputs, written exactly as the renderer computes them.
float Azimuth(uint64_t k)
{
    float const u1 = static_cast<float>(k & 0xffffff) * 5.9604645e-08f;
    return (u1 + static_cast<float>(k >> 24)) * 0.125f * 6.2831855f;
}

float CosElevation(uint64_t k)
{
    float const u2 = static_cast<float>(k & 0xffffff) * 5.9604645e-08f;
    return 1.0f - (u2 + static_cast<float>(k >> 24)) * 0.25f;
}

// The palette's sRGB encoding of a linear channel, written as the renderer
// writes it, with a given power function.
template <class Pow>
int Encoded(float c, Pow pow)
{
    float e = c <= 0.0031308f ? 12.92f * c : 1.055f * pow(c, static_cast<float>(1.0 / 2.4)) - 0.055f;
    e = std::fmin(std::fmax(e, 0.0f), 1.0f);
    return static_cast<int>(std::floor(255.0f * e + 0.4999f));
}

float HostPower(float x, float y)
{
    return std::pow(x, y);
}

// Every non-negative float through the sRGB encoding: the bytes must be the
// ones the C library's powf gave.
int CheckPowers()
{
    Tally encoded;
    uint64_t const inf = FloatBits(INFINITY);
    Spread(inf + 1, [&](uint64_t k) {
        float x;
        uint32_t const u = static_cast<uint32_t>(k);
        std::memcpy(&x, &u, sizeof x);
        encoded.inputs += 1;
        if (Encoded(x, VelGen::Power) != Encoded(x, HostPower)) {
            encoded.wrong += 1;
            encoded.Note("encoded byte", x, static_cast<float>(Encoded(x, VelGen::Power)),
                         static_cast<float>(Encoded(x, HostPower)));
        }
    });
    int failed = encoded.Report("sRGB byte of every float >= 0");

    Tally decoded;
    for (int b = 0; b < 256; ++b) {
        float const v = static_cast<float>(b) / 255.0f;
        float const x = (v + 0.055f) / 1.055f;
        float const got = VelGen::Power(x, 2.4f);
        decoded.inputs += 1;
        if (!Same(got, std::pow(x, 2.4f))) {
            decoded.wrong += 1;
            decoded.Note("decoded pow", x, got, std::pow(x, 2.4f));
        }
    }
    failed |= decoded.Report("linear value of every sRGB byte");

    // Specular terms: a sample, as their exponents are the model's. Counted
    // against correct rounding and against this C library, not failed.
    Tally specular;
    float const exponents[] = {1.0f, 2.0f, 5.0f, 10.0f, 16.0f, 32.0f, 50.0f, 96.078431f, 128.0f, 250.0f, 1000.0f, 7.3f};
    std::mt19937 random(1);
    uint64_t far_off = 0;
    for (float e : exponents) {
        for (int i = 0; i < 4000000; ++i) {
            uint32_t const u = random() % (FloatBits(1.0f) + 1);
            float x;
            std::memcpy(&x, &u, sizeof x);
            float const got = VelGen::Power(x, e);
            float want;
            specular.inputs += 1;
            if (!Rounded(std::pow(static_cast<long double>(x), static_cast<long double>(e)), want)) {
                specular.undecided += 1;
            } else if (!Same(got, want)) {
                specular.wrong += 1;
                specular.Note("pow", x, got, want);
                if (std::fabs(static_cast<double>(got) - want) > std::fabs(std::nextafter(want, 0.0f) - want)) {
                    far_off += 1;
                }
            }
            if (!Same(got, std::pow(x, e))) {
                specular.host_differs += 1;
            }
        }
    }
    specular.Report("pow(x, e), x in [0, 1], a sample");
    std::printf("%-34s %llu more than one unit off\n", "", static_cast<unsigned long long>(far_off));
    return failed | (far_off != 0);
}

}  // namespace

int main(int argc, char** argv)
{
    bool const all_arc_cosines = argc > 1 && std::string(argv[1]) == "--all-arc-cosines";
    int failed = 0;

    Tally azimuth;
    Spread(uint64_t{8} << 24, [&](uint64_t k) { CheckSineCosine(azimuth, Azimuth(k)); });
    failed |= azimuth.Report("sin, cos of every azimuth");

    Tally arc;
    Spread(uint64_t{4} << 24, [&](uint64_t k) { CheckArcCosine(arc, CosElevation(k)); });
    failed |= arc.Report("acos of every cos-elevation");

    Tally elevation;
    Spread(uint64_t{4} << 24, [&](uint64_t k) { CheckSineCosine(elevation, VelGen::ArcCosine(CosElevation(k))); });
    failed |= elevation.Report("sin, cos of every elevation");

    failed |= CheckPowers();

    if (all_arc_cosines) {
        // Every float in [-1, 1]: the non-negative ones by bit pattern, each
        // with its negative.
        Tally every;
        uint64_t const one = FloatBits(1.0f);
        Spread(one + 1, [&](uint64_t k) {
            float x;
            uint32_t const u = static_cast<uint32_t>(k);
            std::memcpy(&x, &u, sizeof x);
            CheckArcCosine(every, x);
            CheckArcCosine(every, -x);
        });
        failed |= every.Report("acos of every float in [-1, 1]");
    }
    return failed;
}
