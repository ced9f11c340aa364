"""Benchmark: a batch of small objects in one process and in two local
worker processes (k4-render's --jobs 2).

    python benchmarks/bench_batch.py [--objects 12] [--views 8] [--repeat 3]

Prints sprites per second for one process with as many render threads as
one worker gets, for one process on all cores, and for the two workers
(their start-up and model loading included); the speed-ups, and the
workers' overhead per sprite against the sprite's render time.
The command line (`k4-render --jobs 1` / `--jobs 2`) is timed as a whole too,
start-up included.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from functools import partial
from pathlib import Path

from k4_renderer.batch.local_pool import ProcessBatch, local_threads
from k4_renderer.batch.work import render_task
from k4_renderer.core.limits import RenderLimits
from k4_renderer.inputs.description import Overrides, task_from_model
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.inputs.views import even_angles
from k4_renderer.scene.prepare import PreparedObject, prepare
from k4_renderer.scene.render import render_prepared
from k4_renderer.scene.result import ObjectResult


def write_tower(path: Path, k: int) -> None:
    """A plinth with a tower on it, a little different for each k."""
    h = 0.6 + 0.15 * (k % 7)
    boxes = [((-0.5, 0.0, -0.5), (0.5, 0.3, 0.5)), ((0.1, 0.3, -0.4), (0.4, 0.3 + h, -0.1))]
    lines, n = [], 0
    for (x0, y0, z0), (x1, y1, z1) in boxes:
        for x, y, z in [
            (x0, y0, z0),
            (x1, y0, z0),
            (x1, y1, z0),
            (x0, y1, z0),
            (x0, y0, z1),
            (x1, y0, z1),
            (x1, y1, z1),
            (x0, y1, z1),
        ]:
            lines.append(f"v {x} {y} {z}")
        for quad in [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (3, 7, 6, 2), (0, 4, 7, 3), (1, 2, 6, 5)]:
            lines.append("f " + " ".join(str(n + i + 1) for i in quad))
        n += 8
    path.write_text("\n".join(lines) + "\n")


def one_process(objects: list[PreparedObject], threads: int | None) -> float:
    start = time.perf_counter()
    for prepared in objects:
        render_prepared(prepared, threads)
    return time.perf_counter() - start


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--objects", type=int, default=12)
    parser.add_argument("--views", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        over = Overrides(views=args.views)
        paths = []
        for k in range(args.objects):
            path = folder / f"tower{k:02d}.obj"
            write_tower(path, k)
            paths.append(path)
        tasks = [task_from_model(p, over) for p in paths]
        objects = [prepare(t) for t in tasks]
        sprites = args.objects * len(even_angles(args.views))
        print(f"{args.objects} objects, {sprites} sprites, {os.cpu_count()} cores")

        threads = local_threads(2)
        work = partial(render_task, limits=RenderLimits(None, threads))
        single, alone, cluster = [], [], []
        # Interleaved, so the machine's noise hits all three alike.
        for _ in range(args.repeat):
            single.append(one_process(objects, threads))
            alone.append(one_process(objects, None))
            t0 = time.perf_counter()
            batch: ProcessBatch[ObjectTask, ObjectResult] = ProcessBatch(work, tasks, 2)
            results = [done.future.result() for done in batch]
            cluster.append(time.perf_counter() - t0)
            assert sum(len(r.sprites) for r in results) == sprites
        t_single, t_alone, t_cluster = (statistics.median(t) for t in (single, alone, cluster))

        def rate(t: float) -> str:
            return f"{sprites / t:7.1f} sprites/s  ({t / sprites * 1000:6.1f} ms per sprite)"

        print(f"one process, {threads} thread(s):     {rate(t_single)}")
        print(f"one process, all cores:      {rate(t_alone)}")
        print(f"two workers x {threads} thread(s):    {rate(t_cluster)}  (start-up and loading included)")
        print(f"workers' speed-up over one worker's configuration: {t_single / t_cluster:5.2f} x")
        print(f"workers' speed-up over one process on all cores:   {t_alone / t_cluster:5.2f} x")
        # Two workers ideally take half the single-worker time; the rest is overhead.
        print(f"workers' overhead per sprite: {(2 * t_cluster - t_single) / t_single * 100:5.1f} % of its render time")

        # The whole command, start-up included, interleaved: which --jobs is the better default here.
        times: dict[str, list[float]] = {"1": [], "2": [], "default": []}
        for _ in range(args.repeat):
            for jobs in times:
                extra = [] if jobs == "default" else ["--jobs", jobs]
                t0 = time.perf_counter()
                subprocess.run(
                    [
                        sys.executable,
                        "-m",
                        "k4_renderer.cli",
                        *map(str, paths),
                        "--views",
                        str(args.views),
                        *extra,
                        "--out",
                        str(folder / f"out-{jobs}"),
                    ],
                    check=True,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                )
                times[jobs].append(time.perf_counter() - t0)
        for jobs, t in times.items():
            label = f"--jobs {jobs}" if jobs != "default" else "default --jobs"
            print(
                f"k4-render {label:14}: min {min(t):6.2f} s, median {statistics.median(t):6.2f} s "
                f"({sprites / statistics.median(t):5.1f} sprites/s, start-up included)"
            )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
