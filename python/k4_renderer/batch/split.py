"""An animated object split for a cluster: one part per clip and direction,
rendered on whichever workers are free, and the parts' sprites put back in
the order one process renders them. Every frame is a scene of its own, so
the sprites are the same bytes however the parts are spread."""

from __future__ import annotations

from dataclasses import replace

from k4_renderer.inputs.task import ObjectTask
from k4_renderer.inputs.views import ViewSet
from k4_renderer.scene.prepare import PreparedObject
from k4_renderer.scene.result import ObjectResult


def cluster_parts(prepared: PreparedObject) -> list[PreparedObject]:
    """The object whole when still, else one part per (clip, direction),
    clip by clip; the first direction's parts also render the silhouette."""
    task = prepared.task
    if not prepared.frames:
        return [prepared]
    parts: list[PreparedObject] = []
    start = 0
    for clip in prepared.clips:
        frames = prepared.frames[start : start + len(clip.times)]
        start += len(clip.times)
        for d, angle in enumerate(task.views.angles):
            views = ViewSet((angle,), task.views.tilt, task.views.silhouette and d == 0)
            parts.append(
                PreparedObject(
                    replace(task, views=views),
                    [],
                    prepared.warnings if not parts else [],
                    prepared.load_seconds if not parts else 0.0,
                    frames,
                    [clip],
                    prepared.inputs,
                )
            )
    return parts


def merge_parts(task: ObjectTask, parts: list[PreparedObject], results: list[ObjectResult]) -> ObjectResult:
    """The parts' checked results, in parts order, as one object's result."""
    if len(results) == 1:
        return results[0]
    views = len(task.views.angles)
    silhouette = task.views.silhouette
    sprites = []
    for c, clip in enumerate(parts[0::views]):
        group = [r.sprites for r in results[c * views : (c + 1) * views]]
        first = 2 if silhouette else 1  # sprites per frame in the first direction's part
        for k in range(len(clip.clips[0].times)):
            sprites.append(group[0][k * first])
            sprites += [group[d][k] for d in range(1, views)]
            if silhouette:
                sprites.append(group[0][k * first + 1])
    warnings = list(dict.fromkeys(w for r in results for w in r.warnings))
    return ObjectResult.of(
        task,
        sprites=sprites,
        warnings=warnings,
        load_seconds=results[0].load_seconds,
        render_seconds=sum(r.render_seconds for r in results),
        complete=all(r.complete for r in results),
        isa=results[0].isa,
        clips=[p.clips[0] for p in parts[0::views]],
        inputs=results[0].inputs,
    )
