"""Benchmark: render the example's sample scene repeatedly and report timings.

    python benchmarks/bench_render.py [--repeat 10] [--upt 1.0] [--dither floyd-steinberg]

Set TOVREL_K4_NUM_THREADS to compare thread counts. Prints the median and the
best time per view kind, and the pixels rendered per second.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))

import _k4_renderer as k4  # noqa: E402
import render_sprites as example  # noqa: E402


def time_call(fn, repeat: int) -> list[float]:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--upt", type=float, default=1.0)
    parser.add_argument("--dither", choices=sorted(example.DITHER_MODES), default="floyd-steinberg")
    args = parser.parse_args(argv)

    context = k4.Context(example.default_lights(), example.DITHER_MODES[args.dither], 1.0, args.upt)
    meshes = example.scale_tiles(example.sample_scene(), args.upt)
    context.begin_render()
    for m in meshes:
        m.add_to(context)
    context.finalize_render()

    view = example.view_matrix(0)
    size = context.render_view(view)
    pixels = size["width"] * size["height"]
    for label, render in (("render_view", context.render_view), ("render_silhouette", context.render_silhouette)):
        times = time_call(lambda: render(view), args.repeat)
        median = statistics.median(times)
        print(f"{label:18} median {median * 1e3:8.2f} ms  best {min(times) * 1e3:8.2f} ms  "
              f"{pixels / median / 1e6:6.3f} Mpixel/s  ({size['width']}x{size['height']}, {args.repeat} runs)")
    context.end_render()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
