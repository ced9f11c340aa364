"""The work one worker does for one object, wherever it runs: in this
process, a local worker process or a worker of a Dask cluster."""

from __future__ import annotations

from k4_renderer.failures import guarded
from k4_renderer.render import render_prepared
from k4_renderer.scene import PreparedObject, prepare
from k4_renderer.task import ObjectResult, ObjectTask


def render_task(task: ObjectTask, threads: int | None, max_size: int | None) -> ObjectResult:
    """Loads and renders one object (a local worker reads the files itself)."""
    return guarded(task.source, lambda: render_prepared(prepare(task, max_size), threads))


def render_loaded(prepared: PreparedObject, threads: int | None) -> ObjectResult:
    """Renders one object the client has loaded (a cluster worker may not see its files)."""
    return guarded(prepared.task.source, lambda: render_prepared(prepared, threads))
