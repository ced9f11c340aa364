"""What a description says about the faces of one named material, and the
names it may use for the module's material flags and mesh kinds."""

from __future__ import annotations

from dataclasses import dataclass, field

import _k4_renderer as k4
from k4_renderer.inputs.regions import remap_regions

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


def mapping_notes(name: str, mapping: MaterialMapping, mesh: str) -> list[str]:
    """A line for each thing `mapping` says that changes nothing where it is
    used (`mesh`: the kind its faces go to); said once, not ignored."""
    notes = []
    key = f"materials.{name}"
    kind = mapping.mesh or mesh
    if kind == "ghost" and (mapping.region is not None or mapping.flags):
        notes.append(f"{key}: region and flags have no effect on a ghost (it is never drawn, it only casts shadows)")
        return notes
    if (kind == "mask" or "mask" in mapping.flags) and mapping.region is not None:
        notes.append(f"{key}: region {mapping.region} has no effect on a mask (the pixels it covers are cut away)")
    region = 0 if mapping.region is None else mapping.region
    remap = remap_regions()
    if "remappable" in mapping.flags and region not in remap:
        listed = ", ".join(map(str, remap))
        notes.append(
            f'{key}: flag "remappable" only greys the colour in region {region}: the game recolours '
            f"remap regions ({listed}) alone"
        )
    return notes
