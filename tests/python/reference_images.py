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
# Blender's colours less saturated than this are greys; ours less than
# _NO_HUE have no hue to speak of.
_GREY, _NO_HUE = 0.25, 0.1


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


def _placed(s: Sprite, shape: tuple[int, int], centre: tuple[int, int]) -> Sprite:
    """`s` on a canvas of `shape` with its origin at `centre`."""
    mask = np.zeros(shape, bool)
    rgb = np.zeros((*shape, 3))
    x0, y0 = centre[0] - s.origin[0], centre[1] - s.origin[1]
    h, w = s.mask.shape
    ys, xs = slice(max(0, y0), min(shape[0], y0 + h)), slice(max(0, x0), min(shape[1], x0 + w))
    sy, sx = slice(ys.start - y0, ys.stop - y0), slice(xs.start - x0, xs.stop - x0)
    mask[ys, xs], rgb[ys, xs] = s.mask[sy, sx], s.rgb[sy, sx]
    return Sprite(rgb, mask, centre)


def _overlaid(ours: Sprite, theirs: Sprite) -> tuple[Sprite, Sprite]:
    """Both on one canvas large enough for either, their origins together."""
    shape = (theirs.mask.shape[0] + 2 * ours.mask.shape[0], theirs.mask.shape[1] + 2 * ours.mask.shape[1])
    centre = (shape[1] // 2, shape[0] // 2)
    return _placed(ours, shape, centre), _placed(theirs, shape, centre)


def iou(ours: Sprite, theirs: Sprite) -> float:
    """Intersection over union of the silhouettes, origins together."""
    a, b = (s.mask for s in _overlaid(ours, theirs))
    union = (a | b).sum()
    return float((a & b).sum() / union) if union else 1.0


def _hue_saturation(rgb: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """HSV hue in degrees and saturation of (..., 3) colours."""
    high, low = rgb.max(axis=-1), rgb.min(axis=-1)
    spread = np.maximum(high - low, 1e-9)
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    hue = np.where(high == r, (g - b) / spread % 6, np.where(high == g, (b - r) / spread + 2, (r - g) / spread + 4))
    return hue * 60.0, (high - low) / np.maximum(high, 1e-9)


def colour_differences(ours: Sprite, theirs: Sprite) -> dict[tuple[int, int, int], tuple[bool, float]]:
    """For each colour Blender shows (a region of the model), how far ours
    strays where both cover the pixel, and whether Blender's is a grey:
    shading and the palette's steps change brightness and saturation, not
    hue. Where Blender's colour has a hue, the median difference of hues
    over 180 degrees (a pixel of ours without one counts as 1); where it is
    a grey, the median saturation of ours (the palette's greys are tinted a
    little). Regions of fewer than 50 pixels, and dark pixels, are left
    out."""
    a, b = _overlaid(ours, theirs)
    both = a.mask & b.mask & (a.rgb.sum(axis=-1) > _DARK) & (b.rgb.sum(axis=-1) > _DARK)
    regions = np.round(b.rgb[both] / 16).astype(int)
    our_hue, our_saturation = _hue_saturation(a.rgb[both])
    their_hue, their_saturation = _hue_saturation(b.rgb[both])
    turn = np.abs(our_hue - their_hue) % 360.0
    strays = np.where(our_saturation < _NO_HUE, 1.0, np.minimum(turn, 360.0 - turn) / 180.0)
    found: dict[tuple[int, int, int], tuple[bool, float]] = {}
    for key in {tuple(int(v) for v in r) for r in regions}:
        here = (regions == key).all(axis=1)
        if here.sum() < 50:
            continue
        grey = float(np.median(their_saturation[here])) < _GREY
        found[key] = grey, float(np.median(our_saturation[here] if grey else strays[here]))  # type: ignore[index]
    return found
