"""Benchmark: the module against other ray tracers doing the same work.

    python benchmarks/bench_peers.py [--pairs 5] [--scenes NAME,...] [--peers mitsuba,cycles] [--images DIR]

Renders bench_ray_floor.py's three scenes (and the sample house when named:
the peers render its ghost and mask meshes as solid geometry) with the
module and with Mitsuba 3 (CPU, LLVM backend) and, where Blender's `bpy`
wheel installs, Cycles: the same triangles, the same pixel grid, an
orthographic view along the module's rays, 16 samples a pixel, and on each
hit one shadow ray per shadow-casting light and 32 unbounded ambient-
occlusion rays. Renders are interleaved, one of each per pair, after one
untimed warm-up each; prints per scene each side's process CPU time and
wall time (min and median) and the ratios peer / module per pair (min and
median). A peer that fails to start or dies mid-run loses its row, not the run.

The peers live in their own venv, build/peers, which is made on first use
(with an LLVM shared library from apt for Mitsuba's backend if the machine
has no recent one); each runs as a long-lived child process
(peer_worker.py) that reports the CPU and wall time of each render itself.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

import numpy as np
import numpy.typing as npt

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import _k4_renderer as k4
from bench_ray_floor import LIGHTS, VIEW, module_context, module_seconds, scenes
from k4_renderer.core.images import palette_image, png_bytes
from k4_renderer.inputs.lights import Light
from k4_renderer.scene.extent import projection, world_bounds
from k4_renderer.scene.prepare import load_scene
from sample_scene import sample_context

ROOT = HERE.parent
PEERS = ROOT / "build" / "peers"
PEER_PYTHON = PEERS / "bin" / "python"
WORKER = HERE / "peer_worker.py"
MITSUBA_PIN = "3.9.1"
# Dr.Jit finds an older libLLVM by itself; point it at one at least this new.
LLVM_MAJOR = 19
LLVM_PACKAGE = f"libllvm{LLVM_MAJOR}"
SPP = 16
AO_RAYS = 32
PEER_NAMES = ("mitsuba", "cycles")

FloatArray = npt.NDArray[np.float32]
PeerMesh = tuple[FloatArray, FloatArray, npt.NDArray[np.uint32]]


@dataclass
class Scene:
    """A context ready to render and the same triangles in world space."""

    name: str
    context: k4.Context
    meshes: list[PeerMesh]
    upt: float
    lights: Sequence[Light]
    note: str = ""


@dataclass
class Frame:
    """The module's pixel grid for VIEW, as a world-space rectangle."""

    width: int
    height: int
    x_offset: int
    y_offset: int
    pixel: float  # world size of one pixel
    origin: list[float]  # film centre on the plane the rays start from
    right: list[float]
    down: list[float]
    forward: list[float]


# --- scenes ---------------------------------------------------------------------------------------------------------


def floor_scene(index: int) -> Callable[[], Scene]:
    def make() -> Scene:
        scene = scenes()[index]
        meshes: list[PeerMesh] = [(m.vertices, m.normals, m.faces) for m in scene.meshes]
        return Scene(scene.name, module_context(scene, None), meshes, scene.upt, LIGHTS)

    return make


def house_scene() -> Scene:
    task, context = sample_context(1.0)
    meshes: list[PeerMesh] = []
    for m in load_scene(task)[0]:
        normals = np.asarray(m.normals, np.float64) @ np.linalg.inv(m.matrix)  # rows: inverse transpose
        normals /= np.maximum(np.linalg.norm(normals, axis=1, keepdims=True), 1e-12)
        meshes.append((m.placed_vertices(), normals.astype(np.float32), np.asarray(m.faces, np.uint32)))
    return Scene(
        "sample house",
        context,
        meshes,
        task.upt,
        task.lights,
        "its ghost and mask meshes are plain geometry for the peers",
    )


def scene_makers() -> dict[str, Callable[[], Scene]]:
    makers = {scene.name: floor_scene(i) for i, scene in enumerate(scenes())}
    makers["sample house"] = house_scene
    return makers


# Not run unless named: the peers render the house's ghost and mask meshes as
# solid geometry, 1.85 times the module's work, so its ratio is not a fair one.
UNFAIR = {"sample house"}


def frame_of(scene: Scene) -> Frame:
    """The module's view frame: the scene's box projected, one pixel of margin,
    whole pixels between whole screen positions; rays start 2 depth units in
    front of the nearest corner and run along the projection's third axis."""
    m = (projection(scene.upt).astype(np.float64) @ VIEW.astype(np.float64)).astype(np.float32)
    bounds = world_bounds([v for v, _, _ in scene.meshes])
    assert bounds is not None
    lo, hi = bounds
    corners = np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1]) for z in (lo[2], hi[2])], np.float32)
    screen = corners @ m.T
    min_x, min_y = (int(v) - 1 for v in np.floor(screen[:, :2].min(axis=0)))
    max_x, max_y = (int(v) + 1 for v in np.ceil(screen[:, :2].max(axis=0)))
    width, height = max_x - min_x + 1, max_y - min_y + 1
    depth_reference = float(screen[:, 2].min()) - 2.0
    # Pixel c covers screen x in [min_x - 1 + c, min_x + c]; likewise rows.
    centre = np.array([min_x - 1 + width / 2, min_y - 1 + height / 2, depth_reference])
    inverse = np.linalg.inv(m.astype(np.float64))
    axes = [inverse[:, k] for k in range(3)]
    pixel = float(np.linalg.norm(axes[0]))
    assert abs(np.linalg.norm(axes[1]) - pixel) < 1e-6 * pixel, "the projection's pixels are not square"
    unit = [(a / np.linalg.norm(a)).tolist() for a in axes]
    return Frame(width, height, min_x, min_y, pixel, (inverse @ centre).tolist(), unit[0], unit[1], unit[2])


def view_lights(lights: Sequence[Light]) -> list[dict[str, Any]]:
    """The lights in world space (they are given relative to the viewer)."""
    turn = np.linalg.inv(VIEW.astype(np.float64))
    out = []
    for light in lights:
        d = turn @ np.asarray(light.direction, np.float64)
        out.append(
            {
                "kind": light.kind,
                "intensity": float(light.intensity),
                "direction": d.tolist(),
                "shadow": bool(light.shadow),
            }
        )
    return out


def module_budget(scene: Scene, frame: Frame) -> str:
    shadows = sum(1 for light in scene.lights if light.shadow)
    return (
        f"{frame.width} x {frame.height} px, {SPP} spp (4 x 4 grid) + 1 centre probe ray a pixel; per hit "
        f"sample 1 primary + {shadows} shadow + {AO_RAYS} AO (8 x 4 strata, unbounded) = "
        f"{1 + shadows + AO_RAYS} rays"
    )


# --- the peers' venv ------------------------------------------------------------------------------------------------


def base_python() -> str:
    if sys.version_info[:2] == (3, 11):
        return getattr(sys, "_base_executable", sys.executable)
    found = shutil.which("python3.11")
    if found is None:
        raise SystemExit("the peers need Python 3.11 (python3.11 not found)")
    return found


def site_packages() -> Path:
    return PEERS / "lib" / "python3.11" / "site-packages"


def installed(dist: str, version: str = "*") -> bool:
    return bool(glob.glob(str(site_packages() / f"{dist}-{version}.dist-info")))


def pip_install(*requirements: str) -> bool:
    print(f"[peers] pip install {' '.join(requirements)}", flush=True)
    done = subprocess.run([str(PEER_PYTHON), "-m", "pip", "install", "-q", *requirements])
    return done.returncode == 0


def ensure_venv(peers: list[str]) -> dict[str, str]:
    """Makes build/peers and installs what `peers` need; returns the peers
    that cannot run, with the reason."""
    unavailable: dict[str, str] = {}
    if not PEER_PYTHON.exists():
        print(f"[peers] creating {PEERS}", flush=True)
        subprocess.run([base_python(), "-m", "venv", str(PEERS)], check=True)
    if "mitsuba" in peers and not installed("mitsuba", MITSUBA_PIN):
        if not pip_install(f"mitsuba=={MITSUBA_PIN}", "numpy"):
            unavailable["mitsuba"] = f"pip could not install mitsuba=={MITSUBA_PIN}"
    if "cycles" in peers:
        # A failed bpy install is remembered: it is large, and a retry rarely helps.
        failed = PEERS / "bpy-unavailable.txt"
        if failed.exists():
            unavailable["cycles"] = failed.read_text().strip() + f" (delete {failed} to retry)"
        elif not installed("bpy"):
            if not pip_install("bpy", "numpy"):
                failed.write_text("pip could not install bpy for Python 3.11 here\n")
                unavailable["cycles"] = failed.read_text().strip()
    return unavailable


def llvm_libraries() -> dict[int, Path]:
    found: dict[int, Path] = {}
    patterns = ["/usr/lib/*-linux-gnu/libLLVM*.so*", "/usr/lib/llvm-*/lib/libLLVM*.so*", "/usr/lib64/libLLVM*.so*"]
    for pattern in patterns:
        for name in sorted(glob.glob(pattern)):
            match = re.search(r"libLLVM[-.]?(\d+)", Path(name).name)
            if match and int(match.group(1)) not in found:
                found[int(match.group(1))] = Path(name)
    return found


def apt_get(*args: str) -> bool:
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    return subprocess.run(["apt-get", "-y", "-q", *args], env=env, stdout=subprocess.DEVNULL).returncode == 0


def ensure_llvm() -> str | None:
    """The LLVM library for Mitsuba's backend, installed from apt if the
    machine has none new enough; None leaves Dr.Jit to its own search."""
    given = os.environ.get("DRJIT_LIBLLVM_PATH")
    if given:
        return given
    recent = {major: path for major, path in llvm_libraries().items() if major >= LLVM_MAJOR}
    if not recent:
        if os.geteuid() != 0 or shutil.which("apt-get") is None:
            print(
                f"[peers] no libLLVM >= {LLVM_MAJOR} and no root apt-get to install it: Dr.Jit picks its own",
                flush=True,
            )
            return None
        print(f"[peers] apt-get install {LLVM_PACKAGE}", flush=True)
        # The stable release's package first; the pinned newer release's if it has none.
        ok = (
            apt_get("install", LLVM_PACKAGE)
            or (apt_get("update") and apt_get("install", LLVM_PACKAGE))
            or apt_get("install", "-t", "trixie", LLVM_PACKAGE)
        )
        if not ok:
            print(f"[peers] could not install {LLVM_PACKAGE}: Dr.Jit picks its own", flush=True)
            return None
        recent = {major: path for major, path in llvm_libraries().items() if major >= LLVM_MAJOR}
        if not recent:
            return None
    return str(recent[max(recent)])


# --- the peer processes ---------------------------------------------------------------------------------------------


class PeerError(RuntimeError):
    pass


class Peer:
    """A peer renderer in a child process of the peers' venv."""

    def __init__(self, name: str, env: dict[str, str], log: Path) -> None:
        self.name = name
        self.log_path = log
        self.log: IO[bytes] = log.open("wb")
        self.proc = subprocess.Popen(
            [str(PEER_PYTHON), str(WORKER), name],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.log,
            env=env,
            text=True,
            bufsize=1,
        )
        try:
            self.version = str(self.ask({"cmd": "hello"})["version"])
        except PeerError:
            self.close()
            raise

    def ask(self, request: dict[str, Any]) -> dict[str, Any]:
        assert self.proc.stdin is not None and self.proc.stdout is not None
        try:
            self.proc.stdin.write(json.dumps(request) + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        except OSError:  # a peer that died before reading: a broken pipe
            line = ""
        if not line:
            self.log.flush()
            tail = self.log_path.read_text(errors="replace")[-2000:]
            raise PeerError(f"{self.name} worker exited ({self.proc.wait()}); its log ends:\n{tail}")
        reply: dict[str, Any] = json.loads(line)
        if "error" in reply:
            raise PeerError(f"{self.name}: {reply['error']}")
        return reply

    def close(self) -> None:
        try:
            self.ask({"cmd": "quit"})
        except (PeerError, OSError):
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def start_peers(names: list[str], env: dict[str, str]) -> list[Peer]:
    peers = []
    for name in names:
        try:
            peers.append(Peer(name, env, PEERS / f"{name}.log"))
        except PeerError as e:
            print(f"[peers] skipping {name}: {e}", flush=True)
    return peers


# --- timing ---------------------------------------------------------------------------------------------------------


@dataclass
class Times:
    cpu: list[float]
    wall: list[float]


def peer_render(peer: Peer) -> tuple[float, float]:
    reply = peer.ask({"cmd": "render"})
    return float(reply["cpu"]), float(reply["wall"])


def write_meshes(meshes: list[PeerMesh], path: Path) -> None:
    arrays: dict[str, Any] = {}
    for i, (v, n, f) in enumerate(meshes):
        arrays[f"v{i}"], arrays[f"n{i}"], arrays[f"f{i}"] = v, n, f
    np.savez(path, **arrays)


def min_med(values: list[float], digits: int = 3) -> str:
    return f"{min(values):.{digits}f} / {statistics.median(values):.{digits}f}"


def bench_scene(scene: Scene, peers: list[Peer], pairs: int, tmp: Path, images: Path | None) -> None:
    frame = frame_of(scene)
    result = scene.context.render_view(VIEW)  # the module's warm-up
    # The module returns its frame cropped to what it covers, placed by the
    # screen position of its top-left pixel's far corner.
    left, top = result["x_offset"] - frame.x_offset, result["y_offset"] - frame.y_offset
    inside = 0 <= left and left + result["width"] <= frame.width and 0 <= top and top + result["height"] <= frame.height
    if not inside:
        print(
            f"  note: the module's image ({result['width']} x {result['height']} at {result['x_offset']}, "
            f"{result['y_offset']}) is not inside the frame worked out here"
        )
    slug = re.sub(r"\W+", "_", scene.name)
    if images is not None and inside:
        pixels = np.zeros((frame.height, frame.width), np.uint8)
        pixels[top : top + result["height"], left : left + result["width"]] = result["pixels"]
        (images / f"{slug}_k4.png").write_bytes(png_bytes(palette_image(pixels)))

    npz = tmp / f"{slug}.npz"
    write_meshes(scene.meshes, npz)
    request = {
        "cmd": "scene",
        "npz": str(npz),
        "width": frame.width,
        "height": frame.height,
        "spp": SPP,
        "pixel": frame.pixel,
        "origin": frame.origin,
        "right": frame.right,
        "down": frame.down,
        "forward": frame.forward,
        "lights": view_lights(scene.lights),
    }
    budgets: dict[str, str] = {"k4": module_budget(scene, frame)}
    ready: list[Peer] = []
    for peer in peers:
        try:
            budgets[peer.name] = str(peer.ask(request)["budget"])
            peer_render(peer)  # warm-up: JIT compilation, BVH builds
            if images is not None:
                peer.ask({"cmd": "save", "path": str(images / f"{slug}_{peer.name}.png")})
            ready.append(peer)
        except PeerError as e:
            print(f"  {peer.name} skipped: {e}")

    times = {name: Times([], []) for name in ["k4"] + [p.name for p in ready]}

    def record(name: str, cpu_wall: tuple[float, float]) -> None:
        times[name].cpu.append(cpu_wall[0])
        times[name].wall.append(cpu_wall[1])

    for k in range(pairs):
        record("k4", module_seconds(scene.context))
        for peer in list(ready):
            try:
                record(peer.name, peer_render(peer))
            except PeerError as e:  # one peer failing ends its row, not the run
                print(f"  {peer.name} stopped after {k} timed renders: {e}")
                ready.remove(peer)
                del times[peer.name]
    scene.context.end_render()

    triangles = sum(len(f) for _, _, f in scene.meshes)
    print(
        f"\n{scene.name}: {triangles:,} triangles, {frame.width} x {frame.height} = "
        f"{frame.width * frame.height:,} pixels, {pairs} pairs"
        + ("; the module's image lies inside this frame" if inside else "")
    )
    print(
        f"  {'':10} {'CPU s min / med':>17} {'wall s min / med':>17} {'CPU peer/k4 min / med':>23} "
        f"{'wall peer/k4 min / med':>24}"
    )
    base = times["k4"]
    for name, t in times.items():
        line = f"  {name:10} {min_med(t.cpu):>17} {min_med(t.wall):>17}"
        if name != "k4":
            cpu_ratio = [p / k for p, k in zip(t.cpu, base.cpu)]
            wall_ratio = [p / k for p, k in zip(t.wall, base.wall)]
            line += f" {min_med(cpu_ratio, 2):>23} {min_med(wall_ratio, 2):>24}"
        print(line)
    print("  ray budget:")
    for name, budget in budgets.items():
        print(f"    {name:8} {budget}")
    if scene.note:
        print(f"  note: {scene.note}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--pairs", type=int, default=5, help="timed renders of each renderer (default 5)")
    parser.add_argument(
        "--scenes",
        default="",
        help="comma-separated scene names (default all but the sample house, an unfair comparison): "
        + ", ".join(scene_makers()),
    )
    parser.add_argument("--peers", default=",".join(PEER_NAMES), help="comma-separated: mitsuba, cycles")
    parser.add_argument("--images", type=Path, help="write each renderer's image of each scene here")
    args = parser.parse_args(argv)

    makers = scene_makers()
    chosen = [s.strip() for s in args.scenes.split(",") if s.strip()] or [m for m in makers if m not in UNFAIR]
    unknown = [s for s in chosen if s not in makers]
    names = [p.strip() for p in args.peers.split(",") if p.strip()]
    bad = [p for p in names if p not in PEER_NAMES]
    if unknown or bad:
        parser.error(f"unknown scene or peer: {', '.join(unknown + bad)}")
    if args.pairs < 1:
        parser.error("--pairs must be at least 1")
    if args.images is not None:
        args.images.mkdir(parents=True, exist_ok=True)

    unavailable = ensure_venv(names)
    env = dict(os.environ)
    if "mitsuba" in names and "mitsuba" not in unavailable:
        llvm = ensure_llvm()
        if llvm is not None:
            env["DRJIT_LIBLLVM_PATH"] = llvm
    for name, reason in unavailable.items():
        print(f"[peers] skipping {name}: {reason}")
    peers = start_peers([n for n in names if n not in unavailable], env)

    print(
        f"k4 {k4.__version__} ({k4.isa()}, {os.cpu_count()} cores) against "
        + (", ".join(p.version for p in peers) or "no peer")
        + (f"; Mitsuba's LLVM: {env['DRJIT_LIBLLVM_PATH']}" if "DRJIT_LIBLLVM_PATH" in env else "")
    )
    print(
        "Matched for every renderer: the triangles, the pixel grid (the module's frame for the view), an "
        "orthographic view along the module's ray direction covering the same world rectangle, 16 samples a "
        "pixel, box pixel filter. Each reports the process CPU time (all threads) and wall time of the render "
        "call alone; scene setup and one warm-up render are not timed."
    )
    try:
        with tempfile.TemporaryDirectory() as tmp:
            for name in chosen:
                bench_scene(makers[name](), peers, args.pairs, Path(tmp), args.images)
    finally:
        for peer in peers:
            peer.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
