"""The module's float maths are its own: sprites do not follow the C library."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _k4_renderer as k4

HELPERS = Path(__file__).resolve().parents[1]  # where the shared test helpers live

# A C library whose float maths answer one unit in the last place up.
NUDGED_LIBM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
static float up(float x) { return nextafterf(x, INFINITY); }
#define NUDGED(name) \
    float name(float x) { \
        static float (*real)(float); \
        if (!real) real = (float (*)(float))dlsym(RTLD_NEXT, #name); \
        return up(real(x)); \
    }
NUDGED(sinf)
NUDGED(cosf)
NUDGED(acosf)
float powf(float x, float y) {
    static float (*real)(float, float);
    if (!real) real = (float (*)(float, float))dlsym(RTLD_NEXT, "powf");
    return up(real(x, y));
}
void sincosf(float x, float* s, float* c) {
    static void (*real)(float, float*, float*);
    if (!real) real = (void (*)(float, float*, float*))dlsym(RTLD_NEXT, "sincosf");
    real(x, s, c);
    *s = up(*s);
    *c = up(*c);
}
"""

# Ambient occlusion, shadows, a specular highlight and dithering, from eight
# sides.
PROBE = """
import hashlib, sys, types
sys.path.insert(0, sys.argv[1])
import numpy as np
import _k4_renderer as k4
from scenes import add_pyramid_on_slab
def light(kind, shadow, intensity, direction):
    return types.SimpleNamespace(type=kind, shadow=shadow, intensity=intensity, direction=direction)
lights = [light(k4.LIGHT_DIFFUSE, True, 0.9, (-1.0, 1.6, 0.35)), light(k4.LIGHT_SPECULAR, True, 0.8, (-1.0, 1.6, 0.35)),
          light(k4.LIGHT_HEMI, False, 0.4, (0.0, 1.0, 0.0))]
ctx = k4.Context(lights, k4.DITHER_FLOYD_STEINBERG, 1.0, 0.25)
ctx.begin_render()
add_pyramid_on_slab(ctx)
ctx.finalize_render()
h = hashlib.sha256()
for a in range(8):
    t = a * np.pi / 4
    view = np.array([[np.cos(t), 0, np.sin(t)], [0, 1, 0], [-np.sin(t), 0, np.cos(t)]], np.float32)
    h.update(ctx.render_view(view)["pixels"].tobytes())
print(h.hexdigest())
"""

MATHS = {"sin", "cos", "tan", "sincos", "asin", "acos", "atan", "atan2", "exp", "exp2", "expm1", "log", "log2"}
MATHS |= {"log10", "log1p", "pow", "cbrt", "hypot", "sinh", "cosh", "tanh"}


def render_hash(preload: str) -> str:
    env = dict(os.environ)
    if preload:
        # After any preloaded sanitizer runtime, which must come first.
        env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD", ""), preload) if p)
    # Eight views take minutes under the sanitizers on a slow machine; the
    # limit only stops a hung render.
    r = subprocess.run(
        [sys.executable, "-c", PROBE, str(HELPERS)], env=env, capture_output=True, text=True, timeout=900
    )
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


@pytest.mark.slow
def test_a_c_library_with_other_float_maths_gives_the_same_sprites(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    assert compiler, "no C compiler: install gcc (scripts/install-deps.sh does)"
    source = tmp_path / "nudged.c"
    source.write_text(NUDGED_LIBM)
    library = tmp_path / "libnudged.so"
    # The compiler runs without any sanitizer runtime the tests are preloaded with.
    plain = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(source)], check=True, env=plain)
    assert render_hash(str(library)) == render_hash("")


def test_the_module_takes_no_maths_function_from_the_c_library():
    nm = shutil.which("nm")
    assert nm, "no nm: install binutils (scripts/install-deps.sh does)"
    listing = subprocess.run([nm, "-D", "--undefined-only", k4.__file__], check=True, capture_output=True, text=True)
    names = {line.split()[-1].split("@")[0] for line in listing.stdout.splitlines() if line.strip()}
    taken = sorted(n for n in names if n in MATHS or n.rstrip("fl") in MATHS)
    assert taken == []
