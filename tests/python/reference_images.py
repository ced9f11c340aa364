"""Sprites held against Blender's renders of the same model through the
game's camera (tools/blender_reference.py): how much of the silhouettes
agree, and whether the colours are the ones Blender shows."""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from PIL import Image

# Pixels darker than this (the sum of 8-bit channels) say little of hue.
_DARK = 100


@dataclass
class Sprite:
    """A sprite as RGB over a mask, and where the world's origin is in it."""

    rgb: np.ndarray  # (H, W, 3) float
    mask: np.ndarray  # (H, W) bool
    origin: tuple[int, int]  # (x, y) pixel whose top-left corner is the origin


def sprite(out: Path, name: str, sprite_name: str) -> Sprite:
    """One sprite of an object k4-render wrote into `out` (a trimmed canvas)."""
    meta = json.loads((out / f"{name}.json").read_text())
    frame = meta["frames"][sprite_name]
    image = Image.open(out / name / f"{sprite_name}.png")
    indices = np.asarray(image)
    palette = np.asarray(image.getpalette()[: 256 * 3], np.float64).reshape(-1, 3)
    return Sprite(palette[indices], indices != 0, (-frame["offset"]["x"], -frame["offset"]["y"]))


def reference(path: Path) -> Sprite:
    """Blender's render: alpha is the silhouette, colour the unlit surface."""
    rgba = np.asarray(Image.open(path).convert("RGBA"), np.float64)
    h, w = rgba.shape[:2]
    return Sprite(rgba[:, :, :3], rgba[:, :, 3] > 127, ((w - 1) // 2, (h - 1) // 2))


def _placed(s: Sprite, shape: tuple[int, int], centre: tuple[int, int], shift: tuple[int, int] = (0, 0)) -> Sprite:
    """`s` on a canvas of `shape` with its origin at `centre` (moved by `shift`)."""
    mask = np.zeros(shape, bool)
    rgb = np.zeros((*shape, 3))
    x0, y0 = centre[0] - s.origin[0] + shift[0], centre[1] - s.origin[1] + shift[1]
    h, w = s.mask.shape
    ys, xs = slice(max(0, y0), min(shape[0], y0 + h)), slice(max(0, x0), min(shape[1], x0 + w))
    sy, sx = slice(ys.start - y0, ys.stop - y0), slice(xs.start - x0, xs.stop - x0)
    mask[ys, xs], rgb[ys, xs] = s.mask[sy, sx], s.rgb[sy, sx]
    return Sprite(rgb, mask, centre)


def iou(ours: Sprite, theirs: Sprite, shift: tuple[int, int] = (0, 0)) -> float:
    """Intersection over union of the silhouettes, origins together (ours moved by `shift`)."""
    shape = (theirs.mask.shape[0] + 2 * ours.mask.shape[0], theirs.mask.shape[1] + 2 * ours.mask.shape[1])
    centre = (shape[1] // 2, shape[0] // 2)
    a, b = _placed(ours, shape, centre, shift).mask, _placed(theirs, shape, centre).mask
    union = (a | b).sum()
    return float((a & b).sum() / union) if union else 1.0


def best_shift(ours: Sprite, theirs: Sprite, reach: int = 6) -> tuple[float, tuple[int, int]]:
    """The best IoU with ours moved at most `reach` px each way, and the move."""
    moves = [(dx, dy) for dx in range(-reach, reach + 1) for dy in range(-reach, reach + 1)]
    return max((iou(ours, theirs, move), move) for move in moves)


def _chromaticity(rgb: np.ndarray) -> np.ndarray:
    return rgb / np.maximum(rgb.sum(axis=-1, keepdims=True), 1e-9)


def colour_differences(ours: Sprite, theirs: Sprite) -> dict[tuple[int, int, int], float]:
    """For each colour Blender shows (a region of the model), the median
    distance between its chromaticity and ours where both cover the pixel:
    shading and the palette's steps change brightness, not hue. Regions of
    fewer than 50 pixels, and dark pixels, are left out."""
    shape = (theirs.mask.shape[0] + 2 * ours.mask.shape[0], theirs.mask.shape[1] + 2 * ours.mask.shape[1])
    centre = (shape[1] // 2, shape[0] // 2)
    a, b = _placed(ours, shape, centre), _placed(theirs, shape, centre)
    both = a.mask & b.mask & (a.rgb.sum(axis=-1) > _DARK) & (b.rgb.sum(axis=-1) > _DARK)
    regions = np.round(b.rgb[both] / 16).astype(int)
    distance = np.linalg.norm(_chromaticity(a.rgb[both]) - _chromaticity(b.rgb[both]), axis=-1)
    found: dict[tuple[int, int, int], float] = {}
    for key in {tuple(int(v) for v in r) for r in regions}:
        here = (regions == key).all(axis=1)
        if here.sum() >= 50:
            found[key] = float(np.median(distance[here]))  # type: ignore[index]
    return found
