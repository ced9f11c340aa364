"""An object split for a cluster: a still object one part per view, an
animated one one part per share of each clip's frames (every view of
them), rendered on whichever workers are free, and the parts' sprites put
back in the order one process renders them. Each view, and each animation
frame, is a scene of its own, so the sprites are the same bytes however the
parts are spread.

What a part renders (a still object's meshes, or its share of a clip's
posed frames) is its payload, sent to the cluster once, apart from the part:
a task stays small whatever the size of the model, a still object's meshes
travel once for all its views, and each posed frame goes to one worker."""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Any

from k4_renderer.inputs.task import ObjectTask
from k4_renderer.inputs.views import ViewSet
from k4_renderer.scene.prepare import PreparedObject
from k4_renderer.scene.result import ClipFrames, ObjectResult, sprite_ids


@dataclass
class Part:
    """One task of an object: the object with its meshes and frames left
    out and only its share of the views or frames; `payload` indexes the
    object's payloads for what it renders."""

    prepared: PreparedObject
    payload: int


@dataclass
class Split:
    """An object's parts and what they render, each payload sent once."""

    parts: list[Part]
    payloads: list[list[Any]]


def split(prepared: PreparedObject, slots: int = 1) -> Split:
    """The object in parts for a cluster of `slots` workers: a still
    object one part per view (its silhouette with the first), an animated
    one each clip in up to `slots` shares of its frames, clip by clip."""
    task = prepared.task
    if not prepared.frames:
        parts: list[Part] = []
        for d, angle in enumerate(task.views.angles):
            views = ViewSet((angle,), task.views.tilt, task.views.silhouette and d == 0)
            light = _light(prepared, replace(task, views=views), [], first=not parts)
            parts.append(Part(light, 0))
        return Split(parts, [prepared.meshes])
    found = Split([], [])
    start = 0
    for clip in prepared.clips:
        count = len(clip.times)
        size = -(-count // max(1, min(slots, count)))  # frames a share, rounded up
        for k in range(0, count, size):
            end = min(k + size, count)
            share = ClipFrames(clip.name, clip.duration, clip.times[k:end], clip.durations_ms[k:end], clip.first + k)
            found.parts.append(Part(_light(prepared, task, [share], first=not found.parts), len(found.payloads)))
            found.payloads.append(prepared.frames[start + k : start + end])
        start += count
    return found


def _light(prepared: PreparedObject, task: ObjectTask, clips: list[ClipFrames], first: bool) -> PreparedObject:
    """The object as a part carries it: no meshes, no frames; its warnings
    and load time once, with the first part."""
    return PreparedObject(
        task,
        [],
        prepared.warnings if first else [],
        prepared.load_seconds if first else 0.0,
        [],
        clips,
        prepared.inputs,
    )


def with_payload(part: Part, payload: list[Any]) -> PreparedObject:
    """The part as a renderer takes it, its payload back in place."""
    if part.prepared.clips:
        return replace(part.prepared, frames=payload)
    return replace(part.prepared, meshes=payload)


def merge_parts(prepared: PreparedObject, results: list[ObjectResult]) -> ObjectResult:
    """The parts' checked results as the result of the object `prepared`
    (this machine's), its sprites in the order one process renders them;
    what it was made from is this machine's to say, not a worker's."""
    task = prepared.task
    rendered = {s.name: s for r in results for s in r.sprites}
    sprites = [rendered[i.name] for i in sprite_ids(task, prepared.clips) if i.name in rendered]
    warnings = list(dict.fromkeys(w for r in results for w in r.warnings))
    return ObjectResult.of(
        task,
        sprites=sprites,
        warnings=warnings,
        load_seconds=results[0].load_seconds,
        render_seconds=sum(r.render_seconds for r in results),
        complete=all(r.complete for r in results),
        isa=results[0].isa,
        clips=prepared.clips,
        inputs=prepared.inputs,
    )
