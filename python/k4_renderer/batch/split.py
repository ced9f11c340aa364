"""An object split for a cluster: a still object one part per view, an
animated one one part per share of each clip's frames (every view of
them), rendered on whichever workers are free, and the parts' sprites put
back in the order one process renders them. Each view, and each animation
frame, is a scene of its own, so the sprites are the same bytes however the
parts are spread.

A part carries no meshes: its worker reads the object's models from their
files (sent to the cluster apart, each once), places them and poses its own
share of the frames (see work.PlannedPart), so a task stays small whatever
the size of the model or the length of the clip."""

from __future__ import annotations

from dataclasses import dataclass, replace

from k4_renderer.core.notes import Note
from k4_renderer.formats.loaded import LoadedModel
from k4_renderer.formats.mirrored import ModelFiles
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.inputs.views import ViewSet
from k4_renderer.scene.extent import Bounds
from k4_renderer.scene.plan import Plan
from k4_renderer.scene.prepare import PreparedObject
from k4_renderer.scene.result import ClipFrames, ObjectResult, sprite_ids


@dataclass
class Part:
    """One task of an object: the object with no meshes and only its share
    of the views, or of the frames (`frames`, by their place in render
    order; None for a still object's view)."""

    prepared: PreparedObject
    frames: range | None = None


@dataclass
class PartResult:
    """What a worker gives back for a part: its sprites, or None when its
    frames would be too large to render, and the box around what it posed
    (None for a still object's view); or, with `needs_models`, nothing:
    the model files do not read there as they did here."""

    result: ObjectResult | None
    bounds: Bounds | None = None
    needs_models: bool = False


def split(planned: Plan, slots: int = 1) -> list[Part]:
    """The object in parts for a cluster of `slots` workers: a still
    object one part per view (its silhouette with the first), an animated
    one each clip in up to `slots` shares of its frames, clip by clip."""
    prepared = planned.prepared
    task = prepared.task
    if not prepared.clips:
        parts: list[Part] = []
        for d, angle in enumerate(task.views.angles):
            views = ViewSet((angle,), task.views.tilt, task.views.silhouette and d == 0)
            parts.append(Part(_light(prepared, replace(task, views=views), [])))
        return parts
    found: list[Part] = []
    start = 0
    for clip in prepared.clips:
        count = len(clip.times)
        size = -(-count // max(1, min(slots, count)))  # frames a share, rounded up
        for k in range(0, count, size):
            end = min(k + size, count)
            share = replace(clip, times=clip.times[k:end], durations_ms=clip.durations_ms[k:end], first=clip.first + k)
            found.append(Part(_light(prepared, task, [share]), range(start + k, start + end)))
        start += count
    return found


def _light(prepared: PreparedObject, task: ObjectTask, clips: list[ClipFrames]) -> PreparedObject:
    """The object as a part carries it: no meshes, no frames, no warnings
    (the planner's to say) and no load time."""
    return PreparedObject(task, [], [], 0.0, [], clips, prepared.inputs)


# What a worker reads a model from: its files, or the model as read here.
Source = ModelFiles | LoadedModel


def merge_parts(prepared: PreparedObject, results: list[ObjectResult], warnings: list[Note]) -> ObjectResult:
    """The parts' checked results as the result of the object `prepared`
    (this machine's), its sprites in the order one process renders them;
    what it was made from and what it warns of is this machine's to say,
    not a worker's, apart from what the workers warned of rendering."""
    task = prepared.task
    rendered = {s.name: s for r in results for s in r.sprites}
    sprites = [rendered[i.name] for i in sprite_ids(task, prepared.clips) if i.name in rendered]
    said = list(dict.fromkeys([*map(str, warnings), *(w for r in results for w in r.warnings)]))
    return ObjectResult.of(
        task,
        sprites=sprites,
        warnings=said,
        load_seconds=prepared.load_seconds,
        render_seconds=sum(r.render_seconds for r in results),
        complete=all(r.complete for r in results),
        isa=results[0].isa,
        clips=prepared.clips,
        inputs=prepared.inputs,
    )
