"""Light sets: named presets and lights a description lists."""

from __future__ import annotations

import math
from dataclasses import dataclass

import _k4_renderer as k4

LIGHT_TYPES: dict[str, int] = {"hemi": k4.LIGHT_HEMI, "diffuse": k4.LIGHT_DIFFUSE, "specular": k4.LIGHT_SPECULAR}


@dataclass(frozen=True)
class Light:
    """A light as the module reads it. `direction` points towards the light,
    relative to the viewer, so a light keeps its place on screen in every
    rotation."""

    kind: str
    intensity: float
    direction: tuple[float, float, float]
    shadow: bool = False

    @property
    def type(self) -> int:
        return LIGHT_TYPES[self.kind]


def _unit(x: float, y: float, z: float) -> tuple[float, float, float]:
    n = math.sqrt(x * x + y * y + z * z)
    return (x / n, y / n, z / n)


_SUN = _unit(-1.0, 1.6, 0.35)

# Sun at the upper left of the screen with soft sky light.
PRESETS: dict[str, tuple[Light, ...]] = {
    "default": (
        Light("hemi", 0.45, (0.0, 1.0, 0.0)),
        Light("diffuse", 0.9, _SUN, shadow=True),
        Light("specular", 0.35, _SUN, shadow=True),
    ),
    # Even light without shadows, for icons and checking shapes.
    "flat": (
        Light("hemi", 0.8, (0.0, 1.0, 0.0)),
        Light("diffuse", 0.4, _SUN),
    ),
}
