"""Benchmark: loading large models against rendering one view of them.

    python benchmarks/bench_loading.py [--repeat 5]

Writes a 121,000-triangle GLB (a finely cut ball 4 tiles across) and a
126,000-quad OBJ (a rippled height field 6 tiles square), then times, interleaved, for
each: the package's loader (`load_model`: the native OBJ reader for the OBJ;
for the GLB its JSON and buffer checks, then the importer), the Open Asset
Import Library alone reading the same file and posing it
(`ImportedModel(...).pose()`), the package's loader in its loader process
(`load_contained`, as every run reads models: the cost of containment is
the difference), and one default view of the loaded model at its size with
the default settings. Prints the medians (and the minima of the two loaders)
and each load as a share of the view's render time.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
sys.path.insert(0, str(HERE))

from bench_ray_floor import sphere
from k4_renderer.core.limits import ReadLimits
from k4_renderer.formats.contained import load_contained
from k4_renderer.formats.importer import ImportedModel
from k4_renderer.formats.load import load_model
from k4_renderer.inputs.task import ModelSpec, ObjectTask
from k4_renderer.inputs.views import ViewSet
from k4_renderer.scene.prepare import prepare
from k4_renderer.scene.render import render_prepared


def write_glb(path: Path) -> int:
    from animated_files import GltfBuilder  # type: ignore[import-not-found]

    ball = sphere((0.0, 2.0, 0.0), 2.0, 220, 275)  # 2 x 220 x 275 = 121,000 triangles
    g = GltfBuilder()
    g.node("ball", mesh=g.mesh(ball.vertices, ball.faces, NORMAL=ball.normals))
    g.write(path)
    return int(len(ball.faces))


def write_obj(path: Path) -> int:
    side = 355  # 355 x 355 = 126,025 quads
    xs, zs = np.meshgrid(np.linspace(-3, 3, side + 1), np.linspace(-3, 3, side + 1))
    ys = 0.15 * np.sin(3 * xs) * np.cos(2.3 * zs)
    lines = [f"v {x:.6f} {y:.6f} {z:.6f}" for x, y, z in zip(xs.ravel(), ys.ravel(), zs.ravel())]
    i = np.arange((side + 1) ** 2).reshape(side + 1, side + 1) + 1
    quads = np.stack([i[:-1, :-1], i[1:, :-1], i[1:, 1:], i[:-1, 1:]], -1).reshape(-1, 4)
    lines += [f"f {a} {b} {c} {d}" for a, b, c, d in quads]
    path.write_text("\n".join(lines) + "\n")
    return len(quads)


def seconds(fn: Callable[[], object]) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        for path, write, what in (
            (Path(tmp) / "ball.glb", write_glb, "triangles"),
            (Path(tmp) / "field.obj", write_obj, "quads"),
        ):
            count = write(path)
            task = ObjectTask(path.stem, path, (ModelSpec(path),), views=ViewSet((0.0,)))
            prepared = prepare(task)
            loader: list[float] = []
            contained: list[float] = []
            importer: list[float] = []
            view: list[float] = []
            load_contained(path)  # the loader process starts once a run
            for _ in range(args.repeat):
                loader.append(seconds(lambda: load_model(path)))
                contained.append(seconds(lambda: load_contained(path)))
                importer.append(seconds(lambda: ImportedModel(path, ReadLimits()).pose()))
                view.append(seconds(lambda: render_prepared(prepared)))
            lm, cm, im, vm = (statistics.median(t) for t in (loader, contained, importer, view))
            print(
                f"{path.name} ({count:,} {what}): one view {vm:.3f} s; package loader {lm:.3f} s "
                f"(min {min(loader):.3f}, {lm / vm:.0%} of the view), in its loader process {cm:.3f} s "
                f"(min {min(contained):.3f}; containment {cm - lm:+.3f} s, {(cm - lm) / vm:.1%} of the view), "
                f"Open Asset Import Library {im:.3f} s ({im / vm:.0%})"
            )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
