import collections
import gc
import os
import types

import numpy as np
import pytest

import _k4_renderer as k4
from conftest import IDENTITY, light, triangle_mesh

LightTuple = collections.namedtuple("LightTuple", "type shadow intensity direction")


class LightObject:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def test_construct_positionally_and_by_keyword():
    k4.Context([], 0, 1.0, 1.0)
    k4.Context(lights=[], dither_mode=3, stability=16.0, upt=2.0)
    k4.Context(
        [light(), LightTuple(1, True, 0.5, [1, 0, 0]), LightObject(type=2, shadow=0, intensity=1, direction=(0, 0, 1))],
        1,
        0.0,
        1.0,
    )


@pytest.mark.parametrize(
    "args",
    [
        ((light(),), 0, 1.0, 1.0),  # a tuple of lights
        ([], 0.0, 1.0, 1.0),  # float dither mode
        ([], 2**31, 1.0, 1.0),  # outside int32
        ([], 0, "x", 1.0),
    ],
)
def test_wrong_argument_types_raise_type_error(args):
    with pytest.raises(TypeError):
        k4.Context(*args)


@pytest.mark.parametrize("mode", [4, -1, 255, 2**31 - 1])
def test_dither_mode_out_of_range(mode):
    with pytest.raises(ValueError, match=r"^dither_mode out of range$"):
        k4.Context([], mode, 1.0, 1.0)


def test_light_errors_win_over_dither_mode():
    with pytest.raises(ValueError, match=r"^vector must be a \(3,\) float array$"):
        k4.Context([light(direction=[1, 0])], 9, 1.0, 1.0)


def test_light_dict_is_read_by_attribute():
    d = {"type": 0, "shadow": False, "intensity": 1.0, "direction": [0, 1, 0]}
    with pytest.raises(AttributeError, match="type"):
        k4.Context([d], 0, 1.0, 1.0)


def test_missing_light_attribute():
    with pytest.raises(AttributeError, match="direction"):
        k4.Context([types.SimpleNamespace(type=0, shadow=False, intensity=1.0)], 0, 1.0, 1.0)


@pytest.mark.parametrize(
    "direction", [[1, 0, 0], (1, 0, 0), np.array([1, 0, 0], dtype=np.int64), np.array([1.0, 0.0, 0.0])]
)
def test_direction_accepted(direction):
    k4.Context([light(direction=direction)], 0, 1.0, 1.0)


@pytest.mark.parametrize("direction", [[1, 0], np.zeros((1, 3)), 5.0, [1, 2, 3, 4]])
def test_direction_rejected(direction):
    with pytest.raises(ValueError, match=r"^vector must be a \(3,\) float array$"):
        k4.Context([light(direction=direction)], 0, 1.0, 1.0)


def test_direction_numpy_cannot_convert_passes_numpy_error():
    with pytest.raises(ValueError) as info:
        k4.Context([light(direction="abc")], 0, 1.0, 1.0)
    assert "vector must be" not in str(info.value)


@pytest.mark.parametrize("value", [0, 3, 65535, True])
def test_light_type_accepted(value):
    k4.Context([light(type=value)], 0, 1.0, 1.0)


@pytest.mark.parametrize("value", [-1, 65536, 1.0, "1"])
def test_light_type_rejected(value):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        k4.Context([light(type=value)], 0, 1.0, 1.0)


@pytest.mark.parametrize("value", [0, None, False, True, 2, 0.5, np.bool_(True)])
def test_light_shadow_accepted(value):
    k4.Context([light(shadow=value)], 0, 1.0, 1.0)


@pytest.mark.parametrize("value", ["yes", [1]])
def test_light_shadow_rejected(value):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        k4.Context([light(shadow=value)], 0, 1.0, 1.0)


def test_light_intensity_rejects_strings():
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        k4.Context([light(intensity="bright")], 0, 1.0, 1.0)


def test_shadow_flag_changes_the_render():
    """A shadow-casting light behind a wall leaves the floor darker than the same light without shadows."""
    from conftest import quad_mesh

    def render(shadow):
        c = k4.Context([light(type=k4.LIGHT_DIFFUSE, shadow=shadow, direction=(0, 1, 0))], 0, 1.0, 1.0)
        c.begin_render()
        c.add_mesh(**quad_mesh(size=1.0))
        roof = quad_mesh(size=1.5, height=2.0)
        roof["faces"] = roof["faces"][:, ::-1].copy()  # facing down onto the floor
        c.add_mesh(**roof, mask=k4.MESH_GHOST)
        c.finalize_render()
        return c.render_view(IDENTITY)["pixels"]

    assert not np.array_equal(render(True), render(False))
    assert np.array_equal(render(None), render(0))


STATE_ERRORS = {
    "begin": "begin_render called twice without end_render",
    "finalize": "finalize_render before begin_render",
    "add_before": "add_mesh before begin_render",
    "add_after": "add_mesh after finalize_render",
    "render": "render_view/render_silhouette before finalize_render",
}


def test_idle_state(ctx):
    ctx.end_render()
    ctx.end_render()
    with pytest.raises(RuntimeError, match="^" + STATE_ERRORS["finalize"] + "$"):
        ctx.finalize_render()
    with pytest.raises(RuntimeError, match="^" + STATE_ERRORS["add_before"] + "$"):
        ctx.add_mesh(**triangle_mesh())
    for method in (ctx.render_view, ctx.render_silhouette):
        with pytest.raises(RuntimeError, match="^" + STATE_ERRORS["render"] + "$"):
            method(IDENTITY)


def test_building_state(ctx):
    ctx.begin_render()
    with pytest.raises(RuntimeError, match="^" + STATE_ERRORS["begin"] + "$"):
        ctx.begin_render()
    with pytest.raises(RuntimeError, match="^" + STATE_ERRORS["render"] + "$"):
        ctx.render_view(IDENTITY)
    ctx.add_mesh(**triangle_mesh())  # the cycle is still open
    ctx.finalize_render()
    assert ctx.render_view(IDENTITY)["width"] > 1


def test_finalized_state(ctx):
    ctx.begin_render()
    ctx.add_mesh(**triangle_mesh())
    ctx.finalize_render()
    ctx.finalize_render()  # commits again
    with pytest.raises(RuntimeError, match="^" + STATE_ERRORS["begin"] + "$"):
        ctx.begin_render()
    with pytest.raises(RuntimeError, match="^" + STATE_ERRORS["add_after"] + "$"):
        ctx.add_mesh(**triangle_mesh())
    first = ctx.render_view(IDENTITY)
    assert ctx.render_silhouette(IDENTITY)["width"] == first["width"]
    ctx.end_render()
    with pytest.raises(RuntimeError, match="^" + STATE_ERRORS["render"] + "$"):
        ctx.render_view(IDENTITY)
    # A new cycle starts empty.
    ctx.begin_render()
    ctx.finalize_render()
    assert ctx.render_view(IDENTITY)["width"] == 1


@pytest.mark.parametrize("stage", ["fresh", "begun", "meshes", "finalized", "rendered"])
def test_dropping_a_context_mid_cycle(stage):
    for _ in range(3):
        c = k4.Context([light()], 0, 1.0, 1.0)
        if stage != "fresh":
            c.begin_render()
        if stage in ("meshes", "finalized", "rendered"):
            for _ in range(5):
                c.add_mesh(**triangle_mesh())
        if stage in ("finalized", "rendered"):
            c.finalize_render()
        if stage == "rendered":
            c.render_view(IDENTITY)
        del c
        gc.collect()


def test_context_has_no_dynamic_attributes(ctx):
    with pytest.raises(AttributeError):
        ctx.something = 1


def test_lights_list_changed_while_it_is_read():
    lights = []

    class Shrinking:
        shadow = False
        intensity = 1.0
        direction = (0, 1, 0)

        @property
        def type(self):
            lights.clear()
            return 0

    lights.extend([Shrinking(), light(), light()])
    k4.Context(lights, 0, 1.0, 1.0)  # reads the one light still there, no crash


THREAD_COUNT_PROBE = """
import os, sys
import _k4_renderer as k4
before = len(os.listdir("/proc/self/task"))
kwargs = {} if sys.argv[1] == "none" else {"threads": int(sys.argv[1])}
context = k4.Context([], 0, 1.0, 1.0, **kwargs)
print(len(os.listdir("/proc/self/task")) - before)
"""


@pytest.mark.parametrize("threads, env, expected", [("3", "5", 3), ("1", None, 1), ("none", "5", 5), ("none", "2", 2)])
def test_threads_keyword_sets_the_pool_and_wins_over_the_environment(threads, env, expected):
    import subprocess
    import sys

    environ = {k: v for k, v in os.environ.items() if k != "TOVREL_K4_NUM_THREADS"}
    if env is not None:
        environ["TOVREL_K4_NUM_THREADS"] = env
    r = subprocess.run(
        [sys.executable, "-c", THREAD_COUNT_PROBE, threads], env=environ, capture_output=True, text=True, timeout=60
    )
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) == expected


@pytest.mark.parametrize(
    "value, error, message",
    [
        (0, ValueError, "threads must be from 1 to 256"),
        (257, ValueError, "threads must be from 1 to 256"),
        (True, TypeError, "threads must be an int or None"),
        ("2", TypeError, "threads must be an int or None"),
        (2.0, TypeError, "threads must be an int or None"),
    ],
)
def test_threads_keyword_is_checked(value, error, message):
    with pytest.raises(error, match=message):
        k4.Context([], 0, 1.0, 1.0, threads=value)


def test_threads_is_keyword_only():
    with pytest.raises(TypeError):
        k4.Context([], 0, 1.0, 1.0, 2)
