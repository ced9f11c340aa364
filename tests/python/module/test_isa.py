"""The instruction-set class Embree renders with: pinned, chosen by the
environment, reported, and the same sprites for the same class."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import _k4_renderer as k4

# Each renders or starts processes at length: the full tier's.
pytestmark = pytest.mark.slow

HELPERS = Path(__file__).resolve().parents[1]  # where the shared test helpers live

PROBE = """
import hashlib, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from scenes import built, lit_context
ctx = built(lit_context(upt=0.25))
view = np.array([[0.8, 0, 0.6], [0, 1, 0], [-0.6, 0, 0.8]], np.float32)
r = ctx.render_view(view)
import _k4_renderer as k4
print(ctx.isa, k4.isa(), hashlib.sha256(r["pixels"].tobytes()).hexdigest())
"""


def probe(isa):
    """(the context's class, the module's answer, a hash of the sprite) in a fresh process."""
    env = {k: v for k, v in os.environ.items() if k != "TOVREL_K4_EMBREE_ISA"}
    if isa is not None:
        env["TOVREL_K4_EMBREE_ISA"] = isa
    r = subprocess.run(
        [sys.executable, "-c", PROBE, str(HELPERS)], env=env, capture_output=True, text=True, timeout=120
    )
    assert r.returncode == 0, r.stderr
    return tuple(r.stdout.split())


def runnable():
    """The classes this CPU runs: up to the one 'native' picks."""
    best = probe("native")[0]
    return list(k4.ISA_CLASSES[: k4.ISA_CLASSES.index(best) + 1])


RUNNABLE = runnable()


@pytest.mark.parametrize("isa", RUNNABLE)
def test_each_class_renders_the_same_in_fresh_processes(isa):
    first, second = probe(isa), probe(isa)
    assert first == second
    assert first[:2] == (isa, isa)


def test_the_default_is_avx2_pinned():
    if "avx2" not in RUNNABLE:
        pytest.skip("this CPU has no AVX2, so the default falls back to its best")
    default = probe(None)
    assert k4.DEFAULT_ISA == "avx2"
    assert default[:2] == ("avx2", "avx2")
    assert default == probe("avx2")


def test_the_setting_reaches_embree():
    # Embree's SSE and AVX2 code paths answer this scene differently.
    if "avx2" not in RUNNABLE:
        pytest.skip("this CPU has no AVX2")
    assert probe("sse2")[2] != probe("avx2")[2]


@pytest.mark.parametrize(
    "value, message",
    [
        ("avx3", "TOVREL_K4_EMBREE_ISA must be one of sse2, sse4.2, avx, avx2, avx512, native (got 'avx3')"),
        ("AVX2", "TOVREL_K4_EMBREE_ISA must be one of sse2, sse4.2, avx, avx2, avx512, native (got 'AVX2')"),
    ],
)
def test_an_unknown_class_is_refused_when_a_context_is_made(value, message, monkeypatch):
    monkeypatch.setenv("TOVREL_K4_EMBREE_ISA", value)
    with pytest.raises(ValueError) as refused:
        k4.Context([], 0, 1.0, 1.0)
    assert str(refused.value) == message
    with pytest.raises(ValueError):
        k4.isa()


def test_a_class_the_cpu_lacks_is_refused(monkeypatch):
    higher = k4.ISA_CLASSES[len(RUNNABLE) :]
    if not higher:
        pytest.skip("this CPU runs every class")
    monkeypatch.setenv("TOVREL_K4_EMBREE_ISA", higher[0])
    with pytest.raises(ValueError, match=f"this CPU renders with at most {RUNNABLE[-1]}"):
        k4.Context([], 0, 1.0, 1.0)


def test_isa_is_read_only(ctx):
    assert ctx.isa in k4.ISA_CLASSES
    with pytest.raises(AttributeError):
        ctx.isa = "sse2"
