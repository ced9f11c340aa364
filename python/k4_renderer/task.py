"""The unit of work, one object with all its views, and what comes back.

Both are plain picklable data, so a task can be rendered in another
process and its result written by the caller.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import numpy.typing as npt

import _k4_renderer as k4
from k4_renderer.files import DEFAULT_MAX_TEXTURE_SIZE
from k4_renderer.lights import PRESETS, Light
from k4_renderer.materials import MaterialMapping
from k4_renderer.views import ViewSet, frame_sprite_name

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
    scale: float = 1.0
    offset: tuple[float, float, float] = (0.0, 0.0, 0.0)
    rotate: float = 0.0  # degrees about the vertical axis
    mesh: str = "normal"  # what the model's faces are, unless the material map says otherwise
    materials: dict[str, MaterialMapping] = field(default_factory=dict)


# Frames per clip when neither a frame count nor a rate is given.
DEFAULT_FRAMES = 8


@dataclass(frozen=True)
class AnimationSpec:
    """Which clips of an animated model to render, and when: `times` (seconds)
    if given, else `frames` evenly over each clip (the end left out, as clips
    loop), else one frame every 1 / `fps` seconds."""

    clips: tuple[str, ...] | None = None  # None: every clip
    frames: int | None = None
    fps: float | None = None
    times: tuple[float, ...] | None = None


@dataclass(frozen=True)
class ObjectTask:
    """Everything needed to render one object: its models and settings."""

    name: str
    source: Path  # the model file or description it came from
    models: tuple[ModelSpec, ...]
    materials: dict[str, MaterialMapping] = field(default_factory=dict)
    lights: tuple[Light, ...] = PRESETS["default"]
    dither: str = "floyd-steinberg"
    stability: float = 1.0
    upt: float = 1.0
    views: ViewSet = field(default_factory=ViewSet)
    fit: bool = False  # scale and move to stand on the origin, 1.5 tiles across
    height_tiles: float | None = None  # scale to stand this many tiles tall
    width_tiles: float | None = None  # scale to be this many tiles across (and no taller than height_tiles)
    ground: bool = False  # move so the lowest point is at height 0
    max_texture_size: int = DEFAULT_MAX_TEXTURE_SIZE  # textures with more texels than this squared are scaled down
    animation: AnimationSpec = field(default_factory=AnimationSpec)  # used when a model has clips


@dataclass
class SpriteResult:
    """One rendered sprite: palette indices (0 is empty) placed by its
    offset relative to the projected world origin."""

    name: str
    width: int
    height: int
    x_offset: int
    y_offset: int
    pixels: npt.NDArray[np.uint8]  # (height, width)
    png: bytes  # the sprite as a palette PNG, index 0 transparent
    seconds: float


@dataclass
class ClipFrames:
    """One rendered clip: its frames' times, and how long each shows."""

    name: str
    duration: float  # seconds
    times: list[float]
    durations_ms: list[int]


@dataclass
class ObjectResult:
    name: str
    source: Path
    sprites: list[SpriteResult]
    warnings: list[str]
    load_seconds: float
    render_seconds: float
    upt: float
    complete: bool = True  # False when cancelled part-way
    isa: str = ""  # the instruction-set class it was rendered with
    clips: list[ClipFrames] = field(default_factory=list)  # for an animated object, in sprite order
    dither: str = ""  # the dither mode it was rendered with


def sprite_names(task: ObjectTask, clips: list[ClipFrames]) -> list[str]:
    """The sprites an object renders, in order: its views, or for each clip
    and frame, its views."""
    views = task.views.sprite_names()
    if not clips:
        return views
    return [frame_sprite_name(c.name, v, k) for c in clips for k in range(len(c.times)) for v in views]
