"""Benchmark: a re-run renders only what changed.

    python benchmarks/bench_up_to_date.py [--objects 100] [--views 8] [--repeat 5]

A folder of generated objects (each a model, its material library and a
texture) is rendered once by `k4-render FOLDER`. Then, interleaved and each
timed as a whole command (wall, and CPU of the command and its children):
  - again with nothing changed (target: under 2 % of the first run);
  - again after one model changed (target: that object's render plus under
    2 % of the first run), against
  - that one object rendered alone into an empty folder.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from PIL import Image

from bench_batch import write_tower


def k4_render(*args: str) -> tuple[float, float, str]:
    """Wall and CPU seconds of one whole command, and its summary line."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "k4_renderer.cli", *args], check=True, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, done.stdout.strip().splitlines()[-1]


def write_object(folder: Path, k: int) -> None:
    write_tower(folder / f"tower{k:03d}.obj", k)
    model = folder / f"tower{k:03d}.obj"
    model.write_text(f"mtllib tower{k:03d}.mtl\nusemtl stone\n" + model.read_text())
    (folder / f"tower{k:03d}.mtl").write_text(f"newmtl stone\nKd 1 1 1\nmap_Kd tower{k:03d}.png\n")
    Image.new("RGB", (64, 64), (100 + k % 100, 90, 80)).save(folder / f"tower{k:03d}.png")


def spread(label: str, runs: list[tuple[float, float]], first: tuple[float, float] | None = None) -> None:
    walls, cpus = [r[0] for r in runs], [r[1] for r in runs]
    line = (
        f"{label:34} wall min {min(walls):6.2f} s median {statistics.median(walls):6.2f} s   "
        f"CPU min {min(cpus):6.2f} s median {statistics.median(cpus):6.2f} s"
    )
    if first is not None:
        line += (
            f"   = {statistics.median(walls) / first[0] * 100:5.2f} % (wall), "
            f"{statistics.median(cpus) / first[1] * 100:5.2f} % (CPU) of the first run"
        )
    print(line)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--objects", type=int, default=100)
    parser.add_argument("--views", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    views = ["--views", str(args.views)]

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp) / "assets"
        folder.mkdir()
        for k in range(args.objects):
            write_object(folder, k)
        out = str(Path(tmp) / "sprites")
        time.sleep(0.2)  # inputs this new are not yet trusted to be what a render reads
        wall, cpu, said = k4_render(str(folder), *views, "--out", out)
        first = (wall, cpu)
        print(f"{args.objects} objects, {os.cpu_count()} cores")
        print(f"{'first run':34} wall {wall:6.2f} s   CPU {cpu:6.2f} s   ({said})")

        unchanged: list[tuple[float, float]] = []
        changed: list[tuple[float, float]] = []
        alone: list[tuple[float, float]] = []
        edited = folder / "tower050.obj"
        for i in range(args.repeat):
            wall, cpu, said = k4_render(str(folder), *views, "--out", out)
            assert said.startswith("0 object(s)"), said
            unchanged.append((wall, cpu))

            edited.write_text(edited.read_text() + f"# edit {i}\n")
            time.sleep(0.2)
            wall, cpu, said = k4_render(str(folder), *views, "--out", out)
            assert said.startswith("1 object(s)"), said
            changed.append((wall, cpu))

            lone = Path(tmp) / "alone"
            shutil.rmtree(lone, ignore_errors=True)
            wall, cpu, said = k4_render(str(edited), *views, "--out", str(lone))
            alone.append((wall, cpu))

        spread("again, nothing changed", unchanged, first)
        spread("again, one model changed", changed)
        spread("that object alone, empty folder", alone)
        extra = [(c[0] - a[0], c[1] - a[1]) for c, a in zip(changed, alone)]
        spread("one changed, beyond that object", extra, first)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
