"""Vertex colours baked into a texture, so that they render as smooth
gradients through the renderer's nearest-texel lookup.

Every triangle gets half of a cell in an atlas: a cell of size s is s + 1
texels wide and s high, split along a staircase into two halves of
s (s + 1) / 2 texels each, so that no texel is shared. A triangle's UV
corners lie inside its own half, a little away from the staircase, so that
wherever the renderer looks one up it reads a texel of that triangle. Each
texel holds the triangle's colour averaged over the part of the texel the
triangle covers: inside the triangle, its colour at the texel centre.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from k4_renderer.core.arrays import FloatArray
from k4_renderer.core.fixed_order import inverse, norm, transform

# Texels along the model's bounding-box diagonal, before cells are rounded
# to a power of two: a texel per pixel or finer for a model drawn up to
# this many pixels across, more than an ordinary sprite.
TEXELS_ACROSS = 256
# So that a few large triangles cannot take the whole budget.
LARGEST_CELL = 128
# The renderer's textures are at most this many texels a side.
LONGEST_SIDE = 65535
# How far UV corners stay inside their half, in texels: far more than
# float32 rounding of a UV near 1 (about 1e-7 of the side), so a lookup
# never lands in the neighbouring half.
INSET = 0.125
# Sub-samples a side per texel for the covered part of a border texel.
_SUBSAMPLES = 8
# Texels filled per step, to bound the temporary arrays.
_CHUNK_TEXELS = 1 << 20


@dataclass
class Baked:
    texture: FloatArray  # (H, W, 3) linear RGB
    uvs: FloatArray  # (F, 3, 2): each triangle's corners, v = 0 at the top of the texture


@dataclass
class _Layout:
    width: int
    height: int
    origins: npt.NDArray[np.int64]  # (F, 2) top-left texel (x, y) of each triangle's cell
    second: npt.NDArray[np.bool_]  # (F,) the triangle takes the cell's second half


def bake(corners: npt.NDArray[np.float64], colours: FloatArray, diagonal: float, budget: int) -> Baked | None:
    """The atlas for triangles with `corners` (F, 3, 3) and corner `colours`
    (F, 3, 3) in linear RGB, within `budget` texels; `diagonal` is the size
    of the whole model, in the corners' units. None when even one texel per
    triangle does not fit."""
    sizes = _cell_sizes(corners, diagonal)
    while True:
        layout = _layout(sizes)
        if layout.width * layout.height <= budget and max(layout.width, layout.height) <= LONGEST_SIDE:
            break
        if sizes.max() == 1:
            return None
        # Halving every cell keeps the texel density the same over the model.
        sizes = np.maximum(sizes // 2, 1)
    texture = np.zeros((layout.height, layout.width, 3), np.float32)
    uvs = np.zeros((len(sizes), 3, 2), np.float64)
    for s in np.unique(sizes):
        for second in (False, True):
            members = np.flatnonzero((sizes == s) & (layout.second == second))
            if len(members) == 0:
                continue
            texels, weights, uv_corners = _half(int(s), second)
            origins = layout.origins[members]
            uvs[members] = origins[:, None, :] + uv_corners[None, :, :]
            step = max(1, _CHUNK_TEXELS // len(texels))
            for start in range(0, len(members), step):
                part = members[start : start + step]
                o = origins[start : start + step]
                rows = o[:, 1, None] + texels[None, :, 1]
                columns = o[:, 0, None] + texels[None, :, 0]
                texture[rows, columns] = _mix(weights, colours[part])
    uvs /= np.array([layout.width, layout.height], np.float64)
    return Baked(texture, uvs.astype(np.float32))


def _mix(weights: FloatArray, colours: FloatArray) -> FloatArray:
    """Each texel's colour (T, K, R) from its corner weights (K, C) and its
    triangle's corner colours (T, C, R), summed over the corners in order."""
    out: FloatArray = weights[None, :, 0, None] * colours[:, None, 0, :]
    for c in range(1, weights.shape[1]):
        out = out + weights[None, :, c, None] * colours[:, None, c, :]
    return out


def _cell_sizes(corners: npt.NDArray[np.float64], diagonal: float) -> npt.NDArray[np.int64]:
    """A power-of-two cell size per triangle from its longest edge, measured
    against the model's diagonal."""
    if not (math.isfinite(diagonal) and diagonal > 0):
        return np.ones(len(corners), np.int64)
    with np.errstate(over="ignore", invalid="ignore"):
        edges = norm(corners - np.roll(corners, 1, axis=1), axis=2).max(axis=1)
        wanted = np.nan_to_num(edges / diagonal * TEXELS_ACROSS, nan=1.0, posinf=LARGEST_CELL)
    powers = np.clip(np.rint(np.log2(np.maximum(wanted, 1.0))), 0, math.log2(LARGEST_CELL)).astype(np.int64)
    sizes: npt.NDArray[np.int64] = np.left_shift(1, powers)
    return sizes


def _layout(sizes: npt.NDArray[np.int64]) -> _Layout:
    """Cells in bands of one size each, largest first, in rows as wide as a
    square atlas would be."""
    distinct = np.unique(sizes)[::-1]
    counts = {int(s): int(np.count_nonzero(sizes == s)) for s in distinct}
    area = sum((n + 1) // 2 * (s + 1) * s for s, n in counts.items())
    width = max(int(distinct[0]) + 1, math.isqrt(area - 1) + 1 if area > 0 else 1)
    origins = np.zeros((len(sizes), 2), np.int64)
    second = np.zeros(len(sizes), bool)
    y = 0
    for s, n in counts.items():
        members = np.flatnonzero(sizes == s)
        per_row = width // (s + 1)
        pair = np.arange(n) // 2
        origins[members, 0] = pair % per_row * (s + 1)
        origins[members, 1] = y + pair // per_row * s
        second[members] = np.arange(n) % 2 == 1
        y += -(-((n + 1) // 2) // per_row) * s
    return _Layout(width, y, origins, second)


def _half(s: int, second: bool) -> tuple[npt.NDArray[np.int64], FloatArray, npt.NDArray[np.float64]]:
    """For one half of a cell of size s: its texels (K, 2) as (x, y) offsets,
    their weights of the triangle's three corners (K, 3), and where the
    corners lie in texel units (3, 2)."""
    e = INSET
    if second:
        x, y = np.meshgrid(np.arange(s + 1), np.arange(s), indexing="xy")
        keep = x + y >= s
        uv_corners = np.array([(s + 1 - e, s - e), (1 + 2 * e, s - e), (s + 1 - e, 2 * e)])
    else:
        x, y = np.meshgrid(np.arange(s), np.arange(s), indexing="xy")
        keep = x + y <= s - 1
        uv_corners = np.array([(e, e), (s - 2 * e, e), (e, s - 2 * e)])
    texels = np.stack([x[keep], y[keep]], axis=1).astype(np.int64)
    # Barycentric weights of sub-samples across each texel; a texel's weights
    # are their mean over the samples inside the triangle.
    offsets = (np.arange(_SUBSAMPLES) + 0.5) / _SUBSAMPLES
    sub = np.stack(np.meshgrid(offsets, offsets, indexing="xy"), axis=-1).reshape(-1, 2)
    points = texels[:, None, :] + sub[None, :, :]  # (K, S, 2)
    p0, p1, p2 = uv_corners
    basis = inverse(np.stack([p1 - p0, p2 - p0], axis=1))
    ab = transform(basis, points - p0)
    bary = np.concatenate([1.0 - ab.sum(axis=-1, keepdims=True), ab], axis=-1)  # (K, S, 3)
    inside: npt.NDArray[np.bool_] = np.all(bary >= 0, axis=-1)
    covered = inside.sum(axis=1)
    mean = (bary * inside[..., None]).sum(axis=1) / np.maximum(covered, 1)[:, None]
    # A texel the triangle barely touches takes the triangle's nearest colour.
    centre = np.clip(bary.mean(axis=1), 0.0, None)
    centre /= centre.sum(axis=1, keepdims=True)
    weights = np.where(covered[:, None] > 0, mean, centre)
    return texels, weights.astype(np.float32), uv_corners
