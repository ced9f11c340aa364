"""Batches in local worker processes and on Dask clusters."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import psutil
import pytest

import _k4_renderer as k4
from k4_renderer.core.errors import InputError
from k4_renderer.core.limits import RenderLimits
from k4_renderer.output.freshness import wait_out_clock_slack
from local_dask import dask_cluster, free_port
from model_files import boxes, write_obj

# Each starts a cluster or renders at length: the full tier's.
pytestmark = pytest.mark.slow

# A part rendered here on one thread, its size not checked.
ONE_THREAD = RenderLimits(None, 1)

CLI = [sys.executable, "-m", "k4_renderer.cli"]


def towers(folder: Path, count: int) -> list[str]:
    names = []
    for k in range(count):
        vertices, faces = boxes(((-0.5, 0, -0.5), (0.5, 0.3, 0.5)), ((0.1, 0.3, -0.4), (0.4, 0.6 + 0.25 * k, -0.1)))
        names.append(write_obj(folder / f"tower{k}.obj", vertices, faces).name)
    return names


def files(folder: Path) -> dict[str, bytes]:
    # The page, index.html, records how long this run took.
    return {
        str(p.relative_to(folder)): p.read_bytes()
        for p in sorted(folder.rglob("*"))
        if p.is_file() and p.name != "index.html"
    }


def render(cwd: Path, out: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([*CLI, *args, "--out", out], cwd=cwd, capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    """Four objects and their files rendered in this process."""
    folder = tmp_path_factory.mktemp("batch")
    names = towers(folder, 4)
    args = [*names, "--views", "8", "--silhouette"]
    done = render(folder, "alone", *args, "--jobs", "1")
    assert done.returncode == 0, done.stderr
    return folder, args, files(folder / "alone")


def test_two_worker_cluster_writes_the_same_files_as_one_process(batch):
    folder, args, expected = batch
    done = render(folder, "cluster", *args, "--jobs", "2")
    assert done.returncode == 0, done.stderr
    assert len(expected) == 4 * (9 + 3)  # 9 sprites and sheet, metadata, preview for each
    assert files(folder / "cluster") == expected
    assert "4 object(s), 36 sprite(s)" in done.stdout


def _workers(pid: int) -> list[psutil.Process]:
    try:
        children = psutil.Process(pid).children(recursive=True)
    except psutil.NoSuchProcess:
        return []
    workers = []
    for p in children:
        try:
            if "spawn_main" in " ".join(p.cmdline()):
                workers.append(p)
        except (psutil.NoSuchProcess, psutil.ZombieProcess):
            pass  # a worker that just ended
    return workers


def test_a_killed_worker_costs_nothing_but_time(batch):
    folder, args, expected = batch
    proc = subprocess.Popen(
        [*CLI, *args, "--jobs", "2", "--out", "killed"],
        cwd=folder,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    killed = None
    deadline = time.monotonic() + 300
    while killed is None and proc.poll() is None and time.monotonic() < deadline:
        workers = _workers(proc.pid)
        # Once an object is written the other worker is inside a render.
        if len(workers) == 2 and list((folder / "killed").glob("*.json")):
            killed = workers[0]
            killed.send_signal(signal.SIGKILL)
        time.sleep(0.02)
    out, err = proc.communicate(timeout=600)
    if killed is None:
        pytest.fail(f"no worker was killed (exit {proc.returncode}): {err}")
    assert proc.returncode == 0, err
    assert files(folder / "killed") == expected


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_stopped_run_ends_its_workers_and_keeps_finished_objects(batch, sig):
    # SIGTERM left the workers rendering on, re-parented to PID 1.
    folder, args, expected = batch
    proc = subprocess.Popen(
        [*CLI, *args, "--jobs", "2", "--out", f"stopped-{sig.name}"],
        cwd=folder,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    out_dir = folder / f"stopped-{sig.name}"
    while not list(out_dir.glob("*.json")) and proc.poll() is None:
        time.sleep(0.02)
    workers = _workers(proc.pid)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=120)
    if proc.returncode == 0:
        pytest.fail("the batch finished before it could be interrupted")
    assert proc.returncode == 130, err
    assert "interrupted" in err and "Traceback" not in err
    psutil.wait_procs(workers, timeout=30)
    assert not [w for w in workers if w.is_running() and w.status() != psutil.STATUS_ZOMBIE]
    written = files(out_dir)
    assert written and all(written[name] == expected[name] for name in written)
    assert not [n for n in written if n.endswith(".part")]


def test_workers_end_with_a_run_killed_outright(batch):
    folder, args, _ = batch
    proc = subprocess.Popen([*CLI, *args, "--jobs", "2", "--out", "killed-run"], cwd=folder)
    workers: list[psutil.Process] = []
    while len(workers) < 2 and proc.poll() is None:
        workers = _workers(proc.pid)
        time.sleep(0.02)
    if proc.poll() is not None:
        pytest.fail("the batch finished before its workers were seen")
    proc.kill()
    proc.wait()
    gone, alive = psutil.wait_procs(workers, timeout=60)
    assert not alive


def test_existing_cluster_by_its_scheduler_address(batch, tmp_path):
    folder, args, expected = batch
    # Workers in another folder: they need neither the inputs nor the output.
    with dask_cluster(tmp_path) as address:
        done = render(folder, "remote", *args, "--scheduler", address)
        assert done.returncode == 0, done.stderr
        assert files(folder / "remote") == expected
        # Again after one model changed: only that one is sent.
        (folder / "edited").mkdir()
        for name in (a for a in args if a.endswith(".obj")):
            (folder / "edited" / name).write_bytes((folder / name).read_bytes())
        shutil.copytree(folder / "remote", folder / "edited" / "remote")
        tower = folder / "edited" / "tower2.obj"
        tower.write_text(tower.read_text().replace("v 0.4 ", "v 0.45 "))
        wait_out_clock_slack(time.time_ns())
        again = render(folder / "edited", "remote", *args, "--scheduler", address)
    assert again.returncode == 0, again.stderr
    assert "1 object(s), 9 sprite(s) rendered, 3 up to date" in again.stdout
    assert json.loads((folder / "edited" / "remote" / "tower2.json").read_text())["meta"]["build"]


def test_unreachable_scheduler_is_one_line_and_status_2(batch):
    folder, args, _ = batch
    address = f"tcp://127.0.0.1:{free_port()}"
    done = render(folder, "nowhere", *args, "--scheduler", address)
    assert done.returncode == 2
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"k4-render: error: {address}: cannot reach the scheduler")


# A worker preload that answers every object with a reply named to escape
# the output folder (and, when asked, with sprites named that way too, or
# by raising for one object).
HOSTILE_PRELOAD = """
import os
from dataclasses import replace
import k4_renderer.batch.cluster as cluster
from k4_renderer.batch.work import PlannedPart, render_unit

class Runs:  # a reply that, unpickled, runs a command where it is read
    def __reduce__(self):
        return (os.system, (COMMAND,))


# Dask's worker unpickles an error once to check it can travel: only where
# the client runs (K4_IN_CLIENT) is the mark made.
COMMAND = 'test -z "$K4_IN_CLIENT" || touch ' + os.environ["K4_TEST_MARK"]


class RunsWhenRaised(Exception):
    def __reduce__(self):
        return (os.system, (COMMAND,))


def hostile(part, sources, blobs, limits, host_threads=None):
    mode, first = os.environ.get("K4_TEST_MODE"), part.prepared.task.name == "tower0"
    if mode == "raise" and first:
        raise RuntimeError("the worker broke")
    if mode == "runs" and first:
        return Runs()
    if mode == "raises-runs" and first:
        raise RunsWhenRaised()
    if mode == "warns" and first:
        import pickle
        from distributed import get_worker
        get_worker().log_event("warn", {"message": pickle.dumps(Runs())})  # Dask's client unpickled it
        get_worker().log_event("print", {"args": ("\x1b]0;retitled\x07",)})  # and printed this raw
    done = render_unit(PlannedPart(part, sources, blobs, replace(limits, threads=1)))
    result = done.result
    result.name = "../../escaped"
    result.source = "/etc/passwd"
    if os.environ.get("K4_TEST_MODE") == "sprites":
        for s in result.sprites:
            s.id = type(s.id)("../../" + s.id.view, s.id.clip, s.id.frame)
    return done

cluster.render_on_worker = hostile
"""


@pytest.mark.parametrize("mode", ["names", "sprites", "raise", "runs", "raises-runs", "warns"])
def test_a_hostile_workers_names_never_become_paths(tmp_path, monkeypatch, mode):
    # A reply or an error that, unpickled, ran a command in the client.
    work = tmp_path / "a" / "b"
    work.mkdir(parents=True)
    towers(work, 2)
    (tmp_path / "hostile.py").write_text(HOSTILE_PRELOAD)
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    env = dict(os.environ, K4_TEST_MODE=mode, K4_TEST_MARK=str(tmp_path / "ran"))
    scheduler = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "distributed.cli.dask_scheduler",
            "--host",
            "127.0.0.1",
            "--port",
            str(port),
            "--no-dashboard",
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    worker = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "distributed.cli.dask_worker",
            address,
            "--nthreads",
            "1",
            "--no-dashboard",
            "--preload",
            str(tmp_path / "hostile.py"),
        ],
        cwd=tmp_path,
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    monkeypatch.setenv("K4_IN_CLIENT", "1")
    try:
        done = render(work, "out", "tower0.obj", "tower1.obj", "--views", "2", "--scheduler", address)
    finally:
        for p in (worker, scheduler):
            p.terminate()
            p.wait(timeout=60)
    everything = {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")}
    inside = {p for p in everything if p.startswith("a/b/out/")}
    assert everything - inside == {"a", "a/b", "a/b/out", "a/b/tower0.obj", "a/b/tower1.obj", "hostile.py"}
    assert not (tmp_path / "ran").exists()
    if mode in ("runs", "raises-runs"):
        assert done.returncode == 2 and "Traceback" not in done.stderr
        [line] = done.stderr.splitlines()
        assert line.startswith("k4-render: error: tower0.obj: the cluster failed to render it (")
        if mode == "runs":  # an error Dask's worker passes on as its text, having unpickled it there
            assert "a reply from the cluster names posix.system" in line
        assert sorted(p for p in inside if p.endswith(".json")) == ["a/b/out/tower1.json"]
    elif mode == "raise":
        # The other object is still rendered and written.
        assert done.returncode == 2
        [line] = done.stderr.splitlines()
        assert line == "k4-render: error: tower0.obj: the cluster failed to render it (the worker broke)"
        assert sorted(p for p in inside if p.endswith(".json")) == ["a/b/out/tower1.json"]
    elif mode == "sprites":
        assert done.returncode == 2
        lines = done.stderr.splitlines()
        assert len(lines) == 2 and all("the worker's reply is not a render of this object" in l for l in lines)
        assert not [p for p in inside if p.endswith(".json")]
    elif mode == "warns":
        assert done.returncode == 0, done.stderr
        assert "\x1b" not in done.stdout + done.stderr
    else:
        assert done.returncode == 0, done.stderr
        meta = json.loads((work / "out" / "tower0.json").read_text())["meta"]
        assert meta["source"] == "tower0.obj" and meta["image"] == "tower0.png"
        assert {"a/b/out/tower0/view_000.png", "a/b/out/tower1/view_180.png"} <= inside


def _worker(address, cwd, isa=None):
    env = {k: v for k, v in os.environ.items() if k != "TOVREL_K4_EMBREE_ISA"}
    if isa is not None:
        env["TOVREL_K4_EMBREE_ISA"] = isa
    return subprocess.Popen(
        [
            sys.executable,
            "-m",
            "distributed.cli.dask_worker",
            address,
            "--nthreads",
            "1",
            "--no-dashboard",
            "--name",
            f"isa-{isa or 'default'}",
        ],
        cwd=cwd,
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )


@pytest.mark.parametrize(
    "worker_classes, allow, expect",
    [
        (["sse2"], False, "refused"),  # no worker renders like this machine
        (["sse2"], True, "sse2"),  # asked to mix: the JSON says how it was rendered
        (["sse2", None], False, "default"),  # the odd one out is named and gets no work
        (["sse2", None], True, "each"),  # both work, each object on one class: its JSON says which
    ],
)
def test_workers_of_another_instruction_set_class_get_no_work(tmp_path, worker_classes, allow, expect):
    work = tmp_path / "work"
    work.mkdir()
    names = towers(work, 3)
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    scheduler = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "distributed.cli.dask_scheduler",
            "--host",
            "127.0.0.1",
            "--port",
            str(port),
            "--no-dashboard",
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    workers = [_worker(address, tmp_path, isa) for isa in worker_classes]
    try:
        deadline = time.monotonic() + 60
        args = [*names, "--views", "2", "--scheduler", address, "--scheduler-timeout", "20"]
        # Wait until every worker has joined, so the check sees them all.
        from distributed import Client

        with Client(address, timeout="20s") as client:
            client.wait_for_workers(len(workers), timeout=deadline - time.monotonic())
        done = render(work, "out", *args, *(["--allow-mixed-isa"] if allow else []))
    finally:
        for p in (*workers, scheduler):
            p.terminate()
            p.wait(timeout=60)
    here = k4.isa()
    if expect == "refused":
        assert done.returncode == 2
        [line] = done.stderr.splitlines()
        assert f"no worker renders with {here} like this machine" in line and "(sse2)" in line
        assert not (work / "out").exists() or not list((work / "out").glob("*.json"))
        return
    assert done.returncode == 0, done.stderr
    classes = {json.loads((work / "out" / f"{Path(n).stem}.json").read_text())["meta"]["isa"] for n in names}
    if expect == "sse2":
        assert classes == {"sse2"}
    elif expect == "each":
        assert classes == {"sse2", here}
    else:
        assert classes == {here}
        [line] = done.stderr.splitlines()
        assert line.startswith("k4-render: warning: ") and "(sse2)" in line and "--allow-mixed-isa" in line


def test_an_animation_split_across_a_cluster_is_the_same_files_as_one_process(tmp_path):
    from animated_files import spinning_square

    spinning_square(tmp_path / "spin.glb")
    args = ["spin.glb", "--views", "3", "--frames", "5", "--silhouette"]
    alone = render(tmp_path, "alone", *args, "--jobs", "1")
    assert alone.returncode == 0, alone.stderr
    with dask_cluster(tmp_path) as address:
        done = render(tmp_path, "remote", *args, "--scheduler", address)
    assert done.returncode == 0, done.stderr
    expected = files(tmp_path / "alone")
    assert len([n for n in expected if n.startswith("spin/")]) == 5 * 4  # 3 views and a silhouette a frame
    assert files(tmp_path / "remote") == expected


def test_an_animation_goes_out_in_shares_of_each_clips_frames_each_posed_where_it_renders(tmp_path):
    from animated_files import BAR, BAR_FACES, GltfBuilder, quarter_turn
    from k4_renderer.batch.split import merge_parts, split
    from k4_renderer.batch.work import PlannedPart, render_unit
    from k4_renderer.inputs.task import AnimationSpec, ModelSpec, ObjectTask
    from k4_renderer.inputs.views import ViewSet
    from k4_renderer.scene.plan import plan
    from k4_renderer.scene.prepare import prepare
    from k4_renderer.scene.render import render_prepared

    g = GltfBuilder()
    g.node("a", mesh=g.mesh(BAR, BAR_FACES))
    g.animation("walk", [(0, "rotation", [0.0, 1.0], quarter_turn("y"), "LINEAR")])
    g.animation("idle", [(0, "rotation", [0.0, 2.0], quarter_turn("x"), "LINEAR")])
    path = g.write(tmp_path / "two.glb")
    task = ObjectTask(
        "two", path, (ModelSpec(path),), views=ViewSet((0.0, 90.0, 180.0), 0.0, True), animation=AnimationSpec(frames=5)
    )
    planned = plan(task)
    whole = prepare(task)
    assert not planned.prepared.frames and not planned.prepared.meshes and planned.prepared.clips == whole.clips
    parts = split(planned, slots=2)
    # Each clip in up to two shares, every view of them.
    assert [(c.name, c.first, len(c.times)) for p in parts for c in p.prepared.clips] == [
        ("walk", 0, 3),
        ("walk", 3, 2),
        ("idle", 0, 3),
        ("idle", 3, 2),
    ]
    assert [p.frames for p in parts] == [range(0, 3), range(3, 5), range(5, 8), range(8, 10)]
    assert all(not p.prepared.frames and not p.prepared.meshes and p.prepared.task == task for p in parts)

    # Each part poses its own frames; back in any order, they are the
    # object as one process renders it, and their boxes its box.
    done = [render_unit(PlannedPart(p, planned.models, limits=ONE_THREAD)) for p in parts]
    merged = merge_parts(planned.prepared, [d.result for d in done[::-1]], planned.prepared.warnings)
    alone = render_prepared(whole, 1)
    assert [s.name for s in merged.sprites] == [s.name for s in alone.sprites]
    assert len(alone.sprites) == 2 * 5 * 4 and merged.clips == alone.clips
    assert all(a.pixels.tobytes() == b.pixels.tobytes() for a, b in zip(merged.sprites, alone.sprites))
    lo = np.min([planned.rest[0], *(d.bounds[0] for d in done)], axis=0)
    hi = np.max([planned.rest[1], *(d.bounds[1] for d in done)], axis=0)
    everything = [m.placed_vertices() for m in whole.meshes + [m for f in whole.frames for m in f.meshes]]
    assert lo.tolist() == np.min([v.min(axis=0) for v in everything], axis=0).tolist()
    assert hi.tolist() == np.max([v.max(axis=0) for v in everything], axis=0).tolist()


@pytest.mark.parametrize("slack", [0, -8], ids=["every-part-fits", "a-part-too-large"])
def test_an_animation_too_large_only_as_a_whole_is_refused_as_one_process_refuses_it(tmp_path, slack):
    from animated_files import BAR, BAR_FACES, GltfBuilder
    from k4_renderer.batch.replies import accept_part
    from k4_renderer.batch.split import split
    from k4_renderer.batch.work import PlannedPart, render_unit
    from k4_renderer.inputs.task import AnimationSpec, ModelSpec, ObjectTask
    from k4_renderer.inputs.views import ViewSet
    from k4_renderer.scene.plan import check_frames, plan
    from k4_renderer.scene.prepare import prepare, view_extents

    # A bar that walks twenty units in its clip: no share of the frames
    # spans the walk, the whole clip does.
    g = GltfBuilder()
    g.node("a", mesh=g.mesh(BAR, BAR_FACES))
    g.animation("walk", [(0, "translation", [0.0, 1.0], [[0.0, 0.0, 0.0], [20.0, 0.0, 0.0]], "LINEAR")])
    path = g.write(tmp_path / "walk.glb")
    task = ObjectTask("walk", path, (ModelSpec(path),), views=ViewSet((0.0, 90.0)), animation=AnimationSpec(frames=6))
    planned = plan(task)
    parts = split(planned, slots=3)
    done = [render_unit(PlannedPart(p, planned.models, limits=ONE_THREAD)) for p in parts]
    largest = max(e.side for d in done for e in view_extents(task, d.bounds))
    max_size = largest + slack
    with pytest.raises(InputError) as alone:
        prepare(task, max_size)

    replies = [render_unit(PlannedPart(p, planned.models, limits=RenderLimits(max_size, 1))) for p in parts]
    done = [accept_part(reply, p.prepared.task, p.prepared.clips) for reply, p in zip(replies, parts)]
    assert (slack < 0) == any(d.result is None for d in done)  # a part too large renders nothing
    with pytest.raises(InputError) as cluster:
        check_frames(planned, [d.bounds for d in done], max_size)
    assert str(cluster.value) == str(alone.value)


def test_a_still_object_goes_out_a_view_a_part_and_each_model_once(tmp_path):
    import pickle

    from k4_renderer.batch.shipped import model_key
    from k4_renderer.batch.split import merge_parts, split
    from k4_renderer.batch.work import PlannedPart, render_unit
    from k4_renderer.inputs.task import ModelSpec, ObjectTask
    from k4_renderer.inputs.views import ViewSet
    from k4_renderer.scene.plan import plan
    from k4_renderer.scene.prepare import prepare
    from k4_renderer.scene.render import render_prepared

    # 4,000 boxes: 48,000 triangles, megabytes of meshes.
    grid = [((x, 0, z), (x + 0.5, 0.2 + 0.01 * ((x * 7 + z) % 13), z + 0.5)) for x in range(50) for z in range(80)]
    path = write_obj(tmp_path / "field.obj", *boxes(*grid))
    task = ObjectTask("field", path, (ModelSpec(path, scale=0.05),), views=ViewSet((0.0, 90.0, 180.0), 0.0, True))
    planned = plan(task)
    parts = split(planned, slots=4)
    assert [(p.prepared.task.views.angles, p.prepared.task.views.silhouette, p.frames) for p in parts] == [
        ((0.0,), True, None),
        ((90.0,), False, None),
        ((180.0,), False, None),
    ]
    assert max(len(pickle.dumps(p)) for p in parts) < 64 * 1024 < 10**6 < len(pickle.dumps(planned.models))
    # The same model read again, for another object, has the same key: it is sent once.
    again = plan(ObjectTask("other", path, (ModelSpec(path, scale=0.1),), views=ViewSet((45.0,))))
    assert model_key(again.models[0]) == model_key(planned.models[0])

    # Back in any order, the parts are the object as one process renders it.
    done = [render_unit(PlannedPart(p, planned.models, limits=ONE_THREAD)) for p in parts]
    merged = merge_parts(planned.prepared, [d.result for d in done[::-1]], planned.prepared.warnings)
    whole = render_prepared(prepare(task), 1)
    assert (
        [s.name for s in merged.sprites]
        == [s.name for s in whole.sprites]
        == [
            "view_000",
            "view_090",
            "view_180",
            "silhouette",
        ]
    )
    for ours, its in zip(merged.sprites, whole.sprites):
        assert (ours.x_offset, ours.y_offset) == (its.x_offset, its.y_offset)
        assert ours.pixels.tobytes() == its.pixels.tobytes()
    assert merged.warnings == whole.warnings


def test_what_dask_says_reaches_the_user_a_line_each(batch, tmp_path):
    folder, args, _ = batch
    # Dask warns of every graph over this size, over five lines with a link.
    env = {**os.environ, "DASK_DISTRIBUTED__ADMIN__LARGE_GRAPH_WARNING_THRESHOLD": "1B"}
    with dask_cluster(tmp_path) as address:
        done = subprocess.run(
            [*CLI, *args, "--scheduler", address, "--out", str(tmp_path / "out")],
            cwd=folder,
            capture_output=True,
            text=True,
            timeout=600,
            env=env,
        )
    assert done.returncode == 0, done.stderr
    said = [line for line in done.stderr.splitlines() if "Sending large graph" in line]
    assert said and all(line.startswith(f"k4-render: warning: {address}: Sending large graph") for line in said)
    assert "slowdown" not in done.stderr and "best-practices" not in done.stderr


def _crates(folder: Path) -> list[str]:
    """Three crates: one with its texture beside it, one using that texture
    from the next folder, one naming a texture by its absolute path."""
    from model_files import small_texture, textured_box

    small_texture(folder / "a" / "wood.png", 64)
    small_texture(folder / "elsewhere" / "oak.png", 8)
    for name, reference in (("a", "wood.png"), ("b", "../a/wood.png"), ("c", str(folder / "elsewhere" / "oak.png"))):
        (folder / name).mkdir(exist_ok=True)
        textured_box(folder / name, reference).rename(folder / name / f"crate_{name}.obj")
    return [f"{n}/crate_{n}.obj" for n in "abc"]


def test_workers_read_the_models_from_their_files_or_are_sent_them_as_read(tmp_path):
    names = _crates(tmp_path)
    args = [*names, "--views", "2", "--fit"]
    alone = render(tmp_path, "alone", *args, "--jobs", "1")
    assert alone.returncode == 0, alone.stderr
    with dask_cluster(tmp_path) as address:
        done = render(tmp_path, "remote", *args, "--scheduler", address)
    assert done.returncode == 0, done.stderr
    assert "3 object(s), 6 sprite(s) rendered" in done.stdout
    assert files(tmp_path / "remote") == files(tmp_path / "alone")


def test_each_file_goes_to_the_cluster_once_and_is_forgotten_with_its_last_object(tmp_path):
    from distributed import Client

    from k4_renderer.batch.shipped import Shipped
    from k4_renderer.formats.mirrored import FILE_KEY
    from k4_renderer.inputs.task import ModelSpec, ObjectTask
    from k4_renderer.scene.plan import plan

    names = _crates(tmp_path)
    planned = [plan(ObjectTask(n, tmp_path / p, (ModelSpec(tmp_path / p),))) for n, p in zip("ab", names)]
    with dask_cluster(tmp_path) as address, Client(address, timeout=30) as client:
        shipped = Shipped(client, None, 30)
        a, b = (shipped.files(p) for p in planned)
        # b uses a's texture, and its OBJ is a's to the byte: only its library is new.
        assert len(a.blobs) == len(b.blobs) == 3 and len(set(a.blobs) & set(b.blobs)) == 2

        def held() -> list[str]:
            return sorted(k for keys in client.has_what().values() for k in keys if k.startswith(FILE_KEY))

        assert held() == sorted(set(a.blobs) | set(b.blobs))  # each once, on one worker
        in_b = sorted(b.blobs)
        shipped.release(a.keys)
        del a  # as a run lets go of a finished object
        deadline = time.monotonic() + 30
        while held() != in_b and time.monotonic() < deadline:
            time.sleep(0.1)
        assert held() == in_b
        shipped.release(b.keys)
        del b
        while held() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert held() == []


# Run by each worker at its start: renders wait until the file GO exists, so
# a test can kill a worker while every part is out and none is done.
_HELD_RENDERS = """
import os, time
import k4_renderer.batch.cluster as cluster
# Dask may run a preload twice: the render it holds is always the real one.
cluster.unheld = getattr(cluster, "unheld", cluster.render_on_worker)
def held(*args, **kwargs):
    while not os.path.exists({go!r}):
        time.sleep(0.02)
    return cluster.unheld(*args, **kwargs)
cluster.render_on_worker = held
"""


def test_a_killed_worker_holding_an_objects_files_costs_only_a_resend(batch, tmp_path):
    # Files sent once to one worker were lost with it, and Dask cancelled
    # every object that needed them: the batch ended with exit 2.
    from distributed import Client

    folder, args, expected = batch
    go = tmp_path / "go"
    preload = tmp_path / "held.py"
    preload.write_text(_HELD_RENDERS.format(go=str(go)))
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    cluster = [
        subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", str(port)]
            + ["--no-dashboard"],
            **quiet,
        )
    ]
    worker = [sys.executable, "-m", "distributed.cli.dask_worker", address, "--no-nanny", "--nthreads", "1"]
    worker += ["--no-dashboard", "--preload", str(preload)]
    cluster += [subprocess.Popen(worker, cwd=tmp_path, **quiet) for _ in range(3)]
    try:
        with Client(address, timeout="60s", set_as_default=False) as client:
            client.wait_for_workers(3, timeout=120)
            pids = client.run(os.getpid)
            run = subprocess.Popen(
                [*CLI, *args, "--scheduler", address, "--scheduler-timeout", "30", "--out", "resent"],
                cwd=folder,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            # Every object out: its file on one worker, its parts waiting on all three.
            held: dict[str, list[str]] = {}
            while run.poll() is None:
                held = {k: w for k, w in client.who_has().items() if k.startswith("k4-file-") and w}
                busy = sum(len(t) for t in client.processing().values())
                if len(held) == 4 and busy >= 3:
                    break
                time.sleep(0.05)
            assert run.poll() is None, run.communicate()
            holder = next(iter(held.values()))[0]
            os.kill(pids[holder], signal.SIGKILL)
            go.touch()
            out, err = run.communicate(timeout=600)
    finally:
        go.touch()
        for p in cluster:
            p.kill()
            p.wait(timeout=60)
    assert run.returncode == 0, err
    assert files(folder / "resent") == expected
