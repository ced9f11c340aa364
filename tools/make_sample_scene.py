"""Writes the sample scene under examples/sample/ as model files.

A brick house with a remappable shingle roof on a grass base plate, a flag
pole, a box that cuts a notch out of the plate (a mask), and in its own file
a neighbouring building that only casts its shadow (a ghost). Beside it, an
animated model: a door in its frame that swings open and shut (door.gltf, a
clip "swing" of two seconds). Everything is modelled in tiles. Polygons are written as quads with UVs but no normals,
so the sample goes through the same triangulation and normal computation as
a user's models. Run from the repository root:

    .venv/bin/python tools/make_sample_scene.py
"""

from __future__ import annotations

import base64
import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
from PIL import Image

OUT = Path(__file__).resolve().parents[1] / "examples" / "sample"

Array = npt.NDArray[np.float64]


def unit(v: npt.ArrayLike) -> Array:
    a = np.asarray(v, np.float64)
    return a / np.linalg.norm(a)


# ---------------------------------------------------------------------------
# Textures, drawn in sRGB


def save_png(name: str, srgb: Array) -> None:
    Image.fromarray(np.clip(np.rint(srgb * 255), 0, 255).astype(np.uint8), "RGB").save(OUT / name)


def brick_texture(size: int = 64, rows: int = 8, bricks_per_row: int = 4, seed: int = 1) -> Array:
    rng = np.random.default_rng(seed)
    row_h, brick_w = size // rows, size // bricks_per_row
    mortar = np.array([0.72, 0.70, 0.64])
    tex = np.empty((size, size, 3))
    for r in range(rows):
        shift = (brick_w // 2) * (r % 2)
        for b in range(bricks_per_row + 1):
            tone = np.array([0.62, 0.27, 0.18]) * rng.uniform(0.8, 1.15)
            cols = (np.arange(b * brick_w, (b + 1) * brick_w) + shift) % size
            tex[r * row_h : (r + 1) * row_h, cols] = tone
            tex[r * row_h : (r + 1) * row_h, cols[0]] = mortar
        tex[r * row_h] = mortar
    return np.clip(tex, 0, 1)


def shingle_texture(size: int = 32, rows: int = 4, seed: int = 2) -> Array:
    # Light greys: remappable materials keep only the brightness.
    rng = np.random.default_rng(seed)
    row_h, tile_w = size // rows, size // 4
    tex = np.empty((size, size, 3))
    for r in range(rows):
        shift = (tile_w // 2) * (r % 2)
        for t in range(5):
            cols = (np.arange(t * tile_w, (t + 1) * tile_w) + shift) % size
            tex[r * row_h : (r + 1) * row_h, cols] = rng.uniform(0.62, 0.78)
            tex[r * row_h : (r + 1) * row_h, cols[0]] = 0.45
        tex[(r + 1) * row_h - 1] = 0.45
    return tex


def plank_texture(size: int = 16, planks: int = 4, seed: int = 3) -> Array:
    rng = np.random.default_rng(seed)
    width = size // planks
    tex = np.empty((size, size, 3))
    for p in range(planks):
        grain = rng.uniform(0.9, 1.05, (size, 1, 1))
        tex[:, p * width : (p + 1) * width] = np.array([0.50, 0.32, 0.17]) * rng.uniform(0.85, 1.1) * grain
        tex[:, p * width] = [0.28, 0.17, 0.09]
    return np.clip(tex, 0, 1)


# ---------------------------------------------------------------------------
# Geometry: planar polygons, each with its own corners


@dataclass
class ObjWriter:
    lines: list[str] = field(default_factory=list)
    count: int = 0

    def start(self, name: str) -> None:
        self.lines.append(f"o {name}")

    def material(self, name: str) -> None:
        self.lines.append(f"usemtl {name}")

    def polygon(self, corners: npt.ArrayLike, outward: npt.ArrayLike, uv_repeat: float = 1.0) -> None:
        """A planar convex polygon wound so that its front faces `outward`."""
        c = np.asarray(corners, np.float64)
        normal = unit(np.cross(c[1] - c[0], c[2] - c[0]))
        if np.dot(normal, outward) < 0:
            c, normal = c[::-1], -normal
        for p in c:
            u, v = planar_uv(p, normal) * uv_repeat
            self.lines.append(f"v {p[0]:.4f} {p[1]:.4f} {p[2]:.4f}")
            self.lines.append(f"vt {u:.4f} {1.0 - v:.4f}")  # OBJ's v runs up the image
        refs = [f"{self.count + k + 1}/{self.count + k + 1}" for k in range(len(c))]
        self.lines.append("f " + " ".join(refs))
        self.count += len(c)

    def box(
        self,
        lo: tuple[float, float, float],
        hi: tuple[float, float, float],
        uv_repeat: float = 1.0,
        skip_bottom: bool = False,
        top: str | None = None,
        side: str | None = None,
    ) -> None:
        a, b = np.asarray(lo, np.float64), np.asarray(hi, np.float64)
        for axis in range(3):
            for sign, bound in ((-1, a), (1, b)):
                if axis == 1 and sign == -1 and skip_bottom:
                    continue
                if top is not None and side is not None:
                    self.material(top if (axis == 1 and sign == 1) else side)
                outward = np.zeros(3)
                outward[axis] = sign
                self.polygon(box_face(a, b, axis, bound[axis]), outward, uv_repeat)


def box_face(lo: Array, hi: Array, axis: int, value: float) -> Array:
    a, b = [i for i in range(3) if i != axis]
    corners = []
    for pa, pb in ((lo[a], lo[b]), (hi[a], lo[b]), (hi[a], hi[b]), (lo[a], hi[b])):
        c = np.empty(3)
        c[axis], c[a], c[b] = value, pa, pb
        corners.append(c)
    return np.array(corners)


def planar_uv(p: Array, normal: Array) -> Array:
    # Project on the plane the face is most parallel to; v runs down walls.
    n = np.abs(normal)
    if n[1] >= n[0] and n[1] >= n[2]:
        return np.array([p[0], p[2]])
    if n[0] >= n[2]:
        return np.array([p[2], -p[1]])
    return np.array([p[0], -p[1]])


def house(w: ObjWriter) -> None:
    w.start("plate")
    w.box((-1.0, 0.0, -1.0), (1.0, 0.12, 1.0), top="grass", side="dirt")
    w.start("house")
    w.material("bricks")
    w.box((-0.55, 0.12, -0.35), (0.55, 0.72, 0.35), uv_repeat=2.0, skip_bottom=True)
    w.material("door")
    w.box((-0.12, 0.12, -0.38), (0.12, 0.5, -0.35), uv_repeat=4.0, skip_bottom=True)
    # Gable roof with its ridge along x.
    x0, x1, z0, z1, eave, ridge = -0.55, 0.55, -0.47, 0.47, 0.72, 1.1
    zm = 0.5 * (z0 + z1)
    e0, e1, f0, f1 = (x0, eave, z0), (x1, eave, z0), (x0, eave, z1), (x1, eave, z1)
    r0, r1 = (x0, ridge, zm), (x1, ridge, zm)
    w.material("roof")
    w.polygon([e0, e1, r1, r0], (0, 1, -1), 4.0)
    w.polygon([f0, f1, r1, r0], (0, 1, 1), 4.0)
    w.polygon([e0, e1, f1, f0], (0, -1, 0), 4.0)
    w.material("bricks")
    w.polygon([e0, f0, r0], (-1, 0, 0), 2.0)
    w.polygon([e1, f1, r1], (1, 0, 0), 2.0)
    w.material("chimney")
    w.box((0.25, 0.8, 0.05), (0.38, 1.22, 0.18), skip_bottom=True)
    # The pole is thinner than a pixel in places; background anti-aliasing
    # keeps it a continuous line.
    w.start("flag")
    w.material("pole")
    w.box((0.725, 0.12, -0.715), (0.74, 1.45, -0.7), skip_bottom=True)
    w.material("flag")
    w.box((0.74, 1.2, -0.712), (1.04, 1.42, -0.703))
    # Whatever this box covers on screen is left empty: a notch in the plate.
    w.start("cutter")
    w.material("cutter")
    w.box((-1.05, -0.05, -1.05), (-0.6, 0.14, -0.6))


MTL = """\
# Colours are linear, as exporters write Kd; region, flags and masks come from house.toml.
newmtl grass
Kd 0.107023105 0.26225066 0.039546236

newmtl dirt
Kd 0.17144111 0.08865558 0.039546236

newmtl bricks
Kd 1 1 1
# Written as a Windows exporter would; it still resolves.
map_Kd textures\\Bricks.png

newmtl door
Kd 1 1 1
map_Kd textures/planks.png

newmtl roof
Kd 1 1 1
Ks 0.25 0.25 0.25
Ns 16
map_Kd textures/shingles.png

newmtl chimney
Kd 0.26225066 0.26225066 0.24228112

newmtl pole
Kd 0.69387174 0.69387174 0.69387174
Ks 0.6 0.6 0.6
Ns 32

newmtl flag
Kd 0.8879231 0.52099556 0.033104766

newmtl cutter
Kd 0 0 0
"""


def gltf_box(lo: Array, hi: Array) -> tuple[Array, Array, npt.NDArray[np.uint16]]:
    """A box with flat faces: 4 corners and their normal per face."""
    positions: list[Array] = []
    normals: list[Array] = []
    indices: list[int] = []
    for axis in range(3):
        for side, value in ((-1.0, lo[axis]), (1.0, hi[axis])):
            u, v = [a for a in range(3) if a != axis]
            corners = []
            for cu, cv in ((0, 0), (1, 0), (1, 1), (0, 1)):
                p = np.empty(3)
                p[axis] = value
                p[u] = (lo[u], hi[u])[cu]
                p[v] = (lo[v], hi[v])[cv]
                corners.append(p)
            n = np.zeros(3)
            n[axis] = side
            base = len(positions)
            positions += corners
            normals += [n] * 4
            # Wound so the front face looks along the normal.
            quad = [0, 1, 2, 0, 2, 3]
            if np.dot(np.cross(corners[1] - corners[0], corners[2] - corners[0]), n) < 0:
                quad = [0, 2, 1, 0, 3, 2]
            indices += [base + k for k in quad]
    return np.array(positions), np.array(normals), np.array(indices, np.uint16)


def door_gltf() -> dict[str, Any]:
    """The door, its frame, and the clip that swings it open and shut; the
    buffer is embedded, so the model is one file."""
    blob = bytearray()
    views: list[dict[str, Any]] = []
    accessors: list[dict[str, Any]] = []

    def accessor(values: npt.ArrayLike, kind: str, dtype: Any = np.float32) -> int:
        array = np.asarray(values, dtype)
        data = array.tobytes()
        views.append({"buffer": 0, "byteOffset": len(blob), "byteLength": len(data)})
        blob.extend(data + b"\0" * (-len(data) % 4))
        entry: dict[str, Any] = {
            "bufferView": len(views) - 1,
            "count": len(array),
            "type": kind,
            "componentType": 5126 if dtype == np.float32 else 5123,
        }
        if kind == "VEC3" and dtype == np.float32:
            entry["min"], entry["max"] = array.min(axis=0).tolist(), array.max(axis=0).tolist()
        if kind == "SCALAR" and dtype == np.float32:
            entry["min"], entry["max"] = [float(array.min())], [float(array.max())]
        accessors.append(entry)
        return len(accessors) - 1

    def mesh(
        boxes: list[tuple[tuple[float, float, float], tuple[float, float, float]]], material: int
    ) -> dict[str, Any]:
        parts = [gltf_box(np.asarray(lo, float), np.asarray(hi, float)) for lo, hi in boxes]
        offsets = np.cumsum([0] + [len(p) for p, _, _ in parts[:-1]])
        positions = np.concatenate([p for p, _, _ in parts])
        normals = np.concatenate([n for _, n, _ in parts])
        indices = np.concatenate([i + o for (_, _, i), o in zip(parts, offsets)])
        return {
            "primitives": [
                {
                    "attributes": {"POSITION": accessor(positions, "VEC3"), "NORMAL": accessor(normals, "VEC3")},
                    "indices": accessor(indices, "SCALAR", np.uint16),
                    "material": material,
                }
            ]
        }

    frame = mesh(
        [
            ((-0.5, 0.0, -0.06), (-0.42, 1.8, 0.06)),
            ((0.42, 0.0, -0.06), (0.5, 1.8, 0.06)),
            ((-0.5, 1.72, -0.06), (0.5, 1.8, 0.06)),
        ],
        0,
    )
    # The panel hangs from its hinge at the node's origin (the frame's left post).
    panel = mesh([((0.0, 0.02, -0.03), (0.82, 1.7, 0.03)), ((0.68, 0.8, 0.03), (0.74, 0.86, 0.1))], 1)
    times = accessor([0.0, 1.0, 2.0], "SCALAR")
    half = np.radians(100.0) / 2
    turns = accessor([[0, 0, 0, 1], [0, np.sin(half), 0, np.cos(half)], [0, 0, 0, 1]], "VEC4")
    return {
        "asset": {"version": "2.0", "generator": "tools/make_sample_scene.py"},
        "scene": 0,
        "scenes": [{"nodes": [0, 1]}],
        "nodes": [{"name": "frame", "mesh": 0}, {"name": "door", "mesh": 1, "translation": [-0.42, 0.0, 0.0]}],
        "meshes": [frame, panel],
        "materials": [
            {"name": "frame", "pbrMetallicRoughness": {"baseColorFactor": [0.35, 0.33, 0.3, 1.0]}},
            {"name": "door", "pbrMetallicRoughness": {"baseColorFactor": [0.45, 0.22, 0.08, 1.0]}},
        ],
        "animations": [
            {
                "name": "swing",
                "channels": [{"sampler": 0, "target": {"node": 1, "path": "rotation"}}],
                "samplers": [{"input": times, "output": turns, "interpolation": "LINEAR"}],
            }
        ],
        "buffers": [
            {
                "byteLength": len(blob),
                "uri": "data:application/octet-stream;base64," + base64.b64encode(bytes(blob)).decode(),
            }
        ],
        "bufferViews": views,
        "accessors": accessors,
    }


def main() -> None:
    (OUT / "textures").mkdir(parents=True, exist_ok=True)
    save_png("textures/bricks.png", brick_texture())
    save_png("textures/planks.png", plank_texture())
    save_png("textures/shingles.png", shingle_texture())
    (OUT / "house.mtl").write_text(MTL)

    w = ObjWriter(["# The sample house, in tiles; y is up.", "mtllib house.mtl"])
    house(w)
    (OUT / "house.obj").write_text("\n".join(w.lines) + "\n")

    # A building on the next tile: never drawn here, but it casts its shadow.
    g = ObjWriter(["# A neighbouring building, in tiles; y is up."])
    g.box((-1.0, 0.0, 1.15), (-0.2, 2.2, 1.6))
    (OUT / "neighbour.obj").write_text("\n".join(g.lines) + "\n")

    (OUT / "door.gltf").write_text(json.dumps(door_gltf(), indent=1) + "\n")


if __name__ == "__main__":
    main()
