"""Surface materials as model files describe them, and the colour rules
that turn a file's numbers into linear RGB."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from k4_renderer.core.arrays import FloatArray

# Linear grey for faces whose file gives no colour: no material at all, or a
# material without one. Light enough that shading and shadows stay readable.
DEFAULT_COLOUR: tuple[float, float, float] = (0.7, 0.7, 0.7)

_SRGB_LUT = np.array(
    [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in np.arange(256) / 255.0], np.float32
)


def srgb_to_linear64(srgb: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """sRGB components in [0, 1] to linear RGB, in double precision."""
    c = np.clip(np.asarray(srgb, np.float64), 0.0, 1.0)
    result: npt.NDArray[np.float64] = np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    return result


def srgb_to_linear(srgb: npt.ArrayLike) -> FloatArray:
    """sRGB components in [0, 1] to linear RGB."""
    return srgb_to_linear64(srgb).astype(np.float32)


def unit_to_rgb8(colours: npt.ArrayLike) -> npt.NDArray[np.uint8]:
    """Colours given from 0 to 1 as 8-bit values, rounded; numbers that are
    not finite count as 0. Scaled in the numbers' own precision: a float32
    0.3 is 76.5, rounded to 76, a double 0.3 rounds to 77."""
    c = np.array(colours)
    if c.dtype.kind != "f":
        c = c.astype(np.float64)
    c[~np.isfinite(c)] = 0.0
    result: npt.NDArray[np.uint8] = np.clip(c * 255, 0.0, 255).round().astype(np.uint8)
    return result


def srgb8_to_linear(pixels: npt.NDArray[np.uint8]) -> FloatArray:
    """8-bit sRGB to linear float32 through a table; fast for large textures."""
    return _SRGB_LUT[pixels]


@dataclass
class SurfaceMaterial:
    """A material as the model file describes it; colours are linear RGB."""

    name: str
    color: tuple[float, float, float] = DEFAULT_COLOUR
    texture: FloatArray | None = None  # (H, W, 3) linear RGB
    specular: float = 0.0
    exponent: float = 16.0
    alpha: FloatArray | None = None  # (H, W) with the texture: a cut-out, texels below alpha_cutoff let rays through
    alpha_cutoff: float = 0.5
