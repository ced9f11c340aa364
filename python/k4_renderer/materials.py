"""Surface materials as read from model files, the description's material
map, and the dicts the native module takes."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

import _k4_renderer as k4

FloatArray = npt.NDArray[np.float32]

# Names a description uses for the module's material flags.
FLAG_BITS: dict[str, int] = {
    "remappable": k4.MATERIAL_IS_REMAPPABLE,
    "mask": k4.MATERIAL_IS_MASK,
    "visible-mask": k4.MATERIAL_IS_VISIBLE_MASK,
    "no-ao": k4.MATERIAL_NO_AO,
    "no-bleed": k4.MATERIAL_NO_BLEED,
    "background-aa": k4.MATERIAL_BACKGROUND_AA,
    "background-aa-dark": k4.MATERIAL_BACKGROUND_AA_DARK,
    "flat-shaded": k4.MATERIAL_IS_FLAT_SHADED,
}

# What a material's faces become: drawn, a ghost (casts shadows, never drawn)
# or a mask (cuts away whatever it covers on screen).
MESH_KINDS: dict[str, int] = {"normal": 0, "ghost": k4.MESH_GHOST, "mask": k4.MESH_MASK}

DEFAULT_AMBIENT = 0.03

# Linear grey for faces whose file gives no colour: no material at all, or a
# material without one. Light enough that shading and shadows stay readable.
DEFAULT_COLOUR: tuple[float, float, float] = (0.7, 0.7, 0.7)

_SRGB_LUT = np.array(
    [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in np.arange(256) / 255.0], np.float32
)


def srgb_to_linear(srgb: npt.ArrayLike) -> FloatArray:
    """sRGB components in [0, 1] to linear RGB."""
    c = np.clip(np.asarray(srgb, np.float64), 0.0, 1.0)
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4).astype(np.float32)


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


@dataclass(frozen=True)
class MaterialMapping:
    """What a description says about the faces of one named material."""

    region: int | None = None  # palette region, 0..7
    flags: frozenset[str] = field(default_factory=frozenset)
    mesh: str | None = None  # a MESH_KINDS name; None keeps the model's
    color: tuple[float, float, float] | None = None  # sRGB in [0, 1]; replaces the file's colour and texture
    specular: float | None = None
    exponent: float | None = None
    ambient: float | None = None


def module_material(surface: SurfaceMaterial, mapping: MaterialMapping | None) -> dict[str, Any]:
    """The dict add_mesh takes for one material."""
    m = mapping or MaterialMapping()
    flags = 0
    for name in m.flags:
        flags |= FLAG_BITS[name]
    specular = surface.specular if m.specular is None else m.specular
    ambient = DEFAULT_AMBIENT if m.ambient is None else m.ambient
    result: dict[str, Any] = {
        "flags": flags,
        "region": 0 if m.region is None else m.region,
        "specular_exponent": surface.exponent if m.exponent is None else m.exponent,
        "specular_color": [specular] * 3,
        "ambient_color": [ambient] * 3,
    }
    if m.color is not None:
        result["color"] = srgb_to_linear(m.color).tolist()
    elif surface.texture is not None:
        result["flags"] |= k4.MATERIAL_HAS_TEXTURE
        result["texture"] = surface.texture
    else:
        result["color"] = list(surface.color)
    return result
