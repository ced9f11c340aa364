"""Object settings as they are given, and the one way they become a task.

A description file and the command line each give some settings; what they
leave out is None here. The command line's settings go over the file's in
one generic step (`Settings.then`), for descriptions and bare model files
alike, and `build_task` fills in what nobody gave from the defaults, which
belong to ObjectTask, ModelSpec and ViewSet alone.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from k4_renderer.core.errors import InputError
from k4_renderer.inputs.lights import Light
from k4_renderer.inputs.material_map import MaterialMapping
from k4_renderer.inputs.task import AnimationSpec, ModelSpec, ObjectTask
from k4_renderer.inputs.toml_reader import number_problem
from k4_renderer.inputs.views import ViewSet, even_angles

# Settings that decide one thing between them: a later source that gives
# any of a group replaces the whole group of an earlier one.
_GROUPS = (("views", "angles"), ("fit", "height_tiles", "width_tiles"), ("frames", "fps", "times"))


@dataclass(frozen=True)
class Settings:
    """Settings of an object as one source gives them; None: not given."""

    up: str | None = None
    scale: float | None = None
    upt: float | None = None
    views: int | None = None
    angles: tuple[float, ...] | None = None
    tilt: float | None = None
    silhouette: bool | None = None
    dither: str | None = None
    stability: float | None = None
    fit: bool | None = None
    height_tiles: float | None = None
    width_tiles: float | None = None
    ground: bool | None = None
    max_texture_size: int | None = None
    clips: tuple[str, ...] | None = None
    frames: int | None = None
    fps: float | None = None
    times: tuple[float, ...] | None = None
    rename: tuple[tuple[str, str], ...] | None = None

    def given(self) -> dict[str, Any]:
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self) if getattr(self, f.name) is not None}

    def then(self, later: Settings) -> Settings:
        """These settings with `later`'s on top (the command line's over a file's)."""
        merged = self.given()
        ours = later.given()
        for group in _GROUPS:
            if any(name in ours for name in group):
                for name in group:
                    merged.pop(name, None)
        merged.update(ours)
        return Settings(**merged)


@dataclass(frozen=True)
class ModelEntry:
    """One model as a description places it; None: not given."""

    path: Path
    up: str | None = None
    scale: float | None = None
    metres: float | None = None  # metres per model unit, instead of a scale
    offset: tuple[float, float, float] | None = None
    rotate: float | None = None
    mesh: str | None = None
    materials: dict[str, MaterialMapping] = field(default_factory=dict)


def _default(cls: Any, name: str) -> Any:
    f = cls.__dataclass_fields__[name]
    return f.default_factory() if f.default is dataclasses.MISSING else f.default


def _model(
    source: Path, index: int, entry: ModelEntry, settings: Settings, upt: float, metres_per_tile: float | None
) -> ModelSpec:
    scale = settings.scale if settings.scale is not None else entry.scale
    if scale is None and entry.metres is not None and metres_per_tile is not None:
        scale = entry.metres / metres_per_tile * upt
        if number_problem(scale, True) is not None:
            raise InputError(
                source,
                f"model[{index}].metres: gives a scale of {scale:g} world units per model "
                "unit, which cannot be rendered",
            )
    given: dict[str, Any] = {
        "up": settings.up or entry.up,
        "scale": scale,
        "offset": entry.offset,
        "rotate": entry.rotate,
        "mesh": entry.mesh,
    }
    return ModelSpec(entry.path, materials=entry.materials, **{k: v for k, v in given.items() if v is not None})


def build_task(
    name: str,
    source: Path,
    models: tuple[ModelEntry, ...],
    settings: Settings,
    materials: dict[str, MaterialMapping] | None = None,
    lights: tuple[Light, ...] | None = None,
    metres_per_tile: float | None = None,
) -> ObjectTask:
    """The task for an object from everything given about it; defaults for the rest."""
    s = settings.given()
    upt = s.get("upt", _default(ObjectTask, "upt"))
    if settings.angles is not None:
        angles = settings.angles
    elif settings.views is not None:
        angles = even_angles(settings.views)
    else:
        angles = _default(ViewSet, "angles")
    views = ViewSet(
        angles, s.get("tilt", _default(ViewSet, "tilt")), s.get("silhouette", _default(ViewSet, "silhouette"))
    )
    task_fields = {"dither", "stability", "fit", "height_tiles", "width_tiles", "ground", "max_texture_size"}
    extra: dict[str, Any] = {k: v for k, v in s.items() if k in task_fields}
    if lights is not None:
        extra["lights"] = lights
    animation = {k: v for k, v in s.items() if k in ("clips", "frames", "fps", "times", "rename")}
    if animation:
        extra["animation"] = AnimationSpec(**animation)
    return ObjectTask(
        name=name,
        source=source,
        models=tuple(_model(source, i, m, settings, upt, metres_per_tile) for i, m in enumerate(models)),
        materials=materials or {},
        upt=upt,
        views=views,
        **extra,
    )
