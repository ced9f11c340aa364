"""Views too large to render are refused before rendering, with advice that works."""

import json
import re
import subprocess
import sys

import numpy as np
import pytest

from k4_renderer.inputs.task import ModelSpec, ObjectTask
from k4_renderer.inputs.views import ViewSet, view_matrix
from k4_renderer.scene.extent import view_extent, world_bounds
from k4_renderer.scene.prepare import load_scene
from k4_renderer.scene.render import make_context
from model_files import boxes, write_obj

# Each renders or starts processes at length: the full tier's.
pytestmark = pytest.mark.slow

CLI = [sys.executable, "-m", "k4_renderer.cli"]


def run(*args, cwd):
    return subprocess.run([*CLI, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize(
    "scale, angle, tilt", [(600.0, 0.0, 0.0), (611.3, 37.5, 0.0), (480.0, 90.0, 30.0), (733.0, 210.0, -12.0)]
)
def test_the_frame_worked_out_before_rendering_is_the_renderers_own(tmp_path, scale, angle, tilt):
    # A model large enough for the renderer to refuse it, saying the frame it would have needed.
    vertices, faces = boxes(((-12.3, 0.0, -7.1), (9.9, 21.7, 13.3)), ((-3.0, 21.7, -2.0), (4.5, 30.2, 6.1)))
    path = write_obj(tmp_path / "big.obj", vertices, faces)
    task = ObjectTask(
        "big",
        path,
        (ModelSpec(path, scale=scale / 600.0, offset=(1.5, -2.0, 0.25)),),
        upt=0.05,
        views=ViewSet((angle,), tilt),
    )
    meshes, _ = load_scene(task)
    context = make_context(task, 1)
    context.begin_render()
    for m in meshes:
        m.add_to(context)
    context.finalize_render()
    with pytest.raises(RuntimeError) as refused:
        context.render_view(view_matrix(angle, tilt))
    context.end_render()
    width, height = map(int, re.search(r"\((\d+)x(\d+) pixels", str(refused.value)).groups())
    extent = view_extent(world_bounds([m.placed_vertices() for m in meshes]), view_matrix(angle, tilt), task.upt)
    assert (extent.width, extent.height) == (width, height)


def test_an_empty_or_non_finite_scene_has_a_frame():
    assert view_extent(None, view_matrix(0.0), 1.0).side == 3
    points = np.array([[np.nan, 0, 0], [1e38, 1e38, 1e38], [-1e38, 0, 0]], np.float32)
    assert view_extent(world_bounds([points]), view_matrix(0.0), 1.0).side >= 2**32


@pytest.mark.parametrize("extra", [[], ["--upt", "2"], ["--scale", "2"]])
def test_an_oversized_object_is_refused_with_advice_that_works(tmp_path, extra):
    # 150 units across, in no particular unit: at the real scale a huge sprite.
    vertices, faces = boxes(((-75, 0, -40), (75, 30, 40)))
    write_obj(tmp_path / "spider.obj", vertices, faces)
    write_obj(tmp_path / "small.obj", *boxes(((0, 0, 0), (1, 1, 1))))
    r = run("spider.obj", "small.obj", "--views", "2", "--max-size", "256", "--jobs", "1", *extra, cwd=tmp_path)
    assert r.returncode == 2
    [line] = r.stderr.splitlines()
    match = re.fullmatch(
        r"k4-render: error: spider.obj: a view would be (\d+) x (\d+) px \(limit 256\); "
        r"try --scale ([\d.e-]+), --upt ([\d.e+]+), --height-tiles up to ([\d.e-]+), "
        r"--width-tiles up to ([\d.e-]+) or --fit",
        line,
    )
    assert match, line
    assert max(int(match[1]), int(match[2])) > 256
    assert (tmp_path / "sprites" / "small.json").is_file()  # the other object was rendered
    for advice in (
        ["--scale", match[3]],
        ["--upt", match[4]],
        ["--height-tiles", match[5]],
        ["--width-tiles", match[6]],
        ["--fit"],
    ):
        args = [] if advice[0] in extra else extra  # the advised value replaces the one given
        ok = run("spider.obj", "--views", "2", "--max-size", "256", "--out", "ok", *args, *advice, cwd=tmp_path)
        assert ok.returncode == 0, (advice, ok.stderr)
        frames = json.loads((tmp_path / "ok" / "spider.json").read_text())["frames"].values()
        assert all(0 < f["frame"]["w"] <= 256 and 0 < f["frame"]["h"] <= 256 for f in frames)
        assert max(f["frame"]["w"] for f in frames) > 64  # fits, and is not needlessly small


def test_a_model_too_small_to_see_is_said_with_advice_that_works(tmp_path):
    # A 1.8 m figure modelled in metres but read as centimetres: 0.018 units tall.
    vertices, faces = boxes(((-0.002, 0, -0.002), (0.002, 0.018, 0.002)))
    write_obj(tmp_path / "figure.obj", vertices, faces)
    r = run("figure.obj", "--views", "2", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    [line] = r.stderr.splitlines()
    match = re.fullmatch(
        r"k4-render: warning: figure.obj: every view is at most \d+ x \d+ px, so small the model may be in other "
        r"units \(centimetres\?\); try --scale ([\d.e+]+), --upt ([\d.e-]+), --height-tiles 1 or --fit",
        line,
    )
    assert match, line
    for advice in (["--scale", match[1]], ["--upt", match[2]], ["--height-tiles", "1"], ["--fit"]):
        ok = run("figure.obj", "--views", "2", "--out", "ok", *advice, cwd=tmp_path)
        assert ok.returncode == 0 and ok.stderr == "", (advice, ok.stderr)
        frames = json.loads((tmp_path / "ok" / "figure.json").read_text())["frames"].values()
        assert max(f["frame"]["h"] for f in frames) > 16
    # A small object that is meant to be small (asked for by its size) is not warned about.
    fine = run("figure.obj", "--views", "2", "--height-tiles", "0.05", "--out", "small", cwd=tmp_path)
    assert fine.returncode == 0 and fine.stderr == ""


@pytest.mark.parametrize(
    ("given", "advice", "following_it"),
    [
        (["--scale", "1e38"], "try --fit", ["--scale", "1e38", "--fit"]),
        (["--upt", "1e-38"], "try an --upt nearer 1 (it is 1e-38)", ["--upt", "1"]),
        (["--upt", "1e-38", "--fit"], "try an --upt nearer 1 (it is 1e-38)", ["--fit"]),
    ],
)
def test_a_size_past_single_precision_gets_advice_that_works(tmp_path, given, advice, following_it):
    # The frame's size is no number; advice worked out from it suggested
    # --scale 9e+31, which was refused in turn.
    write_obj(tmp_path / "box.obj", *boxes(((0, 0, 0), (1, 1, 1))))
    r = run("box.obj", "--views", "1", *given, cwd=tmp_path)
    assert r.returncode == 2
    [line] = r.stderr.splitlines()
    assert (
        line
        == f"k4-render: error: box.obj: a view would be larger than single precision can place (past 3.4e+38); {advice}"
    )
    ok = run("box.obj", "--views", "1", "--out", "ok", *following_it, cwd=tmp_path)
    assert ok.returncode == 0, ok.stderr
    assert json.loads((tmp_path / "ok" / "box.json").read_text())["frames"]
