"""The work one worker does for one unit, wherever it runs: a whole object
in this process or in a local worker process, a part of one on a worker of
a Dask cluster. Each is loaded (or, a part, placed from its planned
object's models), says its object's sprites in its first report, renders
with a report per row and gives back what it made."""

from __future__ import annotations

import threading
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from functools import partial
from multiprocessing.queues import Queue
from typing import Any, Protocol, TypeVar

from k4_renderer.batch.progress import Report
from k4_renderer.batch.split import Part, PartResult, Source
from k4_renderer.core.failures import guarded
from k4_renderer.core.limits import RenderLimits
from k4_renderer.formats.loaded import LoadedModel
from k4_renderer.formats.mirrored import read_files
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.scene.budget import share_memory_among
from k4_renderer.scene.extent import Bounds
from k4_renderer.scene.plan import prepare_part, too_large
from k4_renderer.scene.prepare import PreparedObject, prepare, scene_bounds
from k4_renderer.scene.render import render_prepared
from k4_renderer.scene.result import ObjectResult, sprite_ids

R = TypeVar("R")
R_co = TypeVar("R_co", covariant=True)

# Runs a unit's render and gives its result: at once, or on another thread.
RenderOn = Callable[[Callable[[], ObjectResult]], ObjectResult]


class Unit(Protocol[R_co]):
    """One unit of work, as the worker's function takes it."""

    @property
    def task(self) -> ObjectTask: ...

    @property
    def limits(self) -> RenderLimits: ...

    def load(self) -> PreparedObject | R_co:
        """The unit ready to render, or its reply when there is nothing to render."""
        ...

    def sprites(self, prepared: PreparedObject) -> int | None:
        """Its object's sprites, where the unit knows them."""
        ...

    def reply(self, prepared: PreparedObject, result: ObjectResult) -> R_co: ...


@dataclass
class WholeObject:
    """A whole object, loaded where it renders from its files."""

    task: ObjectTask
    limits: RenderLimits = RenderLimits()

    def load(self) -> PreparedObject:
        return prepare(self.task, self.limits.max_size)

    def sprites(self, prepared: PreparedObject) -> int:
        return len(sprite_ids(self.task, prepared.clips))

    def reply(self, prepared: PreparedObject, result: ObjectResult) -> ObjectResult:
        return result


@dataclass
class PlannedPart:
    """A part of an object planned elsewhere: its models read from `sources`
    (their files' bytes, `blobs`, by content key, or the models as read),
    placed, and its share of the frames posed, unless they would be larger
    than `limits.max_size`. Its reply says the box around them (the planner has the
    rest pose's), or that the files do not read here as they did there."""

    part: Part
    sources: list[Source]
    blobs: Mapping[str, bytes] = field(default_factory=dict)
    limits: RenderLimits = RenderLimits()
    bounds: Bounds | None = field(default=None, init=False)

    @property
    def task(self) -> ObjectTask:
        return self.part.prepared.task

    def load(self) -> PreparedObject | PartResult:
        models = [s if isinstance(s, LoadedModel) else read_files(s, self.blobs) for s in self.sources]
        read = [m for m in models if m is not None]
        if len(read) != len(models):
            return PartResult(None, needs_models=True)
        prepared = prepare_part(self.part.prepared, read, self.part.frames)
        if self.part.frames is None:
            return prepared
        self.bounds = scene_bounds([], prepared.frames)
        max_size = self.limits.max_size
        if max_size is not None and too_large(prepared.task, self.bounds, max_size):
            return PartResult(None, self.bounds)
        return prepared

    def sprites(self, prepared: PreparedObject) -> None:
        return None  # the object's planner says them

    def reply(self, prepared: PreparedObject, result: ObjectResult) -> PartResult:
        return PartResult(result, self.bounds)


def _at_once(render: Callable[[], ObjectResult]) -> ObjectResult:
    return render()


def render_unit(
    unit: Unit[R],
    report: Report | None = None,
    *,
    cancel: threading.Event | None = None,
    render_on: RenderOn = _at_once,
) -> R:
    """Loads `unit`, says its object's sprites to `report` as (object, None,
    sprites, 0), renders it with (object, sprite, rows done, rows in all)
    as each view goes, and gives its reply. `render_on` runs the render
    (this process renders on a thread the module stops between slices
    when `cancel` is set). A failure is the unit's: an InputError or an
    ObjectBug."""
    task = unit.task
    loaded = guarded(task.source, unit.load)
    if not isinstance(loaded, PreparedObject):
        return loaded
    sprites = unit.sprites(loaded)
    if report is not None and sprites is not None:
        report(task.name, None, sprites, 0)
    rows = None if report is None else partial(report, task.name)
    render = partial(render_prepared, loaded, unit.limits.threads, cancel=cancel, rows=rows)
    return unit.reply(loaded, render_on(partial(guarded, task.source, render)))


# Where a local worker process reports its objects' progress, if anywhere.
_progress: Queue[Any] | None = None


def report_rows_to(queue: Queue[Any], jobs: int = 1) -> None:
    """Local worker start-up: reports go to `queue`; the machine's memory
    is shared among `jobs` workers."""
    global _progress
    _progress = queue
    share_memory_among(jobs)


def _queued(name: str, sprite: str | None, done: int, total: int) -> None:
    if _progress is not None:
        _progress.put((name, sprite, done, total))


def render_task(task: ObjectTask, limits: RenderLimits) -> ObjectResult:
    """A local worker process's work: one whole object, read from its files."""
    return render_unit(WholeObject(task, limits), _queued)
