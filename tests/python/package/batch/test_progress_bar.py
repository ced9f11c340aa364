"""What a run shows while it works: whole sprites of a total known before an
object renders, the time left, and off a terminal a line as each object starts."""

from __future__ import annotations

import contextlib
import io
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest
from tqdm import tqdm

from animated_files import spinning_square
from k4_renderer.batch.progress import Progress, RowReports
from k4_renderer.inputs.task import ModelSpec, ObjectTask
from k4_renderer.inputs.views import ViewSet
from local_dask import dask_cluster
from model_files import boxes, write_obj


def test_an_animated_objects_frames_count_once_it_is_loaded_in_whole_sprites():
    out = io.StringIO()
    bar = tqdm(
        total=4 * Progress.STEPS,
        unit_scale=1 / Progress.STEPS,
        desc="k4-render",
        file=out,
        mininterval=0,
        bar_format="{desc}: {percentage:3.0f}%|{bar}| {n:.0f}/{total:.0f} sprites [{elapsed}<{remaining}]",
    )
    progress = Progress(bar)
    task = ObjectTask("door", Path("door.gltf"), (ModelSpec(Path("door.gltf")),), views=ViewSet((0.0, 90.0)))
    progress.planned(task, 64)  # two views counted, 64 sprites once its clips are known
    progress.rows("door", "swing_view_000_000", 1, 3)
    progress.rows("door", "swing_view_000_000", 3, 3)
    progress.rows("door", "swing_view_090_000", 2, 3)
    last = out.getvalue().split("\r")[-1]
    assert bar.total == 66 * Progress.STEPS
    # 1 2/3 sprites done: shown as a whole number, never as 1.6666666666666667.
    assert re.search(r"\| [12]/66 sprites \[", last), last
    bar.close()


def test_off_a_terminal_each_object_says_when_it_starts(tmp_path):
    spinning_square(tmp_path / "s.glb")
    r = subprocess.run(
        [sys.executable, "-m", "k4_renderer.cli", "s.glb", "--views", "2", "--frames", "3"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "s: rendering 6 sprites"
    assert lines[1].startswith("s: 6 sprites, load ")


def test_a_worker_process_counts_an_objects_frames_once_it_has_loaded_it():
    bar = tqdm(total=3 * Progress.STEPS, unit_scale=1 / Progress.STEPS, file=io.StringIO(), mininterval=0)
    tasks = [
        ObjectTask(name, Path(f"{name}.glb"), (ModelSpec(Path(f"{name}.glb")),), views=ViewSet((0.0,)))
        for name in ("door", "box", "flag")
    ]
    progress = Progress(bar, tasks)
    with RowReports(progress.report) as reports:
        # What a worker process reports first, once it has loaded its object.
        reports.queue.put(("door", None, 24, 0))
        reports.queue.put(("door", "swing_view_000_000", 1, 1))
        deadline = time.monotonic() + 30
        while bar.n < Progress.STEPS and time.monotonic() < deadline:
            time.sleep(0.01)
    assert bar.total == (24 + 1 + 1) * Progress.STEPS
    assert bar.n == Progress.STEPS
    bar.close()


@pytest.mark.parametrize("where", ["here", "processes", pytest.param("cluster", marks=pytest.mark.slow)])
def test_every_back_end_says_each_object_starts_once_before_it_lands(tmp_path, where):
    write_obj(tmp_path / "t.obj", *boxes(((-0.5, 0, -0.5), (0.5, 0.3, 0.5))))
    spinning_square(tmp_path / "s.glb")
    args = [sys.executable, "-m", "k4_renderer.cli", "t.obj", "s.glb", "--views", "2", "--frames", "3"]
    with contextlib.ExitStack() as stack:
        if where == "cluster":
            args += ["--scheduler", stack.enter_context(dask_cluster(tmp_path))]
        else:
            args += ["--jobs", "2" if where == "processes" else "1"]
        r = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    for name, sprites in (("t", 2), ("s", 6)):
        started = [i for i, line in enumerate(lines) if line.startswith(f"{name}: rendering ")]
        landed = [i for i, line in enumerate(lines) if line.startswith(f"{name}: {sprites} sprites, load ")]
        assert [lines[i] for i in started] == [f"{name}: rendering {sprites} sprites"], lines
        assert len(landed) == 1 and started[0] < landed[0], lines
