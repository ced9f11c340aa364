"""Rendering one object, all its views, in a native context."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from functools import partial

import numpy as np

import _k4_renderer as k4
from k4_renderer.core.errors import InputError
from k4_renderer.core.processes import narrower_than_the_machine
from k4_renderer.inputs.task import DITHER_MODES, ObjectTask
from k4_renderer.inputs.views import SILHOUETTE, sprite_name, view_matrix
from k4_renderer.scene.prepare import PreparedObject, SceneMesh, load_scene, prepare
from k4_renderer.scene.result import ObjectResult, SpriteId, SpriteResult

__all__ = [
    "ObjectResult",
    "ObjectTask",
    "PreparedObject",
    "SceneMesh",
    "SpriteResult",
    "load_scene",
    "make_context",
    "prepare",
    "render_object",
    "render_prepared",
]


def make_context(task: ObjectTask, threads: int | None) -> k4.Context:
    """A context for the task; `threads` render threads (None: as many as
    the CPUs this process may use, or TOVREL_K4_NUM_THREADS)."""
    lights: list[k4.Light] = list(task.lights)
    if threads is None:
        threads = narrower_than_the_machine()
    return k4.Context(lights, DITHER_MODES[task.dither], task.stability, task.upt, threads=threads)


class _Cancelled(Exception):
    """Stops a render part-way when the run is cancelled."""


def render_object(
    task: ObjectTask,
    threads: int | None = None,
    progress: Callable[[str], None] | None = None,
    cancel: threading.Event | None = None,
) -> ObjectResult:
    """Loads the task's models and renders all its views.

    `threads` sets the module's worker threads for this object (default: the
    machine's). `progress` is called with each sprite's name when it is done;
    when `cancel` is set the remaining views are skipped and the result is
    marked incomplete. Raises InputError for unusable inputs.
    """
    return render_prepared(prepare(task), threads, progress, cancel)


def render_prepared(
    prepared: PreparedObject,
    threads: int | None = None,
    progress: Callable[[str], None] | None = None,
    cancel: threading.Event | None = None,
    *,
    rows: Callable[[str, int, int], None] | None = None,
) -> ObjectResult:
    """Renders all views of a loaded object; see render_object. `rows` is
    called with a sprite's name and its rows done and in all while it renders."""
    task = prepared.task
    start = time.perf_counter()
    context = make_context(task, threads)
    views = _Views(task, context, _Slices(cancel, rows), progress)
    # One scene per animation frame, or the one scene of a still object.
    scenes: list[tuple[list[SceneMesh], str | None, int | None]] = [(prepared.meshes, None, None)]
    if prepared.frames:
        scenes = [(f.meshes, f.clip, f.index) for f in prepared.frames]
    complete = all(views.render_scene(*scene) for scene in scenes)
    return ObjectResult.of(
        task,
        sprites=views.sprites,
        warnings=[str(w) for w in prepared.warnings],
        load_seconds=prepared.load_seconds,
        render_seconds=time.perf_counter() - start,
        complete=complete,
        isa=context.isa,
        clips=list(prepared.clips),
        inputs=prepared.inputs,
    )


@dataclass
class _Slices:
    """Called by the module between slices of a render: stops it when
    cancelled, and says the rows done of the sprite it is on."""

    cancel: threading.Event | None
    rows: Callable[[str, int, int], None] | None
    name: str = ""

    @property
    def cancelled(self) -> bool:
        return self.cancel is not None and self.cancel.is_set()

    def __call__(self, done: int, total: int) -> None:
        if self.cancelled:
            raise _Cancelled
        if self.rows is not None:
            self.rows(self.name, done, total)


@dataclass
class _Views:
    """An object's views rendered scene after scene in one context."""

    task: ObjectTask
    context: k4.Context
    slices: _Slices
    progress: Callable[[str], None] | None
    sprites: list[SpriteResult] = field(default_factory=list)

    def render_scene(self, meshes: list[SceneMesh], clip: str | None, frame: int | None) -> bool:
        """Every view of one scene; False when cancelled part-way."""
        context, task = self.context, self.task
        context.begin_render()
        try:
            try:
                for m in meshes:
                    m.add_to(context)
                context.finalize_render()
            except (RuntimeError, ValueError) as e:
                raise InputError(task.source, str(e)) from None
            return all(self._render(*job) for job in self._jobs(clip, frame))
        finally:
            context.end_render()

    def _jobs(
        self, clip: str | None, frame: int | None
    ) -> list[tuple[SpriteId, Callable[..., k4.RenderResult], float]]:
        task, context = self.task, self.context
        view = partial(context.render_view, draft=task.draft)
        jobs: list[tuple[SpriteId, Callable[..., k4.RenderResult], float]] = [
            (SpriteId(sprite_name(a), clip, frame), view, a) for a in task.views.angles
        ]
        if task.views.silhouette:
            jobs.append((SpriteId(SILHOUETTE, clip, frame), context.render_silhouette, task.views.angles[0]))
        return jobs

    def _render(self, sprite: SpriteId, render: Callable[..., k4.RenderResult], angle: float) -> bool:
        """One sprite; False when cancelled before or during it."""
        self.slices.name = sprite.name
        if self.slices.cancelled:
            return False
        t0 = time.perf_counter()
        try:
            r = render(view_matrix(angle, self.task.views.tilt), progress=self.slices)
        except _Cancelled:
            return False
        except RuntimeError as e:
            raise InputError(self.task.source, str(e)) from None
        pixels = np.ascontiguousarray(r["pixels"], np.uint8)
        self.sprites.append(
            SpriteResult(
                sprite, r["width"], r["height"], r["x_offset"], r["y_offset"], pixels, time.perf_counter() - t0
            )
        )
        if self.progress is not None:
            self.progress(sprite.name)
        return True
