"""Render a small scene (or a Wavefront OBJ model) to palette-indexed sprites.

The sample scene is built here from boxes and prisms: a brick house with a
remappable shingle roof on a grass base plate, a flag pole, an invisible
neighbouring building that only casts its shadow, and a mask that cuts a
notch out of the plate. It is rendered in the four isometric rotations plus a
silhouette; each sprite is written as a "P" mode PNG in the game palette,
together with an enlarged preview sheet.

    python examples/render_sprites.py [--out DIR] [--obj MODEL.obj]
        [--upt 1.0] [--dither none|floyd-steinberg|bayer|blue-noise]
        [--scale 4]
"""

from __future__ import annotations

import argparse
import logging
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import trimesh
from PIL import Image, ImageDraw, PngImagePlugin

import _k4_renderer as k4

REPO_ROOT = Path(__file__).resolve().parents[1]
DEFAULT_OUT = REPO_ROOT / "out" / "sprites"

DITHER_MODES = {
    "none": k4.DITHER_NONE,
    "floyd-steinberg": k4.DITHER_FLOYD_STEINBERG,
    "bayer": k4.DITHER_BAYER,
    "blue-noise": k4.DITHER_BLUE_NOISE,
}

VIEW_ANGLES = (0, 90, 180, 270)
PREVIEW_BACKGROUND = (96, 104, 112)
PREVIEW_LABEL_COLOR = (235, 235, 235)
PREVIEW_ORIGIN_COLOR = (150, 160, 170)


# ---------------------------------------------------------------------------
# Lights and materials


@dataclass
class Light:
    """What the module reads from a light: type, shadow, intensity, direction."""

    type: int
    shadow: bool
    intensity: float
    direction: np.ndarray


def default_lights() -> list[k4.Light]:  # the Protocol from the type stub
    # Directions point towards the light and are relative to the viewer, so
    # the sun stays at the upper left of the screen in every rotation.
    return [
        Light(k4.LIGHT_HEMI, False, 0.45, np.array([0.0, 1.0, 0.0], np.float32)),
        Light(k4.LIGHT_DIFFUSE, True, 0.9, unit([-1.0, 1.6, 0.35])),
        Light(k4.LIGHT_SPECULAR, True, 0.35, unit([-1.0, 1.6, 0.35])),
    ]


def unit(v) -> np.ndarray:
    v = np.asarray(v, np.float32)
    return v / np.linalg.norm(v)


def srgb_to_linear(srgb) -> np.ndarray:
    """sRGB components in [0, 1] to linear RGB (float32)."""
    c = np.asarray(srgb, np.float32)
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4).astype(np.float32)


def material(color=None, texture=None, flags=0, region=0, specular=0.0, exponent=16.0, ambient=0.03) -> dict:
    """A material dict; `color` is sRGB in [0, 1], `texture` linear RGB."""
    m = {
        "flags": flags,
        "region": region,
        "specular_exponent": exponent,
        "specular_color": [specular] * 3,
        "ambient_color": [ambient] * 3,
    }
    if texture is not None:
        m["flags"] |= k4.MATERIAL_HAS_TEXTURE
        m["texture"] = texture
    else:
        m["color"] = srgb_to_linear(color).tolist()
    return m


# ---------------------------------------------------------------------------
# Procedural textures (sRGB drawn, stored linear)


def brick_texture(size: int = 64, rows: int = 8, bricks_per_row: int = 4, seed: int = 1) -> np.ndarray:
    rng = np.random.default_rng(seed)
    row_h, brick_w = size // rows, size // bricks_per_row
    mortar = np.array([0.72, 0.70, 0.64])
    tex = np.empty((size, size, 3))
    for r in range(rows):
        shift = (brick_w // 2) * (r % 2)
        for b in range(bricks_per_row + 1):
            tone = np.array([0.62, 0.27, 0.18]) * rng.uniform(0.8, 1.15)
            cols = (np.arange(b * brick_w, (b + 1) * brick_w) + shift) % size
            tex[r * row_h:(r + 1) * row_h, cols] = tone
            tex[r * row_h:(r + 1) * row_h, cols[0]] = mortar
        tex[r * row_h] = mortar
    return srgb_to_linear(np.clip(tex, 0, 1))


def shingle_texture(size: int = 32, rows: int = 4, seed: int = 2) -> np.ndarray:
    # Light greys: remappable materials keep only the brightness.
    rng = np.random.default_rng(seed)
    row_h, tile_w = size // rows, size // 4
    tex = np.empty((size, size, 3))
    for r in range(rows):
        shift = (tile_w // 2) * (r % 2)
        for t in range(5):
            cols = (np.arange(t * tile_w, (t + 1) * tile_w) + shift) % size
            tex[r * row_h:(r + 1) * row_h, cols] = rng.uniform(0.62, 0.78)
            tex[r * row_h:(r + 1) * row_h, cols[0]] = 0.45
        tex[(r + 1) * row_h - 1] = 0.45
    return srgb_to_linear(tex)


def plank_texture(size: int = 16, planks: int = 4, seed: int = 3) -> np.ndarray:
    rng = np.random.default_rng(seed)
    width = size // planks
    tex = np.empty((size, size, 3))
    for p in range(planks):
        grain = rng.uniform(0.9, 1.05, (size, 1, 1))
        tex[:, p * width:(p + 1) * width] = np.array([0.50, 0.32, 0.17]) * rng.uniform(0.85, 1.1) * grain
        tex[:, p * width] = [0.28, 0.17, 0.09]
    return srgb_to_linear(np.clip(tex, 0, 1))


# ---------------------------------------------------------------------------
# Geometry: flat-shaded polygons gathered into meshes


@dataclass
class MeshArrays:
    """The per-mesh arrays in the types add_mesh takes."""

    vertices: np.ndarray  # (N, 3) float32
    normals: np.ndarray  # (N, 3) float32
    uvs: np.ndarray  # (N, 2) float32
    faces: np.ndarray  # (F, 3) uint32
    face_materials: np.ndarray  # (F,) uint32


@dataclass
class Geometry:
    """Collects flat-shaded polygons; each polygon gets its own vertices."""

    vertices: list = field(default_factory=list)
    normals: list = field(default_factory=list)
    uvs: list = field(default_factory=list)
    faces: list = field(default_factory=list)
    face_materials: list = field(default_factory=list)

    def polygon(self, corners, outward, material_index: int, uv_repeat: float = 1.0) -> None:
        """Adds a planar convex polygon, wound so that its front faces `outward`."""
        corners = np.asarray(corners, np.float32)
        normal = unit(np.cross(corners[1] - corners[0], corners[2] - corners[0]))
        if np.dot(normal, outward) < 0:
            corners, normal = corners[::-1], -normal
        base = len(self.vertices)
        for c in corners:
            self.vertices.append(c)
            self.normals.append(normal)
            self.uvs.append(planar_uv(c, normal) * uv_repeat)
        for k in range(1, len(corners) - 1):
            self.faces.append((base, base + k, base + k + 1))
            self.face_materials.append(material_index)

    def box(self, lo, hi, material_index: int, uv_repeat: float = 1.0, skip_bottom: bool = False,
            top_material: int | None = None) -> None:
        lo, hi = np.asarray(lo, np.float32), np.asarray(hi, np.float32)
        for axis in range(3):
            for side, bound in ((-1, lo), (1, hi)):
                if axis == 1 and side == -1 and skip_bottom:
                    continue
                index = top_material if (axis == 1 and side == 1 and top_material is not None) else material_index
                self.polygon(box_face(lo, hi, axis, bound[axis]), axis_vector(axis, side), index, uv_repeat)

    def arrays(self) -> MeshArrays:
        return MeshArrays(
            np.array(self.vertices, np.float32).reshape(-1, 3),
            np.array(self.normals, np.float32).reshape(-1, 3),
            np.array(self.uvs, np.float32).reshape(-1, 2),
            np.array(self.faces, np.uint32).reshape(-1, 3),
            np.array(self.face_materials, np.uint32),
        )


def axis_vector(axis: int, sign: float) -> np.ndarray:
    v = np.zeros(3, np.float32)
    v[axis] = sign
    return v


def box_face(lo, hi, axis: int, value: float) -> np.ndarray:
    """The four corners of the box face lying in the plane `axis` = value."""
    a, b = [i for i in range(3) if i != axis]
    corners = []
    for pa, pb in ((lo[a], lo[b]), (hi[a], lo[b]), (hi[a], hi[b]), (lo[a], hi[b])):
        c = np.empty(3, np.float32)
        c[axis], c[a], c[b] = value, pa, pb
        corners.append(c)
    return np.array(corners)


def planar_uv(p, normal) -> np.ndarray:
    # Project on the plane the face is most parallel to; v runs down walls.
    n = np.abs(normal)
    if n[1] >= n[0] and n[1] >= n[2]:
        return np.array([p[0], p[2]], np.float32)
    if n[0] >= n[2]:
        return np.array([p[2], -p[1]], np.float32)
    return np.array([p[0], -p[1]], np.float32)


def gable_roof(g: Geometry, x0, x1, z0, z1, eave_y, ridge_y, roof: int, gable: int, roof_uv: float,
               gable_uv: float) -> None:
    """A closed prism with its ridge along x; the triangular ends get `gable`."""
    zm = 0.5 * (z0 + z1)
    e0, e1 = (x0, eave_y, z0), (x1, eave_y, z0)
    f0, f1 = (x0, eave_y, z1), (x1, eave_y, z1)
    r0, r1 = (x0, ridge_y, zm), (x1, ridge_y, zm)
    g.polygon([e0, e1, r1, r0], (0, 1, -1), roof, roof_uv)
    g.polygon([f0, f1, r1, r0], (0, 1, 1), roof, roof_uv)
    g.polygon([e0, f0, r0], (-1, 0, 0), gable, gable_uv)
    g.polygon([e1, f1, r1], (1, 0, 0), gable, gable_uv)
    g.polygon([e0, e1, f1, f0], (0, -1, 0), roof, roof_uv)


# ---------------------------------------------------------------------------
# Scenes


@dataclass
class SceneMesh:
    arrays: MeshArrays
    materials: list
    mask: int = 0
    matrix: np.ndarray = field(default_factory=lambda: np.eye(3, dtype=np.float32))
    translation: np.ndarray = field(default_factory=lambda: np.zeros(3, np.float32))

    def add_to(self, context) -> None:
        a = self.arrays
        context.add_mesh(a.vertices, a.normals, a.uvs, a.faces, a.face_materials, self.materials, self.matrix,
                         self.translation, mask=self.mask)


def base_plate() -> SceneMesh:
    g = Geometry()
    g.box((-1.0, 0.0, -1.0), (1.0, 0.12, 1.0), 1, top_material=0)
    grass = material((0.36, 0.55, 0.22))
    dirt = material((0.45, 0.33, 0.22), region=5)
    return SceneMesh(g.arrays(), [grass, dirt])


def house() -> SceneMesh:
    g = Geometry()
    g.box((-0.55, 0.12, -0.35), (0.55, 0.72, 0.35), 0, uv_repeat=2.0, skip_bottom=True)
    g.box((-0.12, 0.12, -0.38), (0.12, 0.5, -0.35), 1, uv_repeat=4.0, skip_bottom=True)
    gable_roof(g, -0.55, 0.55, -0.47, 0.47, 0.72, 1.1, roof=2, gable=0, roof_uv=4.0, gable_uv=2.0)
    g.box((0.25, 0.8, 0.05), (0.38, 1.22, 0.18), 3, skip_bottom=True)
    walls = material(texture=brick_texture())
    door = material(texture=plank_texture())
    roof = material(texture=shingle_texture(), flags=k4.MATERIAL_IS_REMAPPABLE, region=2, specular=0.25)
    chimney = material((0.55, 0.55, 0.53), region=4)
    return SceneMesh(g.arrays(), [walls, door, roof, chimney])


def flag_pole() -> SceneMesh:
    # The pole is thinner than a pixel in places; background anti-aliasing
    # keeps it a continuous line.
    g = Geometry()
    g.box((0.725, 0.12, -0.715), (0.74, 1.45, -0.7), 0, skip_bottom=True)
    g.box((0.74, 1.2, -0.712), (1.04, 1.42, -0.703), 1)
    pole = material((0.85, 0.85, 0.85), flags=k4.MATERIAL_BACKGROUND_AA, specular=0.6, exponent=32)
    flag = material((0.95, 0.75, 0.2), flags=k4.MATERIAL_IS_REMAPPABLE, region=3)
    return SceneMesh(g.arrays(), [pole, flag])


def neighbour_shadow_caster() -> SceneMesh:
    # A building on the next tile: invisible here, but it casts its shadow.
    g = Geometry()
    g.box((-1.0, 0.0, 1.15), (-0.2, 2.2, 1.6), 0)
    return SceneMesh(g.arrays(), [material((0.5, 0.5, 0.5))], mask=k4.MESH_GHOST)


def corner_cut() -> SceneMesh:
    # Whatever this box covers on screen is left empty: a notch in the plate.
    g = Geometry()
    g.box((-1.05, -0.05, -1.05), (-0.6, 0.14, -0.6), 0)
    return SceneMesh(g.arrays(), [material((0.0, 0.0, 0.0))], mask=k4.MESH_MASK)


def sample_scene() -> list[SceneMesh]:
    return [base_plate(), house(), flag_pole(), neighbour_shadow_caster(), corner_cut()]


def scale_tiles(meshes: list[SceneMesh], upt: float) -> list[SceneMesh]:
    """The sample scene is modelled in tiles; place it in world units."""
    for m in meshes:
        m.matrix = (m.matrix * upt).astype(np.float32)
        m.translation = (m.translation * upt).astype(np.float32)
    return meshes


def obj_scene(path: Path, upt: float) -> list[SceneMesh]:
    # Without scipy, trimesh logs a traceback each time it computes vertex
    # normals on its slower path; the result is the same.
    logging.getLogger("trimesh").setLevel(logging.ERROR)
    # Unprocessed, the vertices stay split where the file splits them, so a
    # model's hard edges do not get their normals averaged away.
    mesh = trimesh.load(path, force="mesh", process=False)
    arrays = MeshArrays(
        np.asarray(mesh.vertices, np.float32),
        np.asarray(mesh.vertex_normals, np.float32),
        obj_uvs(mesh),
        np.asarray(mesh.faces, np.uint32),
        np.zeros(len(mesh.faces), np.uint32),
    )
    texture = obj_texture(mesh)
    mat = material(texture=texture) if texture is not None else material((0.86, 0.7, 0.45), specular=0.2)
    matrix, translation = fit_to_tiles(mesh.bounds, upt)
    return [SceneMesh(arrays, [mat], matrix=matrix, translation=translation)]


def obj_uvs(mesh) -> np.ndarray:
    uv = getattr(mesh.visual, "uv", None)
    if uv is None or len(uv) != len(mesh.vertices):
        return np.zeros((len(mesh.vertices), 2), np.float32)
    uv = np.asarray(uv, np.float32).copy()
    uv[:, 1] = 1.0 - uv[:, 1]  # OBJ puts v = 0 at the bottom of the image
    return uv


def obj_texture(mesh) -> np.ndarray | None:
    if getattr(mesh.visual, "kind", None) != "texture":
        return None
    mat = getattr(mesh.visual, "material", None)
    image = getattr(mat, "image", None) or getattr(mat, "baseColorTexture", None)
    if image is None:
        return None
    return srgb_to_linear(np.asarray(image.convert("RGB"), np.float32) / 255.0)


def fit_to_tiles(bounds, upt: float, footprint: float = 1.5, max_height: float = 3.0):
    """Scale and offset that stand a model on the origin, about 1.5 tiles wide."""
    lo, hi = np.asarray(bounds, np.float64)
    size = np.maximum(hi - lo, 1e-9)
    s = min(footprint / max(size[0], size[2]), max_height / size[1]) * upt
    centre = np.array([(lo[0] + hi[0]) / 2, lo[1], (lo[2] + hi[2]) / 2])
    return (np.eye(3) * s).astype(np.float32), (-centre * s).astype(np.float32)


# ---------------------------------------------------------------------------
# Rendering


def view_matrix(degrees: int) -> np.ndarray:
    """Rotation about world y (up); multiples of 90 degrees come out exact."""
    t = np.radians(degrees)
    c, s = np.cos(t), np.sin(t)
    return np.round([[c, 0, s], [0, 1, 0], [-s, 0, c]], 9).astype(np.float32)


@dataclass
class Sprite:
    label: str
    filename: str
    result: dict
    seconds: float


def render_all(context, meshes: list[SceneMesh], prefix: str) -> list[Sprite]:
    context.begin_render()
    try:
        for m in meshes:
            m.add_to(context)
        context.finalize_render()
        sprites = [timed_render(context.render_view, d, f"view {d}", f"{prefix}_view_{d:03d}.png") for d in VIEW_ANGLES]
        sprites.append(timed_render(context.render_silhouette, 0, "silhouette", f"{prefix}_silhouette.png"))
    finally:
        context.end_render()
    return sprites


def timed_render(render, degrees: int, label: str, filename: str) -> Sprite:
    start = time.perf_counter()
    result = render(view_matrix(degrees))
    return Sprite(label, filename, result, time.perf_counter() - start)


# ---------------------------------------------------------------------------
# Output


def palette_image(pixels: np.ndarray, palette: np.ndarray) -> Image.Image:
    h, w = pixels.shape
    image = Image.frombytes("P", (w, h), np.ascontiguousarray(pixels, np.uint8).tobytes())
    image.putpalette(palette.astype(np.uint8).tobytes())
    image.info["transparency"] = 0
    return image


def save_sprite(sprite: Sprite, palette: np.ndarray, out_dir: Path) -> Path:
    # The screen offsets travel with the sprite as text chunks.
    info = PngImagePlugin.PngInfo()
    info.add_text("x_offset", str(sprite.result["x_offset"]))
    info.add_text("y_offset", str(sprite.result["y_offset"]))
    path = out_dir / sprite.filename
    palette_image(sprite.result["pixels"], palette).save(path, transparency=0, pnginfo=info)
    return path


def common_frame(sprites: list[Sprite]) -> tuple[int, int, int, int]:
    """Screen rectangle (left, top, right, bottom) holding every sprite."""
    rs = [s.result for s in sprites]
    left = min(r["x_offset"] for r in rs)
    top = min(r["y_offset"] for r in rs)
    right = max(r["x_offset"] + r["width"] for r in rs)
    bottom = max(r["y_offset"] + r["height"] for r in rs)
    return left, top, right, bottom


def preview_sheet(sprites: list[Sprite], palette: np.ndarray, scale: int, margin: int = 4, label_h: int = 16):
    """All sprites side by side, each placed by its offset about a shared origin."""
    left, top, right, bottom = common_frame(sprites)
    cell_w, cell_h = right - left + 2 * margin, bottom - top + 2 * margin
    sheet = Image.new("RGB", (cell_w * len(sprites) * scale, cell_h * scale + label_h), PREVIEW_BACKGROUND)
    draw = ImageDraw.Draw(sheet)
    for k, sprite in enumerate(sprites):
        r = sprite.result
        rgba = palette_image(r["pixels"], palette).convert("RGBA")
        rgba = rgba.resize((r["width"] * scale, r["height"] * scale), Image.NEAREST)
        x0 = k * cell_w * scale
        origin = (x0 + (margin - left) * scale, label_h + (margin - top) * scale)
        draw_origin_mark(draw, origin, scale)
        sheet.paste(rgba, (origin[0] + r["x_offset"] * scale, origin[1] + r["y_offset"] * scale), rgba)
        draw.text((x0 + 4, 2), sprite.label, fill=PREVIEW_LABEL_COLOR)
    return sheet


def draw_origin_mark(draw: ImageDraw.ImageDraw, at: tuple[int, int], scale: int) -> None:
    x, y = at
    arm = 2 * scale
    draw.line((x - arm, y, x + arm, y), fill=PREVIEW_ORIGIN_COLOR)
    draw.line((x, y - arm, x, y + arm), fill=PREVIEW_ORIGIN_COLOR)


def report(sprites: list[Sprite], paths: list[Path]) -> None:
    for sprite, path in zip(sprites, paths):
        r = sprite.result
        print(f"  {sprite.label:<11} {r['width']:>4}x{r['height']:<4} offset ({r['x_offset']:>4}, {r['y_offset']:>4})"
              f"  {sprite.seconds * 1000:8.1f} ms  {path}")


# ---------------------------------------------------------------------------


def parse_args(argv=None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--obj", type=Path, help="render this Wavefront OBJ model instead of the sample scene")
    p.add_argument("--out", type=Path, default=DEFAULT_OUT, help=f"output directory (default {DEFAULT_OUT})")
    p.add_argument("--upt", type=float, default=1.0, help="world units per map tile (default 1.0)")
    p.add_argument("--dither", choices=sorted(DITHER_MODES), default="floyd-steinberg",
                   help="dithering used when matching palette colours (default floyd-steinberg)")
    p.add_argument("--scale", type=int, default=4, help="enlargement of the preview sheet (default 4)")
    args = p.parse_args(argv)
    if args.upt <= 0:
        p.error("--upt must be positive")
    if args.scale < 1:
        p.error("--scale must be at least 1")
    if args.obj is not None and not args.obj.is_file():
        p.error(f"no such file: {args.obj}")
    return args


def main(argv=None) -> int:
    args = parse_args(argv)
    run_start = time.perf_counter()
    if args.obj is not None:
        meshes, prefix = obj_scene(args.obj, args.upt), args.obj.stem
    else:
        meshes, prefix = scale_tiles(sample_scene(), args.upt), "house"

    context = k4.Context(default_lights(), DITHER_MODES[args.dither], 1.0, args.upt)
    sprites = render_all(context, meshes, prefix)

    palette = k4.palette_rgb()
    args.out.mkdir(parents=True, exist_ok=True)
    paths = [save_sprite(s, palette, args.out) for s in sprites]
    preview = args.out / f"{prefix}_preview.png"
    preview_sheet(sprites, palette, args.scale).save(preview)

    print(f"Rendered {len(meshes)} mesh(es) from {args.obj or 'the sample scene'}, upt {args.upt}, "
          f"dither {args.dither}:")
    report(sprites, paths)
    print(f"  preview     {preview}")
    print(f"Total {time.perf_counter() - run_start:.2f} s")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
