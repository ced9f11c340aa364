"""Benchmark: the module's view time against the ray-tracing floor.

    python benchmarks/bench_ray_floor.py [--repeat 5]

For three scenes (a smooth sphere on a slab, a field of 36 boxes, a terrain
of 100,000 triangles) it renders one view through the module on one render
thread and has `k4_ray_floor` time Embree alone on exactly the rays of that
view, traced as coherent packets (the best form Embree takes them in),
interleaving the two so that the machine's noise hits both. Prints the
median times and their ratio: what the module's own work (ray making,
shading, sampling rules, quantization) adds to the rays. Also the module's
time with one render thread against all of them.

The floor program is built (or brought up to date) into build/bench.
"""

from __future__ import annotations

import argparse
import os
import statistics
import struct
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt

import _k4_renderer as k4
from k4_renderer.inputs.lights import PRESETS

ROOT = Path(__file__).resolve().parents[1]
FLOOR = ROOT / "build" / "bench" / "k4_ray_floor"

FloatArray = npt.NDArray[np.float32]
IndexArray = npt.NDArray[np.uint32]


@dataclass
class Mesh:
    vertices: FloatArray
    normals: FloatArray
    faces: IndexArray
    flags: int = 0


@dataclass
class BenchScene:
    name: str
    meshes: list[Mesh]
    upt: float


LIGHTS = PRESETS["default"]
VIEW = np.eye(3, dtype=np.float32)


def grid_surface(nx: int, nz: int, size: float, height: npt.NDArray[np.float64]) -> Mesh:
    """A height field over [-size, size]^2 with smooth normals."""
    xs, zs = np.meshgrid(np.linspace(-size, size, nx), np.linspace(-size, size, nz))
    v = np.stack([xs, height, zs], axis=-1).reshape(-1, 3)
    i = np.arange(nx * nz).reshape(nz, nx)
    a, b, c, d = i[:-1, :-1], i[:-1, 1:], i[1:, 1:], i[1:, :-1]
    faces = np.concatenate([np.stack([a, c, b], -1).reshape(-1, 3), np.stack([a, d, c], -1).reshape(-1, 3)])
    return Mesh(v.astype(np.float32), smooth_normals(v, faces), faces.astype(np.uint32))


def smooth_normals(v: npt.NDArray[np.float64], faces: npt.NDArray[np.int64]) -> FloatArray:
    n = np.zeros_like(v)
    fn = np.cross(v[faces[:, 1]] - v[faces[:, 0]], v[faces[:, 2]] - v[faces[:, 0]])
    for k in range(3):
        np.add.at(n, faces[:, k], fn)
    n /= np.maximum(np.linalg.norm(n, axis=1, keepdims=True), 1e-12)
    up = n[:, 1].mean() < 0  # wound the other way: face up
    return (-n if up else n).astype(np.float32)


def sphere(centre: tuple[float, float, float], radius: float, rings: int, segments: int) -> Mesh:
    theta = np.linspace(0, np.pi, rings + 1)
    phi = np.linspace(0, 2 * np.pi, segments + 1)
    t, p = np.meshgrid(theta, phi, indexing="ij")
    n = np.stack([np.sin(t) * np.cos(p), np.cos(t), np.sin(t) * np.sin(p)], -1).reshape(-1, 3)
    i = np.arange((rings + 1) * (segments + 1)).reshape(rings + 1, segments + 1)
    a, b, c, d = i[:-1, :-1], i[:-1, 1:], i[1:, 1:], i[1:, :-1]
    faces = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return Mesh((n * radius + centre).astype(np.float32), n.astype(np.float32), faces.astype(np.uint32))


def box(lo: tuple[float, float, float], hi: tuple[float, float, float]) -> Mesh:
    """A box with flat faces (4 corners of its own per face)."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    quads = [
        ([(x0, y1, z0), (x0, y1, z1), (x1, y1, z1), (x1, y1, z0)], (0, 1, 0)),
        ([(x0, y0, z0), (x1, y0, z0), (x1, y0, z1), (x0, y0, z1)], (0, -1, 0)),
        ([(x0, y0, z0), (x0, y1, z0), (x1, y1, z0), (x1, y0, z0)], (0, 0, -1)),
        ([(x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)], (0, 0, 1)),
        ([(x0, y0, z0), (x0, y0, z1), (x0, y1, z1), (x0, y1, z0)], (-1, 0, 0)),
        ([(x1, y0, z0), (x1, y1, z0), (x1, y1, z1), (x1, y0, z1)], (1, 0, 0)),
    ]
    v = np.array([c for q, _ in quads for c in q], np.float32)
    n = np.array([nn for _, nn in quads for _ in range(4)], np.float32)
    f = np.array(
        [[4 * k, 4 * k + 1, 4 * k + 2] for k in range(6)] + [[4 * k, 4 * k + 2, 4 * k + 3] for k in range(6)], np.uint32
    )
    return Mesh(v, n, f)


def merged(meshes: list[Mesh]) -> Mesh:
    offsets = np.cumsum([0] + [len(m.vertices) for m in meshes[:-1]])
    return Mesh(
        np.concatenate([m.vertices for m in meshes]),
        np.concatenate([m.normals for m in meshes]),
        np.concatenate([m.faces + o for m, o in zip(meshes, offsets)]).astype(np.uint32),
    )


def scenes() -> list[BenchScene]:
    slab = box((-2.0, -0.2, -2.0), (2.0, 0.0, 2.0))
    ball = sphere((0.0, 1.0, 0.0), 1.0, 90, 90)
    rng = np.random.default_rng(7)
    field = merged(
        [
            box((x - 0.3, 0.0, z - 0.3), (x + 0.3, float(rng.uniform(0.3, 1.5)), z + 0.3))
            for x in np.linspace(-2.5, 2.5, 6)
            for z in np.linspace(-2.5, 2.5, 6)
        ]
    )
    xs, zs = np.meshgrid(np.linspace(-1, 1, 225), np.linspace(-1, 1, 225))
    hills = 0.25 * np.sin(6 * xs) * np.cos(5 * zs) + 0.1 * np.sin(17 * xs + 3 * zs)
    terrain = grid_surface(225, 225, 2.0, hills)
    return [
        BenchScene("sphere on slab", [slab, ball], 1.0),
        BenchScene("36 boxes", [box((-3.0, -0.2, -3.0), (3.0, 0.0, 3.0)), field], 1.5),
        BenchScene("terrain", [terrain], 1.0),
    ]


def write_scene(scene: BenchScene, path: Path) -> None:
    parts = [struct.pack("<If", 0x4353344B, scene.upt), struct.pack("<I", len(LIGHTS))]
    for light in LIGHTS:
        parts.append(struct.pack("<HHf3f", light.type, int(light.shadow), light.intensity, *light.direction))
    parts.append(VIEW.astype("<f4").tobytes())
    parts.append(struct.pack("<I", len(scene.meshes)))
    for m in scene.meshes:
        parts.append(struct.pack("<IIHi", len(m.vertices), len(m.faces), m.flags, 0))
        parts += [
            m.vertices.astype("<f4").tobytes(),
            m.normals.astype("<f4").tobytes(),
            m.faces.astype("<u4").tobytes(),
        ]
    path.write_bytes(b"".join(parts))


def module_context(scene: BenchScene, threads: int | None) -> k4.Context:
    lights: list[k4.Light] = list(LIGHTS)
    ctx = k4.Context(lights, k4.DITHER_FLOYD_STEINBERG, 1.0, scene.upt, threads=threads)
    ctx.begin_render()
    for m in scene.meshes:
        material: k4.Material = {
            "flags": m.flags,
            "region": 0,
            "specular_exponent": 16.0,
            "specular_color": [0.2, 0.2, 0.2],
            "ambient_color": [0.03, 0.03, 0.03],
            "color": [0.5, 0.45, 0.4],
        }
        ctx.add_mesh(
            m.vertices,
            m.normals,
            np.zeros((len(m.vertices), 2), np.float32),
            m.faces,
            np.zeros(len(m.faces), np.uint32),
            [material],
            VIEW,
            np.zeros(3, np.float32),
        )
    ctx.finalize_render()
    return ctx


def module_seconds(ctx: k4.Context) -> tuple[float, float]:
    """CPU and wall seconds of one view."""
    cpu, wall = time.process_time(), time.perf_counter()
    ctx.render_view(VIEW)
    return time.process_time() - cpu, time.perf_counter() - wall


def floor_seconds(path: Path) -> tuple[float, str]:
    out = subprocess.run([str(FLOOR), str(path)], check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), f"{out[1]} x {out[2]} pixels, {int(out[3]):,} rays"


def build_floor() -> None:
    if not (FLOOR.parent / "CMakeCache.txt").exists():
        subprocess.run(
            [
                "cmake",
                "-S",
                str(ROOT),
                "-B",
                str(FLOOR.parent),
                "-G",
                "Ninja",
                "-DCMAKE_BUILD_TYPE=Release",
                "-DK4_BUILD_BENCHMARKS=ON",
                "-DK4_BUILD_MODULE=OFF",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    subprocess.run(
        ["cmake", "--build", str(FLOOR.parent), "--target", "k4_ray_floor"], check=True, stdout=subprocess.DEVNULL
    )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    build_floor()
    with tempfile.TemporaryDirectory() as tmp:
        for scene in scenes():
            path = Path(tmp) / "scene.bin"
            write_scene(scene, path)
            full, one = module_context(scene, None), module_context(scene, 1)
            one_cpu: list[float] = []
            floor: list[float] = []
            full_wall: list[float] = []
            one_wall: list[float] = []
            for _ in range(args.repeat):
                cpu, wall = module_seconds(one)
                one_cpu.append(cpu)
                one_wall.append(wall)
                seconds, size = floor_seconds(path)
                floor.append(seconds)
                full_wall.append(module_seconds(full)[1])
            m, f = statistics.median(one_cpu), statistics.median(floor)
            triangles = sum(len(mesh.faces) for mesh in scene.meshes)
            print(f"{scene.name} ({triangles:,} triangles; {size}):")
            print(
                f"  module on 1 thread {m:.3f} s CPU (min {min(one_cpu):.3f}), Embree floor {f:.3f} s "
                f"(min {min(floor):.3f}), ratio {m / f:.2f}; all {os.cpu_count()} threads "
                f"{statistics.median(one_wall) / statistics.median(full_wall):.2f} x faster than 1 (wall)"
            )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
