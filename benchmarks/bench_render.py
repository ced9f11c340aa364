"""Benchmark: render the sample scene repeatedly and report timings.

    python benchmarks/bench_render.py [--repeat 10] [--upt 1.0] [--dither floyd-steinberg]

Set TOVREL_K4_NUM_THREADS to compare thread counts. Prints the median and the
best time per view kind, and the pixels rendered per second.
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable

from k4_renderer.inputs.task import DITHER_NAMES
from k4_renderer.inputs.views import view_matrix
from sample_scene import sample_context


def time_call(fn: Callable[[], object], repeat: int) -> list[float]:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return times


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--upt", type=float, default=1.0)
    parser.add_argument("--dither", choices=DITHER_NAMES, default="floyd-steinberg")
    args = parser.parse_args(argv)

    _, context = sample_context(args.upt, args.dither)

    view = view_matrix(0)
    size = context.render_view(view)
    pixels = size["width"] * size["height"]
    for label, render in (("render_view", context.render_view), ("render_silhouette", context.render_silhouette)):
        times = time_call(lambda: render(view), args.repeat)
        median = statistics.median(times)
        print(
            f"{label:18} median {median * 1e3:8.2f} ms  best {min(times) * 1e3:8.2f} ms  "
            f"{pixels / median / 1e6:6.3f} Mpixel/s  ({size['width']}x{size['height']}, {args.repeat} runs)"
        )
    context.end_render()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
