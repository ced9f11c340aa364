import os
import threading
import time

import numpy as np
import pytest

import _k4_renderer as k4
from conftest import IDENTITY, light, quad_mesh, triangle_mesh
from scenes import built, lit_context

BASIS = np.array([[32.0, 0.0, -32.0], [-16.0, -39.191833, -16.0], [27.712812, -22.627417, 27.712812]], dtype=np.float32)


def oversized(width, height):
    return (
        f"Scene bounds too large to render ({width}x{height} pixels; max 16384x16384). "
        "Check units_per_tile or scene scale."
    )


def finalized(ctx, *meshes):
    ctx.begin_render()
    for mesh, mask in meshes:
        ctx.add_mesh(**mesh, mask=mask)
    ctx.finalize_render()
    return ctx


def test_empty_cycle(ctx):
    finalized(ctx)
    for method in (ctx.render_view, ctx.render_silhouette):
        r = method(IDENTITY)
        assert list(r) == ["width", "height", "x_offset", "y_offset", "pixels"]
        assert (r["width"], r["height"], r["x_offset"], r["y_offset"]) == (1, 1, -2, -2)
        assert r["pixels"].dtype == np.uint8
        assert r["pixels"].tolist() == [[0]]


def covered_box(screen_vertices):
    """Pixels whose centre lies inside the screen triangle, as (x0, y0, w, h)."""
    a, b, c = [np.asarray(v, dtype=np.float64) for v in screen_vertices]
    xs = np.arange(np.floor(min(a[0], b[0], c[0])) - 2, np.ceil(max(a[0], b[0], c[0])) + 2)
    ys = np.arange(np.floor(min(a[1], b[1], c[1])) - 2, np.ceil(max(a[1], b[1], c[1])) + 2)
    px, py = np.meshgrid(xs + 0.5, ys + 0.5)

    def side(p, q):
        return (q[0] - p[0]) * (py - p[1]) - (q[1] - p[1]) * (px - p[0])

    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    assert not np.any((s1 == 0) | (s2 == 0) | (s3 == 0)), "a pixel centre lies on an edge"
    inside = ((s1 > 0) & (s2 > 0) & (s3 > 0)) | ((s1 < 0) & (s2 < 0) & (s3 < 0))
    rows, cols = np.nonzero(inside)
    x0, y0 = int(xs[cols.min()]), int(ys[rows.min()])
    return x0, y0, int(xs[cols.max()]) - x0 + 1, int(ys[rows.max()]) - y0 + 1


@pytest.mark.parametrize("upt", [1.0, 2.0])
@pytest.mark.parametrize("quarter_turns", [0, 1])
def test_single_triangle_size_and_offset_follow_the_projection(upt, quarter_turns):
    vertices = np.array([[0, 0, 0], [3, 0, 0], [0, 0, 3]], dtype=np.float32) + np.float32([1, 0, 2])
    view = np.array([[0, 0, 1], [0, 1, 0], [-1, 0, 0]], dtype=np.float32) if quarter_turns else IDENTITY
    projection = BASIS / np.float32(upt)
    screen = [(projection @ view @ v)[:2] for v in vertices]
    x0, y0, w, h = covered_box(screen)

    ctx = k4.Context([light()], k4.DITHER_NONE, 1.0, upt)
    finalized(ctx, (triangle_mesh(vertices=vertices), 0))
    r = ctx.render_view(view)
    assert (r["x_offset"], r["y_offset"], r["width"], r["height"]) == (x0, y0, w, h)
    assert r["pixels"].shape == (h, w)
    s = ctx.render_silhouette(view)
    assert (s["x_offset"], s["y_offset"], s["width"], s["height"]) == (x0, y0, w, h)


def line_scene(length):
    """Two vertices on the world x axis, no faces."""
    return triangle_mesh(
        vertices=np.array([[0, 0, 0], [length, 0, 0]], dtype=np.float32),
        normals=np.zeros((2, 3), dtype=np.float32),
        uvs=np.zeros((2, 2), dtype=np.float32),
        faces=np.zeros((0, 3), dtype=np.uint32),
        face_materials=np.zeros(0, dtype=np.uint32),
    )


# With this singular view, world x maps to screen x = 64 x and screen y = 0.
FLAT_X = np.array([[1, 0, 0], [0, 0, 0], [-1, 0, 0]], dtype=np.float32)


def test_side_limit_is_inclusive(ctx):
    # Padded width = ceil(64 L) + 1 - (0 - 1) + 1.
    finalized(ctx, (line_scene(16381 / 64), 0))
    r = ctx.render_view(FLAT_X)
    assert (r["width"], r["height"]) == (1, 1)  # nothing to draw, but it rendered
    ctx.end_render()

    finalized(ctx, (line_scene(16382 / 64), 0))
    with pytest.raises(RuntimeError) as info:
        ctx.render_view(FLAT_X)
    assert str(info.value) == oversized(16385, 3)
    # The failed render leaves the cycle usable with another view.
    assert ctx.render_view(FLAT_X * np.float32(0.5))["width"] == 1


def test_oversized_height_reports_width_first(ctx):
    finalized(ctx, (line_scene(1000.0), 0))
    tall = np.array([[0, 0, 0], [1, 0, 0], [0, 0, 0]], dtype=np.float32)  # screen y = -39.19 x
    sy = np.float32(-39.191833) * np.float32(1000.0)
    height = 1 - (int(np.floor(sy)) - 1) + 1
    with pytest.raises(RuntimeError) as info:
        ctx.render_view(tall)
    assert str(info.value) == oversized(3, height)


@pytest.mark.parametrize("upt", [0.0, 1e-30])
def test_degenerate_scale_is_refused(upt):
    ctx = finalized(k4.Context([light()], 0, 1.0, upt), (quad_mesh(), 0))
    with pytest.raises(RuntimeError, match="^Scene bounds too large to render"):
        ctx.render_view(IDENTITY)


def test_non_finite_view_is_refused(ctx):
    finalized(ctx, (quad_mesh(), 0))
    for bad in (np.nan, np.inf):
        view = np.eye(3, dtype=np.float32)
        view[0, 0] = bad
        with pytest.raises(RuntimeError, match="^Scene bounds too large to render"):
            ctx.render_view(view)


def test_singular_view_renders(ctx):
    finalized(ctx, (quad_mesh(), 0))
    r = ctx.render_view(np.array([[1, 0, 0], [0, 1, 0], [0, 0, 0]], dtype=np.float32))
    assert r["pixels"].shape == (r["height"], r["width"])


@pytest.mark.parametrize("view", [np.eye(3).tolist(), np.eye(3, dtype=np.float64)])
def test_view_conversions(ctx, view):
    finalized(ctx, (quad_mesh(), 0))
    assert np.array_equal(ctx.render_view(view)["pixels"], ctx.render_view(IDENTITY)["pixels"])


def test_view_shape_and_state_order(ctx):
    with pytest.raises(RuntimeError, match="before finalize_render"):
        ctx.render_view(np.zeros(9))
    with pytest.raises(TypeError):
        ctx.render_view({"a": 1})
    finalized(ctx, (quad_mesh(), 0))
    for bad in (np.zeros(9), np.zeros((3, 4))):
        with pytest.raises(ValueError, match=r"^matrix must be a \(3, 3\) float array$"):
            ctx.render_silhouette(bad)


@pytest.mark.parametrize("mode", [k4.DITHER_NONE, k4.DITHER_FLOYD_STEINBERG, k4.DITHER_BAYER, k4.DITHER_BLUE_NOISE])
def test_flat_palette_colour_keeps_its_index_in_every_mode(mode):
    palette = k4.palette_rgb()

    def linear(byte):
        v = byte / 255.0
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4

    # Index 10 in region 5: no other candidate is near it, whatever the dither offset.
    colour = [linear(int(c)) for c in palette[10]]
    ctx = k4.Context([], mode, 1.0, 1.0)
    finalized(ctx, (quad_mesh(size=2.0, region=5, ambient_color=colour, color=[0, 0, 0]), 0))
    pixels = ctx.render_view(IDENTITY)["pixels"]
    covered = pixels[pixels != 0]
    assert covered.size > 1000
    assert set(covered.tolist()) == {10}

    # Region 0 without ordered dither: the exact palette colour maps to itself.
    if mode in (k4.DITHER_NONE, k4.DITHER_FLOYD_STEINBERG):
        colour = [linear(int(c)) for c in palette[137]]
        ctx = k4.Context([], mode, 1.0, 1.0)
        finalized(ctx, (quad_mesh(size=2.0, ambient_color=colour, color=[0, 0, 0]), 0))
        pixels = ctx.render_view(IDENTITY)["pixels"]
        assert set(pixels[pixels != 0].tolist()) == {137}


def sample_scene(ctx):
    box = quad_mesh(size=0.6, height=0.8, color=[0.7, 0.3, 0.2], flags=0)
    return finalized(
        ctx,
        (quad_mesh(size=2.0, color=[0.3, 0.6, 0.3], flags=0), 0),
        (box, 0),
        (quad_mesh(size=0.3, height=1.5, color=[0.2, 0.2, 0.8], flags=k4.MATERIAL_BACKGROUND_AA), 0),
    )


LIGHTS = [
    light(k4.LIGHT_HEMI, False, 0.5, (0, 1, 0)),
    light(k4.LIGHT_DIFFUSE, True, 0.8, (-0.4, 1.0, -0.2)),
    light(k4.LIGHT_SPECULAR, True, 0.3, (0.2, 1.0, 0.3)),
]


def render_with_threads(count, mode, keyword=False):
    if keyword:
        ctx = k4.Context(LIGHTS, mode, 4.0, 1.0, threads=count)
    else:
        old = os.environ.get("TOVREL_K4_NUM_THREADS")
        os.environ["TOVREL_K4_NUM_THREADS"] = str(count)
        try:
            ctx = k4.Context(LIGHTS, mode, 4.0, 1.0)
        finally:
            if old is None:
                del os.environ["TOVREL_K4_NUM_THREADS"]
            else:
                os.environ["TOVREL_K4_NUM_THREADS"] = old
    sample_scene(ctx)
    view = np.array([[0, 0, 1], [0, 1, 0], [-1, 0, 0]], dtype=np.float32)
    return ctx.render_view(view), ctx.render_silhouette(view)


@pytest.mark.slow
@pytest.mark.parametrize("mode", [k4.DITHER_FLOYD_STEINBERG, k4.DITHER_BLUE_NOISE])
def test_identical_output_with_one_and_two_threads(mode):
    one = render_with_threads(1, mode)
    two = render_with_threads(2, mode)
    again = render_with_threads(3, mode, keyword=True)
    for a, b, c in zip(one, two, again):
        assert list(a) == list(b)
        for key in ("width", "height", "x_offset", "y_offset"):
            assert a[key] == b[key] == c[key]
        assert np.array_equal(a["pixels"], b["pixels"])
        assert np.array_equal(a["pixels"], c["pixels"])
    assert len(np.unique(one[0]["pixels"])) > 4


def slow_context():
    """A scene that takes a noticeable time to render (ambient occlusion everywhere)."""
    ctx = k4.Context(LIGHTS, 0, 1.0, 1.0)
    return finalized(ctx, (quad_mesh(size=2.5, flags=0), 0), (quad_mesh(size=0.5, height=0.5, flags=0), 0))


def test_interpreter_lock_is_released_during_a_render():
    ctx = slow_context()
    span = {}

    def run():
        span["start"] = time.perf_counter()
        ctx.render_view(IDENTITY)
        span["end"] = time.perf_counter()

    ticks = []
    t = threading.Thread(target=run)
    t.start()
    while t.is_alive():
        ticks.append(time.perf_counter())
    t.join()
    inside = [x for x in ticks if span["start"] < x < span["end"]]
    assert len(inside) > 100


def test_calls_during_a_render_are_refused():
    ctx = slow_context()
    expected = ctx.render_view(IDENTITY)
    result = {}
    started = threading.Event()

    def run():
        started.set()
        result["r"] = ctx.render_view(IDENTITY)

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    refused = []
    while t.is_alive() and not refused:
        try:
            ctx.finalize_render()  # harmless until the render is under way
        except RuntimeError as e:
            refused.append(str(e))
    if t.is_alive():
        for call in (
            ctx.end_render,
            ctx.begin_render,
            lambda: ctx.render_view(IDENTITY),
            lambda: ctx.add_mesh(**triangle_mesh()),
        ):
            try:
                call()
            except RuntimeError as e:
                refused.append(str(e))
    t.join()
    assert refused, "the render finished before another call could be made"
    assert all("busy" in m for m in refused), refused
    assert np.array_equal(result["r"]["pixels"], expected["pixels"])
    # The cycle is intact afterwards.
    assert np.array_equal(ctx.render_view(IDENTITY)["pixels"], expected["pixels"])
    ctx.end_render()


def test_two_contexts_render_at_the_same_time():
    a, b = slow_context(), slow_context()
    expected = a.render_view(IDENTITY)["pixels"]
    results = [None, None]

    def run(i, ctx):
        results[i] = ctx.render_view(IDENTITY)["pixels"]

    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate((a, b))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert np.array_equal(results[0], expected) and np.array_equal(results[1], expected)


@pytest.mark.slow
def test_a_draft_differs_only_by_its_ambient_occlusion():
    # Out in the open every occlusion ray escapes, so a draft is the render;
    # beside a pyramid some are blocked, and 4 rays a sub-sample give other
    # shades than 32 in the same place.
    view = np.array([[0.8, 0, 0.6], [0, 1, 0], [-0.6, 0, 0.8]], np.float32)
    ctx = built(lit_context(upt=0.25))
    exact, draft = ctx.render_view(view), ctx.render_view(view, draft=True)
    assert [exact[k] for k in ("width", "height", "x_offset", "y_offset")] == [
        draft[k] for k in ("width", "height", "x_offset", "y_offset")
    ]
    assert (exact["pixels"] != draft["pixels"]).any()
    assert ((exact["pixels"] == 0) == (draft["pixels"] == 0)).all()  # the same coverage
    assert (ctx.render_view(view, draft=False)["pixels"] == exact["pixels"]).all()
    with pytest.raises(TypeError):
        ctx.render_view(view, None, True)  # keyword-only

    open_plane = lit_context(upt=0.25)
    open_plane.begin_render()
    open_plane.add_mesh(**quad_mesh(ambient_color=[0.3, 0.3, 0.3]))
    open_plane.finalize_render()
    plane = open_plane.render_view(view)
    assert (plane["pixels"] != 0).any()
    assert (plane["pixels"] == open_plane.render_view(view, draft=True)["pixels"]).all()
