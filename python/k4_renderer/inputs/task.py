"""The unit of work: one object with all its views, and where its models go.

Plain picklable data, so a task can be rendered in another process.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import _k4_renderer as k4
from k4_renderer.core.arrays import FloatArray
from k4_renderer.core.defaults import (
    DEFAULT_DITHER,
    DEFAULT_MAX_TEXTURE_SIZE,
    DEFAULT_SCALE,
    DEFAULT_STABILITY,
    DEFAULT_UPT,
)
from k4_renderer.core.limits import ReadLimits
from k4_renderer.inputs.lights import PRESETS, Light
from k4_renderer.inputs.material_map import MaterialMapping
from k4_renderer.inputs.views import ViewSet

# A model's up axis, by the name users give it, and the turn that stands it
# on y: z up (as Blender writes) is (x, y, z) -> (x, z, -y), so Blender's
# front (-y) becomes glTF's (+z). Each is a proper rotation: sides stay sides.
UP_MATRICES: dict[str, FloatArray] = {
    "y": np.eye(3, dtype=np.float32),
    "z": np.array([[1, 0, 0], [0, 0, 1], [0, -1, 0]], np.float32),
    "x": np.array([[0, -1, 0], [1, 0, 0], [0, 0, 1]], np.float32),
    "-y": np.array([[1, 0, 0], [0, -1, 0], [0, 0, -1]], np.float32),
    "-z": np.array([[1, 0, 0], [0, 0, -1], [0, 1, 0]], np.float32),
    "-x": np.array([[0, 1, 0], [-1, 0, 0], [0, 0, 1]], np.float32),
}

# The dither modes by the names users give them; the one table of them.
DITHER_MODES: dict[str, int] = {
    "none": k4.DITHER_NONE,
    "floyd-steinberg": k4.DITHER_FLOYD_STEINBERG,
    "bayer": k4.DITHER_BAYER,
    "blue-noise": k4.DITHER_BLUE_NOISE,
}
DITHER_NAMES = tuple(DITHER_MODES)


@dataclass(frozen=True)
class ModelSpec:
    """One model file and where it goes: world = R(rotate) U (scale v) + offset,
    with U the up-axis turn; scale is world units per model unit."""

    path: Path
    up: str = "y"
    scale: float = DEFAULT_SCALE
    offset: tuple[float, float, float] = (0.0, 0.0, 0.0)
    rotate: float = 0.0  # degrees about the vertical axis
    mesh: str = "normal"  # what the model's faces are, unless the material map says otherwise
    materials: dict[str, MaterialMapping] = field(default_factory=dict)


@dataclass(frozen=True)
class AnimationSpec:
    """Which clips of an animated model to render, and when: `times` (seconds)
    if given, else `frames` evenly over each clip (the end left out, as clips
    loop), else one frame every 1 / `fps` seconds."""

    clips: tuple[str, ...] | None = None  # None: every clip
    frames: int | None = None
    fps: float | None = None
    times: tuple[float, ...] | None = None
    rename: tuple[tuple[str, str], ...] = ()  # (a clip as --clip finds it, the name its sprites carry)


@dataclass(frozen=True)
class ObjectTask:
    """Everything needed to render one object: its models and settings."""

    name: str
    source: Path  # the model file or description it came from
    models: tuple[ModelSpec, ...]
    materials: dict[str, MaterialMapping] = field(default_factory=dict)
    lights: tuple[Light, ...] = PRESETS["default"]
    dither: str = DEFAULT_DITHER
    stability: float = DEFAULT_STABILITY
    upt: float = DEFAULT_UPT
    views: ViewSet = field(default_factory=ViewSet)
    fit: bool = False  # scale and move to stand on the origin, FIT_FOOTPRINT tiles across
    height_tiles: float | None = None  # scale to stand this many tiles tall
    width_tiles: float | None = None  # scale to be this many tiles across (and no taller than height_tiles)
    ground: bool = False  # move so the lowest point is at height 0
    max_texture_size: int = DEFAULT_MAX_TEXTURE_SIZE  # textures with more texels than this squared are scaled down
    animation: AnimationSpec = field(default_factory=AnimationSpec)  # used when a model has clips
    # The run's policy, never a description's: files models name outside their folder are refused.
    confine_references: bool = False
    # A quick preview for --watch (4 ambient-occlusion rays a sub-sample, not
    # 32): shown on the page, never written as sprites.
    draft: bool = False

    @property
    def read_limits(self) -> ReadLimits:
        """What reading each of its models is held to."""
        return ReadLimits(self.max_texture_size, self.confine_references)
