"""The material dicts the native module takes: a model's surface material
with what the description's material map says of it."""

from __future__ import annotations

from typing import Any

import _k4_renderer as k4
from k4_renderer.formats.materials import SurfaceMaterial, srgb_to_linear
from k4_renderer.inputs.material_map import FLAG_BITS, MaterialMapping

DEFAULT_AMBIENT = 0.03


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
        if surface.alpha is not None:
            result["alpha"] = surface.alpha
            result["alpha_cutoff"] = surface.alpha_cutoff
    else:
        result["color"] = list(surface.color)
    return result
