"""An object planned here and rendered elsewhere (on a cluster). The
planner reads the model files, places them and plans the clips; whoever
renders a part reads the same models (formats.mirrored), places them
again and poses its own frames. So what travels is the models' files, not
every posed frame.

An animation's views are only known to fit once its frames are posed:
each part says the box around its frames, a part too large renders
nothing, and the planner checks the whole object against the boxes of all
its parts and its rest pose, with the same message as when one process
renders it."""

from __future__ import annotations

import time
from dataclasses import dataclass, replace

from k4_renderer.core.notes import Note
from k4_renderer.formats.loaded import LoadedModel
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.scene.extent import UNPLACEABLE, Bounds, union_bounds
from k4_renderer.scene.prepare import (
    DrawnBox,
    PreparedObject,
    check_extent,
    drawn_bounds,
    load_models,
    place,
    pose_frames,
    scene_bounds,
    tiny_warning,
    view_extents,
)


@dataclass
class Plan:
    """An object read and planned: `prepared` holds no meshes and no
    frames, only its task, clips, warnings and inputs."""

    prepared: PreparedObject
    models: list[LoadedModel]  # each model of the task as its reader gave it
    drawn: DrawnBox | None = None  # an animated object's drawn rest pose, for the advice on its size
    rest: Bounds | None = None  # and the box around its rest pose, which counts as one process counts it


def plan(task: ObjectTask, max_size: int | None = None) -> Plan:
    """Reads and places the task's models and plans its clips without
    posing a frame. A still object's views are checked as prepare checks
    them; an animated one's by check_frames, once its parts are back."""
    start = time.perf_counter()
    models = load_models(task)
    placed = place(task, models)
    _, clips = pose_frames(task, placed, range(0))
    warnings = list(placed.warnings)
    drawn = rest = None
    if clips and placed.meshes:
        drawn, rest = drawn_bounds(placed.meshes), scene_bounds(placed.meshes)
    elif placed.meshes:
        extents = view_extents(task, scene_bounds(placed.meshes))
        if max_size is not None:
            check_extent(task, lambda: drawn_bounds(placed.meshes), max_size, extents)
        tiny = tiny_warning(task, extents)
        warnings += [tiny] if tiny is not None else []
    prepared = PreparedObject(task, [], warnings, time.perf_counter() - start, [], clips, placed.inputs)
    return Plan(prepared, models, drawn, rest)


def prepare_part(part: PreparedObject, models: list[LoadedModel], frames: range | None) -> PreparedObject:
    """A part of a planned object as a renderer takes it: its meshes placed
    from `models` and, for an animated object, its share `frames` of the
    object's frames (by their place in render order) posed."""
    placed = place(part.task, models)
    if frames is None:
        return replace(part, meshes=placed.meshes)
    posed, _ = pose_frames(part.task, placed, frames)
    return replace(part, meshes=placed.meshes, frames=posed)


def too_large(task: ObjectTask, bounds: Bounds | None, max_size: int) -> bool:
    """Whether a view of a scene in these bounds would be refused."""
    return any(e == UNPLACEABLE or e.side > max_size for e in view_extents(task, bounds))


def check_frames(planned: Plan, bounds: list[Bounds | None], max_size: int | None) -> list[Note]:
    """An animated object's warnings once the boxes around each part's
    frames are back: InputError when its views are too large, as prepare
    says it, and the warning of one too small."""
    task = planned.prepared.task
    drawn = planned.drawn
    if drawn is None:
        return planned.prepared.warnings
    extents = view_extents(task, union_bounds([planned.rest, *bounds]))
    if max_size is not None:
        check_extent(task, lambda: drawn, max_size, extents)
    tiny = tiny_warning(task, extents)
    return planned.prepared.warnings + ([tiny] if tiny is not None else [])
