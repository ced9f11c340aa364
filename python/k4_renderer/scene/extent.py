"""How large each view of a loaded object will be, known before rendering.

The renderer sizes a view's frame from the scene's bounding box projected
to the screen, one pixel of margin on every side; a model in the wrong
units can ask for a frame of 11,000 pixels and minutes of work. The frame
is worked out here the same way, in single precision, so an oversized
view is refused with advice before any memory is spent.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

_PROJECTION = np.array([[32.0, 0.0, -32.0], [-16.0, -39.191833, -16.0], [27.712812, -22.627417, 27.712812]], np.float32)


@dataclass(frozen=True)
class Extent:
    """A view's frame in pixels (the sprite is that frame cropped to what it covers)."""

    width: int
    height: int

    @property
    def side(self) -> int:
        return max(self.width, self.height)


# The frame of a view whose corners pass the largest single-precision number.
UNPLACEABLE = Extent(2**32, 2**32)


def projection(upt: float) -> npt.NDArray[np.float32]:
    with np.errstate(over="ignore"):  # a tile too small to place anything is said by the caller
        return (_PROJECTION / np.float32(upt)).astype(np.float32)


# The box around a scene's points as (lowest, highest) corners.
Bounds = tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]


def world_bounds(points: Sequence[npt.NDArray[np.float32]]) -> Bounds | None:
    """The box around the finite points of all meshes, or None when empty."""
    finite = [p[np.isfinite(p).all(axis=1)] for p in points if len(p)]
    finite = [p for p in finite if len(p)]
    if not finite:
        return None
    lo = np.min([p.min(axis=0) for p in finite], axis=0).astype(np.float32)
    hi = np.max([p.max(axis=0) for p in finite], axis=0).astype(np.float32)
    return lo, hi


def union_bounds(boxes: Iterable[Bounds | None]) -> Bounds | None:
    """The box around these boxes: the box world_bounds gives for all their points at once."""
    found = [b for b in boxes if b is not None]
    if not found:
        return None
    return np.min([b[0] for b in found], axis=0), np.max([b[1] for b in found], axis=0)


def view_extent(bounds: Bounds | None, view: npt.NDArray[np.float32], upt: float) -> Extent:
    """The frame of one view (matrix `view`) of a scene with these bounds."""
    if bounds is None:
        return Extent(3, 3)
    lo, hi = bounds
    p, v = projection(upt), view.astype(np.float32)
    corners = np.array([[x, y, z] for x in (lo[0], hi[0]) for y in (lo[1], hi[1]) for z in (lo[2], hi[2])], np.float32)
    x, y, z = corners[:, 0], corners[:, 1], corners[:, 2]
    with np.errstate(invalid="ignore", over="ignore"):
        # The renderer's own products, in its order and precision: each
        # entry of projection x view summed over k in order, then each
        # corner's row dot (x, then y, then z). A matrix product here could
        # round differently and move the frame's edge by a pixel.
        m = np.array(
            [[(p[r, 0] * v[0, c] + p[r, 1] * v[1, c]) + p[r, 2] * v[2, c] for c in range(3)] for r in range(2)],
            np.float32,
        )
        screen = np.stack([(m[r, 0] * x + m[r, 1] * y) + m[r, 2] * z for r in range(2)], axis=1)
        low, high = np.floor(screen.min(axis=0)), np.ceil(screen.max(axis=0))
        size = high - low + 3.0
    if not np.isfinite(size).all():
        return UNPLACEABLE
    return Extent(int(size[0]), int(size[1]))


def _round_down(value: float) -> float:
    """Two significant digits, rounded towards zero."""
    if value <= 0 or not math.isfinite(value):
        return value
    step = 10.0 ** (math.floor(math.log10(value)) - 1)
    return math.floor(value / step) * step


def _round_up(value: float) -> float:
    if value <= 0 or not math.isfinite(value):
        return value
    step = 10.0 ** (math.floor(math.log10(value)) - 1)
    return math.ceil(value / step) * step


def _number(value: float) -> str:
    return f"{value:.6g}"


def advice(
    extent: Extent, limit: int, scale: float | None, upt: float, fit: bool, tiles: tuple[float, float] | None = None
) -> str:
    """The options that would bring a view of this size under `limit`:
    `scale` is the one scale of a lone model (None when a description places
    several), `upt` the units per tile, `tiles` the object's height and width
    in tiles as it stands."""
    shrink = (limit - 3) / max(extent.side, 1) * 0.95  # the margin keeps the frame inside after rounding
    options = []
    if scale is not None:
        options.append(f"--scale {_number(_round_down(scale * shrink))}")
    options.append(f"--upt {_number(_round_up(upt / shrink))}")
    if tiles is not None and all(math.isfinite(t) and t > 0 for t in tiles):
        height, width = tiles
        options.append(f"--height-tiles up to {_number(_round_down(height * shrink))}")
        options.append(f"--width-tiles up to {_number(_round_down(width * shrink))}")
    if not fit:
        options.append("--fit")
    return _either(options)


# The side a view grown by grow_advice's options is about.
GROWN_SIDE = 64


def grow_advice(extent: Extent, scale: float | None, upt: float) -> str:
    """The options that would make a tiny view of this size about GROWN_SIDE
    pixels a side: `scale` is the one scale of a lone model, or None."""
    grow = GROWN_SIDE / max(extent.side - 3, 1)
    options = []
    if scale is not None:
        options.append(f"--scale {_number(_round_down(scale * grow))}")
    options += [f"--upt {_number(_round_up(upt / grow))}", "--height-tiles 1", "--fit"]
    return _either(options)


def _either(options: list[str]) -> str:
    return "try " + ", ".join(options[:-1]) + (" or " if len(options) > 1 else "") + options[-1]
