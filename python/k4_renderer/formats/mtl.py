"""Material libraries (MTL) of OBJ models: the materials by name, their
colours as the renderer takes them, and their textures."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from k4_renderer.core.files import decode_text
from k4_renderer.formats.assets import AssetResolver
from k4_renderer.formats.materials import DEFAULT_COLOUR, SurfaceMaterial, unit_to_rgb8
from k4_renderer.formats.textures import Textures

# The keys that hold numbers; every other key keeps its words.
NUMBER_KEYS = {"kd", "ka", "ks", "ns"}

# The highlight exponent of a material that gives no Ns, as OBJ models have
# always rendered; one that is not a finite number gets the renderer's default.
EXPONENT_WITHOUT_NS = 1.0
EXPONENT_OF_BAD_NS = 16.0


@dataclass
class LibraryMaterial:
    name: str
    numbers: dict[str, list[float]] = field(default_factory=dict)
    words: dict[str, list[str]] = field(default_factory=dict)
    image: Any = None
    mask: Any = None  # map_d: a grey image, dark where the material is cut away

    @property
    def glows(self) -> bool:
        """Whether it has an emissive colour (Ke) or, without one, an emission map."""
        ke, map_ke = self.words.get("ke"), self.words.get("map_ke")
        if ke is None:
            return map_ke is not None
        try:
            return any(float(v) > 0 for v in ke)
        except ValueError:
            return False


def read_library(data: bytes, resolver: AssetResolver) -> dict[str, LibraryMaterial]:
    """The materials of MTL text, by name (a later one of the same name
    wins); textures are fetched through `resolver`, which notes what it
    cannot find or use."""
    materials: dict[str, LibraryMaterial] = {}
    material: LibraryMaterial | None = None
    for line in decode_text(data).strip().splitlines():
        split = line.strip().split()
        if len(split) <= 1:
            continue
        key = split[0].lower()
        if key == "newmtl":
            if material is not None:
                materials[material.name] = material
            material = LibraryMaterial(" ".join(split[1:]))
        elif material is None:
            continue
        elif key in ("map_kd", "map_d"):
            # The reference is the rest of the line: names may hold spaces.
            reference = line[line.lower().index(key) + len(key) :].strip()
            image = resolver.image(reference)
            if image is not None:
                image.info["file_path"] = reference
            if key == "map_kd":
                material.image = image
            else:
                material.mask = image
        elif key in NUMBER_KEYS:
            try:
                material.numbers[key] = [float(x) for x in split[1:]]
            except ValueError:
                continue
        else:
            material.words[key] = split[1:]
    if material is not None:
        materials[material.name] = material
    return materials


def _colour(values: list[float]) -> list[float] | None:
    """An MTL colour's three numbers: one number is a grey; None for a count
    that makes no colour."""
    if len(values) == 1:
        values = values * 3
    if len(values) not in (3, 4):
        return None
    return values[:3]


def rgb8(values: list[float]) -> npt.NDArray[np.uint8] | None:
    """An MTL colour as 8-bit RGB (None for a count that makes no colour)."""
    colour = _colour(values)
    return None if colour is None else unit_to_rgb8(colour)


def surface(material: LibraryMaterial, textures: Textures) -> SurfaceMaterial:
    """The material as the renderer takes it."""
    texture = None if material.image is None else textures.texels(material.image, material.name)
    rgb = DEFAULT_COLOUR
    kd = _colour(material.numbers.get("kd", []))
    if kd is not None:
        # Kd is linear, as exporters write it (Blender writes the numbers of
        # its GLB's base colour); numbers that are not finite count as 0.
        linear = np.clip(np.nan_to_num(np.asarray(kd, np.float64), nan=0.0, posinf=0.0, neginf=0.0), 0.0, 1.0)
        rgb = (float(linear[0]), float(linear[1]), float(linear[2]))
    specular = 0.0
    ks = rgb8(material.numbers.get("ks", []))
    if ks is not None:
        specular = float(np.mean(ks.astype(np.float64)) / 255.0)
    exponent = EXPONENT_WITHOUT_NS
    ns = material.numbers.get("ns")
    if ns:
        exponent = min(max(ns[0], 1.0), 256.0) if math.isfinite(ns[0]) else EXPONENT_OF_BAD_NS
    # map_d cuts a textured material out where it is dark (its colour
    # would have nothing to cut out of).
    alpha = None
    if texture is not None and material.mask is not None:
        alpha = textures.alpha(material.mask, texture, channel=False)
    return SurfaceMaterial(material.name, rgb, texture, specular, exponent, alpha)
