"""Which views of an object are rendered, their matrices and sprite names."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from k4_renderer.core.defaults import DEFAULT_TILT, DEFAULT_VIEW_COUNT
from k4_renderer.core.fixed_order import matmul

SILHOUETTE = "silhouette"

# The camera's horizontal axis in world space (screen x of the projection);
# tilting turns the object about it.
_SCREEN_X = np.array([1.0, 0.0, -1.0]) / math.sqrt(2.0)


def even_angles(count: int) -> tuple[float, ...]:
    """`count` rotations evenly spread over the full turn, starting at 0."""
    if count < 1:
        raise ValueError("the number of views must be at least 1")
    return tuple(360.0 * k / count for k in range(count))


@dataclass(frozen=True)
class ViewSet:
    """Rotations about the vertical axis (degrees, ascending, in [0, 360)),
    a tilt towards the viewer in degrees, and whether a silhouette is made."""

    angles: tuple[float, ...] = even_angles(DEFAULT_VIEW_COUNT)
    tilt: float = DEFAULT_TILT
    silhouette: bool = False

    def sprite_names(self) -> list[str]:
        names = [sprite_name(a) for a in self.angles]
        return names + [SILHOUETTE] if self.silhouette else names


def frame_sprite_name(clip: str, view: str, index: int) -> str:
    """An animation frame's sprite: `walk_view_045_007`."""
    return f"{clip}_{view}_{index:03d}"


def normalized_angles(angles: list[float] | tuple[float, ...]) -> tuple[float, ...]:
    """Angles folded into [0, 360) and sorted, so that names sort in view order."""
    if not angles:
        raise ValueError("at least one angle is needed")
    folded = sorted(float(a) % 360.0 for a in angles)
    names = [sprite_name(a) for a in folded]
    if len(set(names)) != len(names):
        raise ValueError("angles repeat (after folding into 0..360)")
    return tuple(folded)


def sprite_name(angle: float) -> str:
    """`view_045`, or `view_005.625` for a fractional angle: zero-padded so
    that sorting by name sorts by angle."""
    rounded = round(angle, 3)
    if rounded == int(rounded):
        return f"view_{int(rounded):03d}"
    return f"view_{rounded:07.3f}".rstrip("0")


def _rotation(axis: npt.NDArray[np.float64], degrees: float) -> npt.NDArray[np.float64]:
    t = math.radians(degrees)
    c, s = math.cos(t), math.sin(t)
    x, y, z = axis
    k = np.array([[0, -z, y], [z, 0, -x], [-y, x, 0]])
    return np.eye(3) * c + s * k + (1 - c) * np.outer(axis, axis)


def view_matrix(angle: float, tilt: float = 0.0) -> npt.NDArray[np.float32]:
    """Turns the world by `angle` about y, then tilts its top towards the
    viewer by `tilt`. Quarter turns come out exact."""
    t = math.radians(angle)
    c, s = math.cos(t), math.sin(t)
    m = np.round(np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]]), 12)
    if tilt:
        m = matmul(_rotation(_SCREEN_X, -tilt), m)
    return m.astype(np.float32)
