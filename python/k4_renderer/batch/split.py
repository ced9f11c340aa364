"""An object split for a cluster: a still object one part per view, an
animated one one part per clip and direction, rendered on whichever workers
are free, and the parts' sprites put back in the order one process renders
them. Each view, and each animation frame, is a scene of its own, so the
sprites are the same bytes however the parts are spread.

What the parts render (the object's meshes, or one clip's posed frames) is
their payload, sent to the cluster once and shared by every part that needs
it; a part itself holds only its share of the views, so a task stays small
whatever the size of the model."""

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
    out and only its share of the views; `payload` indexes the object's
    payloads (see payloads) for what it renders."""

    prepared: PreparedObject
    payload: int


def payloads(prepared: PreparedObject) -> list[list[Any]]:
    """What the parts render, each sent once: a still object's meshes, or
    each clip's frames, clip by clip."""
    if not prepared.frames:
        return [prepared.meshes]
    found: list[list[Any]] = []
    start = 0
    for clip in prepared.clips:
        found.append(prepared.frames[start : start + len(clip.times)])
        start += len(clip.times)
    return found


def cluster_parts(prepared: PreparedObject) -> list[Part]:
    """One part per view of a still object, else one per (clip, direction),
    clip by clip; the first direction's parts also render the silhouette."""
    task = prepared.task
    clips: list[list[ClipFrames]] = [[c] for c in prepared.clips] if prepared.frames else [[]]
    parts: list[Part] = []
    for payload, clip in enumerate(clips):
        for d, angle in enumerate(task.views.angles):
            views = ViewSet((angle,), task.views.tilt, task.views.silhouette and d == 0)
            first = not parts
            light = PreparedObject(
                replace(task, views=views),
                [],
                prepared.warnings if first else [],
                prepared.load_seconds if first else 0.0,
                [],
                clip,
                prepared.inputs,
            )
            parts.append(Part(light, payload))
    return parts


def with_payload(part: Part, payload: list[Any]) -> PreparedObject:
    """The part as a renderer takes it, its payload back in place."""
    if part.prepared.clips:
        return replace(part.prepared, frames=payload)
    return replace(part.prepared, meshes=payload)


def merge_parts(task: ObjectTask, clips: list[ClipFrames], results: list[ObjectResult]) -> ObjectResult:
    """The parts' checked results as one object's result, its sprites in
    the order one process renders them (`clips`: the object's)."""
    if len(results) == 1:
        return results[0]
    rendered = {s.name: s for r in results for s in r.sprites}
    sprites = [rendered[i.name] for i in sprite_ids(task, clips) if i.name in rendered]
    warnings = list(dict.fromkeys(w for r in results for w in r.warnings))
    return ObjectResult.of(
        task,
        sprites=sprites,
        warnings=warnings,
        load_seconds=results[0].load_seconds,
        render_seconds=sum(r.render_seconds for r in results),
        complete=all(r.complete for r in results),
        isa=results[0].isa,
        clips=clips,
        inputs=results[0].inputs,
    )
