"""Draws the pictures that explain the material flags in docs/: each flag's
scene rendered without it and with it, side by side, enlarged.

    .venv/bin/python tools/flag_pictures.py [--out docs/images]
"""

from __future__ import annotations

import argparse
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

from k4_renderer import render_object
from k4_renderer.core.images import palette_image
from k4_renderer.inputs.material_map import MaterialMapping
from k4_renderer.inputs.task import ModelSpec, ObjectTask
from k4_renderer.inputs.views import ViewSet

BACKGROUND = (96, 103, 112)  # the page's
ZOOM = 4
GAP = 12


@dataclass(frozen=True)
class Variant:
    caption: str
    materials: dict[str, MaterialMapping]


def _faces(corners: list[tuple[float, float, float]], outward: tuple[float, float, float]) -> list[int]:
    """The quad's corner order whose normal points `outward`."""
    a, b, c = (np.asarray(corners[k]) for k in range(3))
    return [0, 1, 2, 3] if np.dot(np.cross(b - a, c - a), outward) > 0 else [3, 2, 1, 0]


def _box(lo: tuple[float, float, float], hi: tuple[float, float, float]) -> list[tuple[list, tuple]]:
    quads = []
    for axis in range(3):
        for side, value in ((-1, lo[axis]), (1, hi[axis])):
            others = [a for a in range(3) if a != axis]
            corners = []
            for u, v in ((0, 0), (1, 0), (1, 1), (0, 1)):
                p = [0.0, 0.0, 0.0]
                p[axis] = value
                p[others[0]] = (lo, hi)[u][others[0]]
                p[others[1]] = (lo, hi)[v][others[1]]
                corners.append(tuple(p))
            normal = tuple(float(side) if a == axis else 0.0 for a in range(3))
            quads.append((corners, normal))
    return quads


def _write_obj(path: Path, parts: dict[str, list[tuple[list, tuple]]], colours: dict[str, tuple]) -> None:
    lines, mtl, count = ["mtllib scene.mtl"], [], 0
    for name, quads in parts.items():
        mtl += [f"newmtl {name}", "Kd {} {} {}".format(*colours[name])]
        lines.append(f"usemtl {name}")
        for corners, normal in quads:
            lines += ["v {} {} {}".format(*c) for c in corners]
            lines.append("f " + " ".join(str(count + 1 + k) for k in _faces(corners, normal)))
            count += 4
    path.write_text("\n".join(lines) + "\n")
    (path.parent / "scene.mtl").write_text("\n".join(mtl) + "\n")


def _sprite(model: Path, materials: dict[str, MaterialMapping]) -> tuple[Image.Image, int, int]:
    task = ObjectTask(
        name="flag",
        source=model,
        models=(ModelSpec(model),),
        materials=materials,
        views=ViewSet(angles=(0.0,)),
        upt=0.5,
    )
    [sprite] = render_object(task, threads=1).sprites
    return palette_image(sprite.pixels).convert("RGBA"), sprite.x_offset, sprite.y_offset


def _panel(model: Path, variants: list[Variant]) -> Image.Image:
    drawn = [_sprite(model, v.materials) for v in variants]
    left = min(x for _, x, _ in drawn)
    top = min(y for _, _, y in drawn)
    width = max(x + im.width for im, x, _ in drawn) - left
    height = max(y + im.height for im, _, y in drawn) - top
    caption = 14
    cell_w, cell_h = width * ZOOM, height * ZOOM + caption
    sheet = Image.new("RGB", (len(drawn) * cell_w + (len(drawn) - 1) * GAP, cell_h), (255, 255, 255))
    draw = ImageDraw.Draw(sheet)
    for k, ((image, x, y), variant) in enumerate(zip(drawn, variants)):
        cell = Image.new("RGBA", (width, height), BACKGROUND + (255,))
        cell.alpha_composite(image, (x - left, y - top))
        at = k * (cell_w + GAP)
        sheet.paste(cell.convert("RGB").resize((cell_w, cell_h - caption), Image.Resampling.NEAREST), (at, 0))
        draw.text((at + 2, cell_h - caption + 1), variant.caption, fill=(0, 0, 0))
    return sheet


def _flags(*names: str, region: int | None = None) -> MaterialMapping:
    return MaterialMapping(region=region, flags=frozenset(names))


def pictures(folder: Path) -> dict[str, Image.Image]:
    colours = {"body": (0.8, 0.35, 0.2), "other": (0.25, 0.6, 0.3), "ground": (0.55, 0.6, 0.5)}
    body = _box((-0.25, 0.0, -0.25), (0.25, 0.7, 0.25))
    ground = [q for q in _box((-0.6, -0.05, -0.6), (0.6, 0.0, 0.6)) if q[1] == (0.0, 1.0, 0.0)]
    alone, pair, standing = folder / "alone", folder / "pair", folder / "standing"
    for sub in (alone, pair, standing):
        sub.mkdir()
    _write_obj(alone / "scene.obj", {"body": body}, colours)
    _write_obj(
        pair / "scene.obj",
        {"body": _box((-0.3, 0.0, -0.2), (0.0, 0.5, 0.2)), "other": _box((0.0, 0.0, -0.2), (0.3, 0.6, 0.2))},
        colours,
    )
    _write_obj(standing / "scene.obj", {"body": body, "ground": ground}, colours)
    aa = _flags("background-aa")
    return {
        "flags-background-aa.png": _panel(
            alone / "scene.obj",
            [
                Variant("no flag", {}),
                Variant("background-aa", {"body": aa}),
                Variant("background-aa-dark", {"body": _flags("background-aa-dark")}),
            ],
        ),
        "flags-no-bleed.png": _panel(
            pair / "scene.obj",
            [Variant("no flag", {}), Variant("no-bleed on the green", {"other": _flags("no-bleed")})],
        ),
        "flags-visible-mask.png": _panel(
            standing / "scene.obj",
            [
                Variant("box background-aa", {"body": aa}),
                Variant("ground visible-mask", {"body": aa, "ground": _flags("visible-mask")}),
                Variant("... and region 7", {"body": aa, "ground": _flags("visible-mask", region=7)}),
                Variant("ground a ghost", {"body": aa, "ground": MaterialMapping(mesh="ghost")}),
            ],
        ),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parents[1] / "docs" / "images")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        for name, image in pictures(Path(scratch)).items():
            image.save(args.out / name, optimize=True)
            print(args.out / name)


if __name__ == "__main__":
    main()
