"""What a description says about the faces of one named material, and the
names it may use for the module's material flags and mesh kinds."""

from __future__ import annotations

from dataclasses import dataclass, field

import _k4_renderer as k4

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
