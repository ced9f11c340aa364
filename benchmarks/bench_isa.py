"""Benchmark: the cost of pinning Embree's instruction-set class.

    python benchmarks/bench_isa.py [--rounds 5] [--upt 0.5]

Renders the sample scene's four views in a fresh process per instruction-set
class (TOVREL_K4_EMBREE_ISA), the classes interleaved round by round so the
machine's noise hits all alike, and prints for each class the CPU time of
all threads and the wall time of the renders (min and median), as ratios to
`native` (Embree's own choice for this CPU).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

import _k4_renderer as k4


def child(upt: float) -> None:
    """Renders the views once and prints CPU and wall seconds of the renders."""
    from k4_renderer.inputs.views import view_matrix
    from sample_scene import sample_context

    task, context = sample_context(upt)
    cpu, wall = time.process_time(), time.perf_counter()
    for angle in task.views.angles:
        context.render_view(view_matrix(angle))
    print(context.isa, time.process_time() - cpu, time.perf_counter() - wall)
    context.end_render()


def run(isa: str, upt: float) -> tuple[str, float, float]:
    env = dict(os.environ, TOVREL_K4_EMBREE_ISA=isa)
    out = subprocess.run(
        [sys.executable, __file__, "--child", "--upt", str(upt)], env=env, check=True, capture_output=True, text=True
    ).stdout.split()
    return out[0], float(out[1]), float(out[2])


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--upt", type=float, default=0.5)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(args.upt)
        return 0

    os.environ.pop("TOVREL_K4_EMBREE_ISA", None)
    best = k4.ISA_CLASSES.index(run("native", args.upt)[0])
    classes = ["native", *reversed(k4.ISA_CLASSES[: best + 1])]
    cpu: dict[str, list[float]] = {c: [] for c in classes}
    wall: dict[str, list[float]] = {c: [] for c in classes}
    for _ in range(args.rounds):
        for c in classes:
            _, seconds, elapsed = run(c, args.upt)
            cpu[c].append(seconds)
            wall[c].append(elapsed)
    print(
        f"sample scene, 4 views, upt {args.upt}, {args.rounds} interleaved rounds, {os.cpu_count()} cores; "
        f"default class {k4.DEFAULT_ISA}"
    )
    base_cpu, base_wall = statistics.median(cpu["native"]), statistics.median(wall["native"])
    for c in classes:
        print(
            f"{c:7} CPU min {min(cpu[c]):6.2f} s median {statistics.median(cpu[c]):6.2f} s "
            f"({statistics.median(cpu[c]) / base_cpu:5.3f} x native)   wall min {min(wall[c]):6.2f} s "
            f"median {statistics.median(wall[c]):6.2f} s ({statistics.median(wall[c]) / base_wall:5.3f} x native)"
        )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
