"""After any sequence of calls with hostile arguments, a Context still
renders exactly what a fresh one renders."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _k4_renderer as k4
from scenes import IDENTITY, add_pyramid_on_slab, image_bytes, lit_context

# Each renders or starts processes at length: the full tier's.
pytestmark = pytest.mark.slow

GOOD_MATERIAL = {
    "flags": 0,
    "region": 0,
    "specular_exponent": 8.0,
    "specular_color": [0.1, 0.1, 0.1],
    "ambient_color": [0.02, 0.02, 0.02],
    "color": [0.3, 0.6, 0.2],
}

floats = st.floats(allow_nan=True, allow_infinity=True, width=32)
small_ints = st.integers(min_value=-3, max_value=6)


@st.composite
def hostile_mesh(draw):
    n = draw(st.integers(0, 5))
    f = draw(st.integers(0, 4))
    vertices = np.array(draw(st.lists(floats, min_size=n * 3, max_size=n * 3)), np.float32).reshape(n, 3)
    if draw(st.booleans()):
        vertices = vertices.reshape(-1)  # wrong rank
    faces = np.array(draw(st.lists(small_ints, min_size=f * 3, max_size=f * 3)), np.int64).reshape(f, 3)
    face_materials = np.array(draw(st.lists(small_ints, min_size=f, max_size=f)), np.int64)
    material = dict(GOOD_MATERIAL)
    spoil = draw(st.sampled_from(["none", "flags", "region", "color", "texture", "missing"]))
    if spoil == "flags":
        material["flags"] = draw(st.sampled_from([-1, 1 << 20, k4.MATERIAL_HAS_TEXTURE]))
    elif spoil == "region":
        material["region"] = draw(st.sampled_from([-1, 256, 7]))
    elif spoil == "color":
        material["color"] = draw(st.sampled_from([[1, 2], "abc", [np.nan, np.inf, -1e30]]))
    elif spoil == "texture":
        material["flags"] = k4.MATERIAL_HAS_TEXTURE
        material["texture"] = draw(st.sampled_from([np.zeros((0, 0, 3)), np.full((2, 2, 3), np.nan), np.zeros(3)]))
    elif spoil == "missing":
        del material["specular_color"]
    return dict(
        vertices=vertices,
        normals=np.zeros((n, 3), np.float32),
        uvs=np.full((n, 2), draw(floats), np.float32),
        faces=faces,
        face_materials=face_materials,
        materials=[material] * draw(st.integers(0, 2)),
        matrix=np.array(draw(st.lists(floats, min_size=9, max_size=9)), np.float32).reshape(3, 3),
        translation=np.array(draw(st.lists(floats, min_size=3, max_size=3)), np.float32),
        mask=draw(st.sampled_from([0, k4.MESH_MASK, k4.MESH_GHOST, 3, -1])),
    )


class Cancel(Exception):
    pass


def cancel_at_once(done, total):
    raise Cancel


views = st.one_of(
    st.just(IDENTITY),
    st.lists(floats, min_size=9, max_size=9).map(lambda v: np.array(v, np.float32).reshape(3, 3)),
    st.just(np.zeros((2, 2))),
)

calls = st.one_of(
    st.tuples(st.just("begin_render")),
    st.tuples(st.just("add_good_mesh")),
    st.tuples(st.just("add_mesh"), hostile_mesh()),
    st.tuples(st.just("finalize_render")),
    st.tuples(st.sampled_from(["render_view", "render_silhouette"]), views, st.booleans()),
    st.tuples(st.just("end_render")),
)


def apply(ctx, call):
    name = call[0]
    if name == "add_mesh":
        ctx.add_mesh(**call[1])
    elif name == "add_good_mesh":
        add_pyramid_on_slab(ctx)
    elif name in ("render_view", "render_silhouette"):
        progress = cancel_at_once if call[2] else None
        getattr(ctx, name)(call[1], progress=progress)
    else:
        getattr(ctx, name)()


def standard_cycle(ctx):
    ctx.begin_render()
    add_pyramid_on_slab(ctx)
    ctx.finalize_render()
    images = (image_bytes(ctx.render_view(IDENTITY)), image_bytes(ctx.render_silhouette(IDENTITY)))
    ctx.end_render()
    return images


@pytest.fixture(scope="module")
def fresh_images():
    return standard_cycle(lit_context())


@settings(max_examples=40, derandomize=True, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(sequence=st.lists(calls, max_size=8))
def test_hostile_calls_leave_no_trace(fresh_images, sequence):
    ctx = lit_context()
    for call in sequence:
        try:
            apply(ctx, call)
        except (RuntimeError, ValueError, TypeError, IndexError, KeyError, OverflowError, Cancel):
            pass
    ctx.end_render()
    assert standard_cycle(ctx) == fresh_images
