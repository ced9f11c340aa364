"""Benchmark: an animation on a Dask cluster, what it sends and how long it takes.

    python benchmarks/bench_cluster.py [--boxes 8400] [--frames 24] [--views 8] [--workers 4] [--repeat 3]

The model is a field of boxes (8,400 boxes: 100,800 triangles) on a node
that turns through one clip. It reports what the client sends for it:
each task (a part of the object: a share of the clip's frames, every
direction, read and posed by its worker), pickled, and the model's files,
each at most once a worker; against sending the model as read, as the
client posed frames (each share's posed frames) and as a task per
direction with the whole clip's frames. Then what one `k4-render
--scheduler` run moved, from a count of the bytes the scheduler's and
each worker's connections read, against the files' size.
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

from animated_files import GltfBuilder, quarter_turn  # type: ignore[import-not-found]
from k4_renderer.batch.split import split
from k4_renderer.formats.mirrored import model_files
from k4_renderer.inputs.task import AnimationSpec, ModelSpec, ObjectTask
from k4_renderer.inputs.views import ViewSet, even_angles
from k4_renderer.scene.plan import plan
from k4_renderer.scene.prepare import prepare
from local_dask import dask_cluster  # type: ignore[import-not-found]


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
    """Prints what the client sends for the object; returns the size of the model's files."""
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
    files = sum(len(b) for m in planned.models for b in model_files(m, task.read_limits)[1].values())
    as_read = sum(len(pickle.dumps(m, protocol=5)) for m in planned.models)
    posed = len(pickle.dumps(prepare(task).frames, protocol=5))
    per_worker = min(workers, len(parts))
    sent = sum(tasks) + files * per_worker
    print(f"{len(tasks)} tasks, {workers} workers")
    print(
        f"each task:                  median {statistics.median(tasks) / 1e3:.1f} kB, largest {max(tasks) / 1e3:.1f} kB"
    )
    print(f"the model's files, once:    {megabytes(files)}, at most once a worker: {megabytes(files * per_worker)}")
    print(f"sent for the object:        {megabytes(sent)}")
    print(f"the model as read instead:  {megabytes(sum(tasks) + as_read * per_worker)}  ({as_read / files:.1f} x)")
    print(f"client posing, each frame once: {megabytes(posed + sum(tasks))}  ({(posed + sum(tasks)) / sent:.1f} x)")
    print(f"a task a direction:         {megabytes(views * posed)}  ({views * posed / sent:.1f} x)")
    return files


# Run by the scheduler and each worker: counts the bytes its connections
# read (every message's frames; only a few bytes of headers are left out).
COUNT_BYTES = """
from distributed.comm import tcp

if not hasattr(tcp, "k4_bytes_read"):  # Dask may import a preload file twice
    tcp.k4_bytes_read = [0]
    _read = tcp.read_bytes_rw

    async def _counted(stream, n):
        tcp.k4_bytes_read[0] += n
        return await _read(stream, n)

    tcp.read_bytes_rw = _counted
"""


def bytes_read() -> int:
    """Run on the scheduler or a worker: what its connections have read."""
    from distributed.comm import tcp

    counted: int = tcp.k4_bytes_read[0]  # type: ignore[attr-defined]
    return counted


def moved(address: str, run: Callable[[], object], files: int) -> None:
    """Prints the bytes the scheduler and each worker read during `run`."""
    from distributed import Client

    def count() -> tuple[int, dict[str, int]]:
        with Client(address, timeout=30) as client:  # type: ignore[no-untyped-call]
            return client.run_on_scheduler(bytes_read), client.run(bytes_read)

    scheduler, workers = count()
    run()
    scheduler_after, workers_after = count()
    print(f"the scheduler read:         {megabytes(scheduler_after - scheduler)}")
    for name in sorted(workers):
        got = workers_after[name] - workers[name]
        print(f"worker {name[-5:]:>5} read:         {megabytes(got)}  ({got / files:.2f} x the model's files)")


def timed(*args: str, cwd: Path) -> tuple[float, float]:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "k4_renderer.cli", *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"k4-render {' '.join(args)} failed: {done.stderr.strip()}")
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
        file_bytes = sizes(path, args.frames, args.views, args.workers)

        common = [path.name, "--views", str(args.views), "--frames", str(args.frames), "--fit", "--force"]
        alone: list[tuple[float, float]] = []
        remote: list[tuple[float, float]] = []
        (folder / "count_bytes.py").write_text(COUNT_BYTES)
        with dask_cluster(folder, args.workers, folder / "count_bytes.py") as address:
            timed(*common, "--scheduler", address, "--out", "warm", cwd=folder)  # workers import the package
            moved(address, lambda: timed(*common, "--scheduler", address, "--out", "warm", cwd=folder), file_bytes)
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
