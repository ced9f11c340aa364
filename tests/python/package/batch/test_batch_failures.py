"""One object's failure is that object's alone; nothing hangs; no ports."""

import json
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import psutil
import pytest
from PIL import Image

from k4_renderer.batch.local_pool import ProcessBatch
from k4_renderer.batch.replies import accept_part, accept_result
from k4_renderer.batch.split import PartResult
from k4_renderer.core.errors import InputError, ObjectBug, WorkerDied
from k4_renderer.core.failures import guarded
from k4_renderer.core.limits import RenderLimits
from k4_renderer.inputs.task import ModelSpec, ObjectTask
from k4_renderer.inputs.views import ViewSet
from k4_renderer.scene.result import ClipFrames, ObjectResult, SpriteId, SpriteResult
from model_files import boxes, write_obj
from pool_work import square_or_die

CLI = [sys.executable, "-m", "k4_renderer.cli"]


def run(*args, cwd, timeout=300):
    return subprocess.run([*CLI, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=timeout)


def tower(path, height=1.2):
    vertices, faces = boxes(((-0.5, 0, -0.5), (0.5, 0.3, 0.5)), ((0.1, 0.3, -0.4), (0.4, height, -0.1)))
    return write_obj(path, vertices, faces)


def errors(stderr):
    return [line for line in stderr.splitlines() if line.startswith("k4-render: error: ")]


@pytest.mark.parametrize("jobs", ["1", "2"])
def test_bad_inputs_in_a_batch_cost_only_themselves(tmp_path, jobs):
    tower(tmp_path / "good.obj")
    tower(tmp_path / "also.obj", 2.0)
    (tmp_path / "empty.stl").write_bytes(b"")
    (tmp_path / "notes.txt").write_text("hello")
    folder = tmp_path / "assets"
    folder.mkdir()
    tower(folder / "inside.obj")
    for name in ("a.blend", "b.md2", "c.md2", "README"):
        (folder / name).write_bytes(b"x")
    r = run(
        "good.obj",
        "nonexist.obj",
        "empty.stl",
        "notes.txt",
        "assets",
        "also.obj",
        "--views",
        "1",
        "--jobs",
        jobs,
        cwd=tmp_path,
    )
    assert r.returncode == 2, r.stderr
    assert "Traceback" not in r.stderr
    lines = errors(r.stderr)
    assert len(lines) == 3
    for name, line in zip(("nonexist.obj", "notes.txt", "empty.stl"), sorted(lines, key=lambda l: "empty" in l)):
        assert name in line
    [note] = [line for line in r.stderr.splitlines() if "skipped" in line]
    assert note == "k4-render: warning: skipped 4 files of unsupported types in assets: (no suffix), .blend, .md2"
    assert sorted(p.name for p in (tmp_path / "sprites").glob("*.json")) == ["also.json", "good.json", "inside.json"]


def test_guarded_keeps_user_errors_and_carries_bugs_as_text():
    source = Path("m.obj")

    def exhausted():
        raise MemoryError  # as numpy or Pillow raise it; a real huge allocation aborts under the sanitizers

    with pytest.raises(InputError, match="m.obj: ran out of memory"):
        guarded(source, exhausted)
    with pytest.raises(InputError, match="m.obj: broken"):
        guarded(source, lambda: (_ for _ in ()).throw(InputError(source, "broken")))
    with pytest.raises(ObjectBug) as bug:
        guarded(source, lambda: {}["missing"])
    assert bug.value.summary == "KeyError: 'missing'"
    assert "Traceback" in bug.value.details and "test_batch_failures.py" in bug.value.details
    # It must travel back from a worker process.
    import pickle

    again = pickle.loads(pickle.dumps(bug.value))
    assert again.summary == bug.value.summary and again.details == bug.value.details


def test_a_dying_worker_costs_only_its_own_item():
    items = [1, 2, "die", 3, 4, 5]
    batch = ProcessBatch(square_or_die, items, 2)
    outcome = {}
    for done in batch:
        assert done.item not in outcome  # each item reported once
        try:
            outcome[done.item] = done.future.result()
        except WorkerDied as e:
            outcome[done.item] = str(e)
    assert {k: v for k, v in outcome.items() if k != "die"} == {1: 1, 2: 4, 3: 9, 4: 16, 5: 25}
    assert "died" in outcome["die"]


def _task(views=(0.0, 90.0), silhouette=False):
    return ObjectTask(
        name="tower",
        source=Path("models/tower.obj"),
        models=(ModelSpec(Path("models/tower.obj")),),
        views=ViewSet(views, 0.0, silhouette),
    )


def _sprite(name, w=3, h=2):
    return SpriteResult(SpriteId(name), w, h, -1, -2, np.ones((h, w), np.uint8), 0.1)


def _reply(sprites, name="tower", complete=True):
    return ObjectResult(name, Path("/etc/passwd"), sprites, ["fine"], 0.1, 0.2, 1.0, complete, "avx2")


@pytest.mark.parametrize(
    "reply, reason",
    [
        ("not a result", "got str"),
        (_reply([_sprite("view_000")]), "1 sprites for 2 views"),
        (_reply([_sprite("view_000"), _sprite("../../x")]), "expected sprite 'view_090'"),
        (_reply([_sprite("view_000"), _sprite("view_090"), _sprite("silhouette")]), "wrong number"),
        (
            _reply([_sprite("view_000"), SpriteResult(SpriteId("view_090"), 3, 2, 0, 0, np.ones((3, 2), np.uint8), 0)]),
            "does not hold 3 x 2",
        ),
        (
            _reply(
                [_sprite("view_000"), SpriteResult(SpriteId("view_090"), 2, 2, 0, 0, np.ones((2, 2), np.float32), 0)]
            ),
            "does not hold 2 x 2",
        ),
        (
            _reply([_sprite("view_000"), SpriteResult(SpriteId("view_090"), 0, 0, 0, 0, np.ones((0, 0), np.uint8), 0)]),
            "impossible size",
        ),
        (
            _reply(
                [_sprite("view_000"), SpriteResult(SpriteId("view_090"), 1, 1, 2**40, 0, np.ones((1, 1), np.uint8), 0)]
            ),
            "impossible size or offset",
        ),
        (
            ObjectResult("tower", Path("x"), [_sprite("view_000"), _sprite("view_090")], [], 0, 0, 1.0, True, "mmx"),
            "no instruction-set class",
        ),
    ],
)
def test_a_reply_that_is_not_a_render_of_the_task_is_refused(reply, reason):
    with pytest.raises(InputError) as e:
        accept_result(reply, _task())
    assert str(e.value).startswith("models/tower.obj: the worker's reply is not a render of this object")
    assert reason in str(e.value)


def test_names_and_source_come_from_the_task_not_the_reply():
    reply = _reply([_sprite("view_000"), _sprite("view_090")], name="../../x")
    reply.warnings = ["colour \x1b[31mred\x1b[0m\nsecond line"]
    result = accept_result(reply, _task())
    assert result.name == "tower" and result.source == Path("models/tower.obj")
    assert [s.name for s in result.sprites] == ["view_000", "view_090"]
    assert result.warnings == ["colour  [31mred [0m second line"]
    # A cancelled render may hold fewer sprites, in order.
    assert accept_result(_reply([_sprite("view_000")], complete=False), _task()).complete is False


_SHARE = [ClipFrames("walk", 1.0, [0.0, 0.5], [500, 500], first=2)]
_BOX = (np.zeros(3, np.float32), np.ones(3, np.float32))


def _share_reply():
    sprites = [
        SpriteResult(SpriteId(v, "walk", f), 3, 2, -1, -2, np.ones((2, 3), np.uint8), 0.1)
        for f in (2, 3)
        for v in ("view_000", "view_090")
    ]
    return ObjectResult("tower", Path("x"), sprites, [], 0.1, 0.2, 1.0, True, "avx2")


@pytest.mark.parametrize(
    "reply, reason",
    [
        (_share_reply(), "got ObjectResult"),
        (PartResult(None, None), "no sprites and no box"),
        (PartResult(None, (np.zeros(3, np.float32), np.full(3, np.inf, np.float32))), "impossible box"),
        (PartResult(None, (np.ones(3, np.float32), np.zeros(3, np.float32))), "impossible box"),
        (PartResult(None, (np.zeros(3), np.ones(3))), "impossible box"),
        (PartResult(None, (np.zeros(2, np.float32), np.ones(2, np.float32))), "impossible box"),
        (PartResult(_share_reply(), [np.zeros(3, np.float32), np.ones(3, np.float32)]), "impossible box"),
        (PartResult(_reply([_sprite("view_000"), _sprite("view_090")]), _BOX), "2 sprites for 4 views"),
    ],
)
def test_a_part_reply_that_is_not_a_render_of_its_share_is_refused(reply, reason):
    with pytest.raises(InputError) as e:
        accept_part(reply, _task(), _SHARE)
    assert str(e.value).startswith("models/tower.obj: the worker's reply is not a render of this object")
    assert reason in str(e.value)


def test_a_part_reply_gives_its_share_and_box():
    part = accept_part(PartResult(_share_reply(), _BOX), _task(), _SHARE)
    assert [s.name for s in part.result.sprites][:2] == ["walk_view_000_002", "walk_view_090_002"]
    assert [c.tolist() for c in part.bounds] == [[0, 0, 0], [1, 1, 1]]
    # A part whose frames are too large sends only their box.
    assert accept_part(PartResult(None, _BOX), _task(), _SHARE).result is None


def _descendants(pid):
    try:
        parent = psutil.Process(pid)
        return [parent] + parent.children(recursive=True)
    except psutil.NoSuchProcess:
        return []


@pytest.mark.slow
def test_a_local_batch_listens_on_no_port(tmp_path):
    for k in range(4):
        tower(tmp_path / f"t{k}.obj", 1.0 + k / 4)
    proc = subprocess.Popen(
        [*CLI, ".", "--views", "16", "--jobs", "2"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    seen_workers = 0
    listening = []
    while proc.poll() is None:
        procs = _descendants(proc.pid)
        seen_workers = max(seen_workers, len(procs) - 1)
        for p in procs:
            try:
                listening += [c for c in p.net_connections(kind="all") if c.status == psutil.CONN_LISTEN]
            except (psutil.NoSuchProcess, psutil.ZombieProcess):
                pass
        time.sleep(0.05)
    out, err = proc.communicate()
    assert proc.returncode == 0, err
    assert seen_workers >= 2  # the batch really ran in worker processes
    assert listening == []


def _polygon_obj(path, corners, count=1):
    # Star-shaped (concave) polygons: slow to cut into triangles (quadratic in their corners).
    t = np.linspace(0, 2 * np.pi, corners, endpoint=False)
    r = np.where(np.arange(corners) % 2 == 0, 1.0, 0.6)
    lines = [f"v {x:.6f} 0 {z:.6f}" for x, z in zip(r * np.cos(t), r * np.sin(t))]
    lines += ["f " + " ".join(str(k + 1) for k in range(corners))] * count
    path.write_text("\n".join(lines) + "\n")


@pytest.mark.slow
@pytest.mark.bounds
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_ctrl_c_stops_a_long_model_load_at_once(tmp_path, jobs):
    _polygon_obj(tmp_path / "star.obj", 4096, 1000)  # about 30 s to load
    tower(tmp_path / "small.obj")
    proc = subprocess.Popen(
        [*CLI, "star.obj", "small.obj", "--views", "1", "--jobs", jobs],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    time.sleep(3)  # well inside the load
    if proc.poll() is not None:
        pytest.fail(f"the load finished before it could be interrupted: {proc.communicate()}")
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, err
    assert time.monotonic() - sent < 5, "Ctrl-C waited for the load to finish"
    assert "interrupted" in err


def _all_decode(out: Path):
    for p in out.rglob("*"):
        if p.is_file() and not p.name.startswith(".k4-render-"):
            if p.suffix == ".json":
                json.loads(p.read_text())
            elif p.suffix == ".html":
                assert p.read_text().rstrip().endswith("</html>")
            else:
                with Image.open(p) as image:
                    image.load()


@pytest.mark.slow
def test_runs_killed_at_random_moments_leave_only_whole_files(tmp_path):
    for k in range(4):
        tower(tmp_path / f"t{k}.obj", 1.0 + k / 3)
    args = [*CLI, ".", "--views", "12", "--silhouette", "--out", "out"]
    rng = random.Random(15)
    for attempt in range(6):
        proc = subprocess.Popen(
            args + ["--jobs", "1" if attempt % 2 else "2"],
            cwd=tmp_path,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        time.sleep(rng.uniform(0.3, 4.0))
        for p in reversed(_descendants(proc.pid)):
            try:
                p.kill()
            except psutil.NoSuchProcess:
                pass  # it ended between being listed and being killed
        proc.wait(timeout=60)
        _all_decode(tmp_path / "out")
    final = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert final.returncode == 0, final.stderr
    _all_decode(tmp_path / "out")
    assert not list((tmp_path / "out").rglob(".k4-render-*"))
    assert len(list((tmp_path / "out").glob("*.json"))) == 4


@pytest.mark.slow
def test_rows_reported_by_worker_processes_move_the_progress(tmp_path):
    import io
    from functools import partial

    from tqdm import tqdm

    from k4_renderer.batch.progress import Progress, RowReports
    from k4_renderer.batch.work import render_task, report_rows_to
    from k4_renderer.inputs.description import Overrides, task_from_model

    # Views large enough to take many of the module's 50 ms slices each.
    tasks = [task_from_model(tower(tmp_path / f"t{k}.obj", 1.0 + k), Overrides(views=2, upt=0.25)) for k in range(2)]
    bar = tqdm(total=4 * Progress.STEPS, file=io.StringIO(), mininterval=0)
    seen = []
    progress = Progress(bar)
    original = progress.rows
    progress.rows = lambda *report: (seen.append(report), original(*report))  # type: ignore[method-assign]
    with RowReports(progress.report) as reports:
        batch = ProcessBatch(
            partial(render_task, limits=RenderLimits(None, 1)), tasks, 2, report_rows_to, (reports.queue,)
        )
        for done in batch:
            assert done.future.result().complete
            progress.finished(done.item, done.item.views.sprite_names())
    assert bar.n == 4 * Progress.STEPS  # every sprite counted once, exactly
    # Parts of sprites came from the workers while they rendered.
    assert {(name, sprite) for name, sprite, _, _ in seen} == {
        (t.name, s) for t in tasks for s in ("view_000", "view_180")
    }
    assert any(0 < done < total for _, _, done, total in seen)


@pytest.mark.slow
def test_each_object_gets_its_line_as_it_lands(tmp_path):
    for k in range(3):
        tower(tmp_path / f"t{k}.obj", 1.0 + k / 3)
    # Worker processes say when an object starts too (they never did).
    r = run(".", "--views", "1", "--jobs", "2", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    for k in range(3):
        started = lines.index(f"t{k}: rendering 1 sprite")
        assert started < next(i for i, line in enumerate(lines) if line.startswith(f"t{k}: 1 sprites, load "))
    r = run(".", "--views", "1", "--jobs", "1", "--out", "alone", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    # Off a terminal each object says when it starts, then when it lands
    # (one after another: the default --jobs follows the core count).
    assert lines[:6:2] == ["t0: rendering 1 sprite", "t1: rendering 1 sprite", "t2: rendering 1 sprite"]
    assert [line.split(":")[0] for line in lines[1:6:2]] == ["t0", "t1", "t2"]
    assert all(" sprites, load " in line for line in lines[1:6:2])
    assert len(lines) == 7 and lines[6].startswith("3 object(s), 3 sprite(s)")
