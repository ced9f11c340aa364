"""Where a run's objects render: one after another in this process, in
local worker processes, or on a Dask cluster. Each hands every finished
object to the same Collector, which checks and writes it."""

from __future__ import annotations

import hashlib
import pickle
import threading
from collections import Counter
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor, wait
from dataclasses import dataclass
from functools import partial
from typing import TYPE_CHECKING, Any

import _k4_renderer as k4
from k4_renderer.batch.collect import Collector
from k4_renderer.batch.local_pool import ProcessBatch, local_threads
from k4_renderer.batch.progress import RowReports
from k4_renderer.batch.replies import accept_part, not_a_render
from k4_renderer.batch.split import Part, PartResult, merge_parts, split
from k4_renderer.batch.work import render_task, report_rows_to
from k4_renderer.core.errors import ClusterError, InputError
from k4_renderer.core.failures import ObjectBug, guarded
from k4_renderer.formats.loaded import LoadedModel
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.scene.plan import Plan, check_frames, plan
from k4_renderer.scene.prepare import PreparedObject, prepare
from k4_renderer.scene.render import render_prepared
from k4_renderer.scene.result import ObjectResult, sprite_ids

if TYPE_CHECKING:
    from distributed import Client, Future


def _workers_for(
    client: Client, scheduler: str, timeout: float, run: Collector, allow_mixed_isa: bool
) -> tuple[list[str] | None, int]:
    """The workers that may render: those of this machine's instruction-set
    class, so the sprites are the ones this machine would make (all of them,
    None, with --allow-mixed-isa), and how many there are. ClusterError when
    none may."""
    from k4_renderer.batch.cluster import workers_by_isa

    classes = workers_by_isa(client, timeout)
    if allow_mixed_isa:
        return None, len(classes)
    ours = k4.isa()
    others = sorted(f"{address} ({isa})" for address, isa in classes.items() if isa != ours)
    allowed = sorted(address for address, isa in classes.items() if isa == ours)
    if not allowed:
        raise ClusterError(
            f"{scheduler}: no worker renders with {ours} like this machine "
            f"({', '.join(others)}); --allow-mixed-isa renders on them anyway"
        )
    if others:
        run.warning(
            f"{scheduler}: not rendering on workers of another instruction-set class than this "
            f"machine's {ours}: {', '.join(others)} (--allow-mixed-isa renders on them too)"
        )
    return allowed, len(allowed)


def prepare_here(task: ObjectTask, run: Collector, max_size: int) -> PreparedObject | None:
    """The object loaded here, its sprites told to the collector, or None
    when loading failed (and was said)."""
    try:
        prepared = guarded(task.source, partial(prepare, task, max_size))
    except (InputError, ObjectBug) as e:
        run.fail(task, e)
        return None
    run.started(task, len(sprite_ids(task, prepared.clips)))
    return prepared


def _plan_here(task: ObjectTask, run: Collector, max_size: int) -> Plan | None:
    """The object read and planned here for the cluster, its sprites told
    to the collector, or None when that failed (and was said)."""
    try:
        planned = guarded(task.source, partial(plan, task, max_size))
    except (InputError, ObjectBug) as e:
        run.fail(task, e)
        return None
    run.started(task, len(sprite_ids(task, planned.prepared.clips)))
    return planned


def model_key(model: LoadedModel) -> str:
    """A name for a model as read, the same for the same content: a model
    several objects use goes to each worker once."""
    return "k4-model-" + hashlib.sha256(pickle.dumps(model, protocol=5)).hexdigest()


@dataclass
class _Pending:
    """An object out on the cluster: its plan (without its models), its
    parts and what has come back of them, and the keys of its models."""

    planned: Plan
    parts: list[Part]
    results: list[PartResult | None]
    keys: list[str]


class _Shipped:
    """The models on the cluster, each sent once and kept while an object
    out there uses it."""

    def __init__(self, client: Client, workers: list[str] | None, timeout: float) -> None:
        self.client, self.workers, self.timeout = client, workers, timeout
        self.futures: dict[str, Future[Any]] = {}
        self.users: Counter[str] = Counter()

    def send(self, models: list[LoadedModel]) -> tuple[list[str], list[Future[Any]]]:
        from k4_renderer.batch.cluster import scatter

        keys = [model_key(m) for m in models]
        new = {k: m for k, m in zip(keys, models) if k not in self.futures}
        self.futures.update(scatter(self.client, new, self.workers, self.timeout) if new else {})
        self.users.update(keys)
        return keys, [self.futures[k] for k in keys]

    def done(self, keys: list[str]) -> None:
        self.users.subtract(keys)
        for k in set(keys):
            if self.users[k] <= 0:
                del self.users[k], self.futures[k]  # Dask forgets a model nobody holds


def render_on_cluster(
    tasks: list[ObjectTask],
    run: Collector,
    scheduler: str,
    timeout: float,
    threads: int | None,
    max_size: int,
    allow_mixed_isa: bool,
) -> None:
    """Reads and plans each object here and renders its parts on workers of
    the cluster. Raises ClusterError when the cluster cannot be used for `timeout` s."""
    # Imported here: starting without a cluster should not pay for Dask.
    from k4_renderer.batch.cluster import (
        as_completed_within,
        connect,
        one_line_messages,
        render_on_worker,
        threads_by_host,
    )

    futures: dict[Any, tuple[ObjectTask, int]] = {}
    # An object goes out in parts; its result is written once all are back.
    pending: dict[str, _Pending] = {}
    with connect(scheduler, timeout) as client, one_line_messages(lambda line: run.warning(f"{scheduler}: {line}")):
        host_threads = threads_by_host(client, timeout) if threads is None else None
        workers, slots = _workers_for(client, scheduler, timeout, run, allow_mixed_isa)
        shipped = _Shipped(client, workers, timeout)
        try:
            for task in tasks:
                planned = _plan_here(task, run, max_size)
                if planned is None:
                    continue
                parts = split(planned, slots)
                keys, models = shipped.send(planned.models)
                planned.models = []  # on the cluster now; this machine need not hold them
                pending[task.name] = _Pending(planned, parts, [None] * len(parts), keys)
                for index, part in enumerate(parts):
                    future = client.submit(
                        render_on_worker,
                        part,
                        models,
                        threads,
                        host_threads,
                        max_size,
                        pure=False,
                        workers=workers,
                        allow_other_workers=False,
                    )
                    futures[future] = (task, index)
            for future in as_completed_within(client, list(futures), timeout):
                task, index = futures.pop(future)
                out = pending.get(task.name)
                if out is None:
                    continue  # another part of it failed already
                share = out.parts[index]
                try:
                    out.results[index] = accept_part(future.result(), share.prepared.task, share.prepared.clips)
                except Exception as e:  # noqa: BLE001 - every failure is this object's alone
                    _finished(pending, shipped, task)
                    run.fail(task, e)
                    continue
                if all(r is not None for r in out.results):
                    _finished(pending, shipped, task)
                    run.collect(task, partial(_merged, out, max_size), out.planned.prepared.clips)
        except KeyboardInterrupt:
            client.cancel(list(futures))  # type: ignore[no-untyped-call]
            raise


def _finished(pending: dict[str, _Pending], shipped: _Shipped, task: ObjectTask) -> None:
    shipped.done(pending.pop(task.name).keys)


def _merged(out: _Pending, max_size: int) -> ObjectResult:
    """The object's parts as its result: InputError when its frames turned
    out too large, as one process would have refused it."""
    back = [r for r in out.results if r is not None]
    warnings = check_frames(out.planned, [r.bounds for r in back], max_size)
    rendered = [r.result for r in back if r.result is not None]
    if len(rendered) != len(back):
        # A part renders nothing only when its frames are too large, and
        # then the whole object is.
        raise not_a_render(out.planned.prepared.task, "it rendered nothing of frames that fit")
    return merge_parts(out.planned.prepared, rendered, warnings)


def _given(result: ObjectResult) -> ObjectResult:
    return result


def render_in_processes(tasks: list[ObjectTask], run: Collector, jobs: int, threads: int | None, max_size: int) -> None:
    """Renders the objects in `jobs` worker processes, each loading its own."""
    work = partial(render_task, threads=threads or local_threads(jobs), max_size=max_size)
    with RowReports(run.progress) as reports:
        batch: ProcessBatch[ObjectTask, ObjectResult] = ProcessBatch(
            work, tasks, jobs, report_rows_to, (reports.queue,)
        )
        _collect_batch(batch, run)


def _collect_batch(batch: ProcessBatch[ObjectTask, ObjectResult], run: Collector) -> None:
    try:
        for done in batch:
            run.collect(done.item, done.future.result)
    finally:
        batch.close()


def render_here(tasks: list[ObjectTask], run: Collector, threads: int | None, max_size: int) -> None:
    """Renders the objects one after another in this process."""
    cancel = threading.Event()

    def rows(task: ObjectTask) -> Callable[[str, int, int], None]:
        return partial(run.progress.rows, task.name)

    # Models load on this thread, so that Ctrl-C stops a long load at once;
    # views render on a worker thread, which the module stops between slices.
    pool = ThreadPoolExecutor(max_workers=1)
    try:
        for task in tasks:
            prepared = prepare_here(task, run, max_size)
            if prepared is None:
                continue
            future = pool.submit(
                guarded, task.source, partial(render_prepared, prepared, threads, cancel=cancel, rows=rows(task))
            )
            wait([future])
            run.collect(task, future.result, prepared.clips)
    except KeyboardInterrupt:
        cancel.set()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)
