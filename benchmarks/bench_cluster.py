"""Benchmark: an animation on a Dask cluster, what it sends and how long it takes.

    python benchmarks/bench_cluster.py [--boxes 8400] [--frames 24] [--views 8] [--workers 4] [--repeat 3]

The model is a field of boxes (8,400 boxes: 100,800 triangles) on a node
that turns through one clip. It reports what the client sends for it,
pickled: each task (a part of the object: a share of the clip's frames,
every direction, posed by its worker) and the model as read, sent once,
against what was sent when the client posed the frames (each share's
posed frames) and before that (a task per direction, each with the whole
clip's frames). Then what one `k4-render --scheduler` run moved, read from
the scheduler's and each worker's own count of bytes read and written
(/proc/PID/io), against the model's size.
Then, interleaved and timed as whole commands (wall, and the client's CPU),
`k4-render --scheduler` on a cluster of WORKERS one-thread worker processes
against `k4-render --jobs 1`, with the files checked to be the same bytes.
"""

from __future__ import annotations

import argparse
import os
import pickle
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from animated_files import GltfBuilder, quarter_turn  # type: ignore[import-not-found]  # noqa: E402
from k4_renderer.batch.split import split  # noqa: E402
from k4_renderer.inputs.task import AnimationSpec, ModelSpec, ObjectTask  # noqa: E402
from k4_renderer.inputs.views import ViewSet, even_angles  # noqa: E402
from k4_renderer.scene.plan import plan  # noqa: E402
from k4_renderer.scene.prepare import prepare  # noqa: E402
from local_dask import dask_cluster  # type: ignore[import-not-found]  # noqa: E402


def field_of_boxes(path: Path, count: int) -> Path:
    """`count` boxes of varied heights on a node turning a quarter about y in 1 s."""
    side = int(np.ceil(np.sqrt(count)))
    corners = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32)
    quads = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    faces_one = np.array([t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))], np.uint32)
    positions, faces = [], []
    for k in range(count):
        x, z = k % side, k // side
        size = np.array([0.8, 0.5 + (k * 7919 % 13) / 10, 0.8], np.float32)
        positions.append(corners * size + np.array([x - side / 2, 0, z - side / 2], np.float32))
        faces.append(faces_one + 8 * k)
    g = GltfBuilder()
    g.node("field", mesh=g.mesh(np.concatenate(positions), np.concatenate(faces)))
    g.animation("turn", [(0, "rotation", [0.0, 1.0], quarter_turn("y"), "LINEAR")])
    written: Path = g.write(path)
    return written


def megabytes(n: float) -> str:
    return f"{n / 1e6:8.2f} MB"


def sizes(path: Path, frames: int, views: int, workers: int) -> int:
    """Prints what the client sends for the object; returns the model's size."""
    task = ObjectTask(
        "field",
        path,
        (ModelSpec(path),),
        fit=True,
        views=ViewSet(even_angles(views)),
        animation=AnimationSpec(frames=frames),
    )
    planned = plan(task, None)
    parts = split(planned, workers)
    tasks = [len(pickle.dumps(p, protocol=5)) for p in parts]
    model = sum(len(pickle.dumps(m, protocol=5)) for m in planned.models)
    posed = len(pickle.dumps(prepare(task).frames, protocol=5))
    sent = sum(tasks) + model * min(workers, len(parts))
    print(f"{len(tasks)} tasks, {workers} workers; the file is {megabytes(path.stat().st_size)}")
    print(
        f"each task:                  median {statistics.median(tasks) / 1e3:.1f} kB, largest {max(tasks) / 1e3:.1f} kB"
    )
    print(f"the model as read, once:    {megabytes(model)}, at most once a worker: {megabytes(sent - sum(tasks))}")
    print(f"sent for the object:        {megabytes(sent)}")
    print(f"client posing, each frame once: {megabytes(posed + sum(tasks))}  ({(posed + sum(tasks)) / sent:.1f} x)")
    print(f"a task a direction:         {megabytes(views * posed)}  ({views * posed / sent:.1f} x)")
    return model


def _io(pid: int) -> tuple[int, int]:
    """Bytes the process has read and written, sockets included."""
    fields = dict(line.split(": ") for line in Path(f"/proc/{pid}/io").read_text().splitlines())
    return int(fields["rchar"]), int(fields["wchar"])


def moved(address: str, run: Callable[[], object], model: int) -> None:
    """Prints the bytes the scheduler and each worker read and wrote during `run`."""
    from distributed import Client

    with Client(address, timeout=30) as client:  # type: ignore[no-untyped-call]
        workers: dict[str, int] = client.run(os.getpid)
        scheduler: int = client.run_on_scheduler(os.getpid)
    before = {pid: _io(pid) for pid in [scheduler, *workers.values()]}
    run()
    after = {pid: _io(pid) for pid in before}
    read, wrote = (after[scheduler][k] - before[scheduler][k] for k in (0, 1))
    print(f"through the scheduler:      read {megabytes(read)}, wrote {megabytes(wrote)}")
    for name, pid in sorted(workers.items()):
        got = after[pid][0] - before[pid][0]
        print(f"worker {name[-5:]:>5} read:         {megabytes(got)}  ({got / model:.2f} x the model)")


def timed(*args: str, cwd: Path) -> tuple[float, float]:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run([sys.executable, "-m", "k4_renderer.cli", *args], cwd=cwd, check=True, capture_output=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def files(folder: Path) -> dict[str, bytes]:
    # The page records each run's render times.
    found = sorted(p for p in folder.rglob("*") if p.is_file() and p.name != "index.html")
    return {str(p.relative_to(folder)): p.read_bytes() for p in found}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--boxes", type=int, default=8400)
    parser.add_argument("--frames", type=int, default=24)
    parser.add_argument("--views", type=int, default=8)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        path = field_of_boxes(folder / "field.glb", args.boxes)
        print(f"{args.boxes * 12} triangles, {args.frames} frames x {args.views} directions, {os.cpu_count()} cores")
        model = sizes(path, args.frames, args.views, args.workers)

        common = [path.name, "--views", str(args.views), "--frames", str(args.frames), "--fit", "--force"]
        alone: list[tuple[float, float]] = []
        remote: list[tuple[float, float]] = []
        with dask_cluster(folder, args.workers) as address:
            timed(*common, "--scheduler", address, "--out", "warm", cwd=folder)  # workers import the package
            moved(address, lambda: timed(*common, "--scheduler", address, "--out", "warm", cwd=folder), model)
            for _ in range(args.repeat):
                alone.append(timed(*common, "--jobs", "1", "--out", "alone", cwd=folder))
                remote.append(timed(*common, "--scheduler", address, "--out", "remote", cwd=folder))
        same = files(folder / "alone") == files(folder / "remote")
        for label, runs in (("--jobs 1", alone), (f"{args.workers} cluster workers", remote)):
            walls, cpus = [r[0] for r in runs], [r[1] for r in runs]
            print(
                f"{label:20} wall min {min(walls):6.2f} s median {statistics.median(walls):6.2f} s   "
                f"client CPU min {min(cpus):6.2f} s median {statistics.median(cpus):6.2f} s"
            )
        ratio = statistics.median(r[0] for r in remote) / statistics.median(r[0] for r in alone)
        print(f"cluster / --jobs 1, wall: {ratio:.2f}; files the same bytes: {same}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
