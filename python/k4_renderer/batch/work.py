"""The work one worker does for one object, wherever it runs: in this
process, a local worker process or a worker of a Dask cluster."""

from __future__ import annotations

from multiprocessing.queues import Queue
from typing import Any

from k4_renderer.core.failures import guarded
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.scene.budget import share_memory_among
from k4_renderer.scene.prepare import prepare
from k4_renderer.scene.render import render_prepared
from k4_renderer.scene.result import ObjectResult, sprite_ids

# Where a local worker process reports the rows it renders, if anywhere.
_progress: Queue[Any] | None = None


def report_rows_to(queue: Queue[Any], jobs: int = 1) -> None:
    """Worker start-up: rows rendered go to `queue` as (object, sprite, done,
    total), and an object's sprites once it is loaded as (object, None,
    sprites, 0); the machine's memory is shared among `jobs` workers."""
    global _progress
    _progress = queue
    share_memory_among(jobs)


def _rows(task: ObjectTask, sprite: str, done: int, total: int) -> None:
    if _progress is not None:
        _progress.put((task.name, sprite, done, total))


def render_task(task: ObjectTask, threads: int | None, max_size: int | None) -> ObjectResult:
    """Loads and renders one object (a local worker reads the files itself)."""

    def work() -> ObjectResult:
        prepared = prepare(task, max_size)
        if _progress is not None:
            _progress.put((task.name, None, len(sprite_ids(task, prepared.clips)), 0))
        return render_prepared(prepared, threads, rows=lambda *r: _rows(task, *r))

    return guarded(task.source, work)
