"""Where a run's objects render: one after another in this process, in
local worker processes, or on a Dask cluster. Each hands every finished
object to the same Collector, which checks and writes it."""

from __future__ import annotations

import threading
from collections import Counter
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from functools import partial
from typing import TYPE_CHECKING, Any, TypeVar

import _k4_renderer as k4
from k4_renderer.batch.collect import Collector
from k4_renderer.batch.local_pool import ProcessBatch, local_threads
from k4_renderer.batch.progress import RowReports
from k4_renderer.batch.replies import accept_part, not_a_render
from k4_renderer.batch.shipped import Sent, Shipped
from k4_renderer.batch.split import Part, PartResult, merge_parts, split
from k4_renderer.batch.work import render_task, report_rows_to
from k4_renderer.core.errors import ClusterError, InputError, ObjectBug
from k4_renderer.core.failures import guarded
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.scene.plan import Plan, check_frames, plan
from k4_renderer.scene.prepare import PreparedObject, prepare
from k4_renderer.scene.render import render_prepared
from k4_renderer.scene.result import ClipFrames, ObjectResult, sprite_ids

if TYPE_CHECKING:
    from distributed import Client

Read = TypeVar("Read")


def _worker_groups(
    client: Client, scheduler: str, timeout: float, run: Collector, allow_mixed_isa: bool
) -> list[list[str]]:
    """The workers that may render, by instruction-set class: only those of
    this machine's, so the sprites are the ones this machine would make;
    with --allow-mixed-isa every class, each a group of its own, so that all
    of one object renders alike. ClusterError when none may."""
    from k4_renderer.batch.cluster import workers_by_isa

    classes = workers_by_isa(client, timeout)
    if allow_mixed_isa:
        return [sorted(a for a, isa in classes.items() if isa == c) for c in sorted(set(classes.values()))]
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
    return [allowed]


def _read_here(
    task: ObjectTask, run: Collector, read: Callable[[], Read], clips: Callable[[Read], list[ClipFrames]]
) -> Read | None:
    """The object read here by `read` (prepare, or plan for a cluster), its
    sprites told to the collector, or None when reading failed (and was said)."""
    try:
        done = guarded(task.source, read)
    except (InputError, ObjectBug) as e:
        run.fail(task, e)
        return None
    run.started(task, len(sprite_ids(task, clips(done))))
    return done


def prepare_here(task: ObjectTask, run: Collector, max_size: int) -> PreparedObject | None:
    """The object loaded here, its sprites told to the collector, or None
    when loading failed (and was said)."""
    return _read_here(task, run, partial(prepare, task, max_size), lambda p: p.clips)


def _plan_here(task: ObjectTask, run: Collector, max_size: int) -> Plan | None:
    """The object read and planned here for the cluster, as prepare_here."""
    return _read_here(task, run, partial(plan, task, max_size), lambda p: p.prepared.clips)


@dataclass
class _Pending:
    """An object out on the cluster: its plan, its parts and what has come
    back of them, and what its parts were given."""

    planned: Plan
    workers: list[str]  # where it renders: workers of one instruction-set class
    parts: list[Part]
    results: list[PartResult | None]
    sent: Sent
    models: Sent | None = None  # its models as read, once a worker could not read their files
    resent: set[int] = field(default_factory=set)  # the parts given them
    lost: Counter[int] = field(default_factory=Counter)  # each part's sendings lost with a worker


# How often one part is sent again after a worker died with what it needed,
# before its object is given up: a cluster that loses that much is failing.
MAX_LOST_SENDINGS = 5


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
    order: list[Any] = []  # as sent, parts sent again included
    # An object goes out in parts; its result is written once all are back.
    pending: dict[str, _Pending] = {}
    with connect(scheduler, timeout) as client, one_line_messages(lambda line: run.warning(f"{scheduler}: {line}")):
        host_threads = threads_by_host(client, timeout) if threads is None else None
        groups = _worker_groups(client, scheduler, timeout, run, allow_mixed_isa)
        # Objects take the groups in turn, each as often as it has workers.
        turns = [g for g in groups for _ in g]
        placed = 0
        shipped = Shipped(client, [w for g in groups for w in g], timeout)

        def submit(task: ObjectTask, index: int, part: Part, sent: Sent) -> None:
            future = client.submit(
                render_on_worker,
                part,
                sent.sources,
                sent.blobs,
                threads,
                host_threads,
                max_size,
                pure=False,
                workers=pending[task.name].workers,
                allow_other_workers=False,
            )
            futures[future] = (task, index)
            order.append(future)

        try:
            for task in tasks:
                planned = _plan_here(task, run, max_size)
                if planned is None:
                    continue
                workers, placed = turns[placed % len(turns)], placed + 1
                parts = split(planned, len(workers))
                out = _Pending(planned, workers, parts, [None] * len(parts), shipped.files(planned))
                pending[task.name] = out
                for index, part in enumerate(out.parts):
                    submit(task, index, part, out.sent)
            for future in as_completed_within(client, order, timeout):
                task, index = futures.pop(future)
                found = pending.get(task.name)
                if found is None:
                    continue  # another part of it failed already
                out, share = found, found.parts[index]
                if future.cancelled():  # type: ignore[no-untyped-call]
                    if _send_again(out, index, shipped):
                        submit(task, index, share, out.models if index in out.resent and out.models else out.sent)
                        continue
                    shipped.release(pending.pop(task.name).sent.keys)
                    lost = f"the workers lost its models each of the {MAX_LOST_SENDINGS + 1} times it was sent"
                    run.fail(task, not_a_render(task, lost))
                    continue
                try:
                    reply = accept_part(future.result(), share.prepared.task, share.prepared.clips)
                    if reply.needs_models and index in out.resent:
                        raise not_a_render(task, "it cannot read the models as read here either")
                except Exception as e:  # every failure is this object's alone
                    shipped.release(pending.pop(task.name).sent.keys)
                    run.fail(task, e)
                    continue
                if reply.needs_models:
                    # Its files read differently there (links, absolute paths): the models as read here.
                    out.models = out.models or shipped.models(out.planned, out.sent)
                    out.resent.add(index)
                    submit(task, index, share, out.models)
                    continue
                out.results[index] = reply
                if all(r is not None for r in out.results):
                    shipped.release(pending.pop(task.name).sent.keys)
                    run.collect(task, partial(_merged, out, max_size), out.planned.prepared.clips)
        except KeyboardInterrupt:
            client.cancel(list(futures))  # type: ignore[no-untyped-call]
            raise


def _send_again(out: _Pending, index: int, shipped: Shipped) -> bool:
    """Whether part `index`, cancelled because a worker died with the only
    copy of what it needed, goes out again; if so, what was lost is sent
    again first (each file once, whichever object needs it first)."""
    out.lost[index] += 1
    if out.lost[index] > MAX_LOST_SENDINGS:
        return False
    shipped.forget_lost()
    old = out.sent  # its keys are the models' too
    out.sent = shipped.files(out.planned)
    if out.models is not None:
        out.models = shipped.models(out.planned, out.sent)
    shipped.release(old.keys)
    return True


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


def render_in_processes(tasks: list[ObjectTask], run: Collector, jobs: int, threads: int | None, max_size: int) -> None:
    """Renders the objects in `jobs` worker processes, each loading its own."""
    work = partial(render_task, threads=threads or local_threads(jobs), max_size=max_size)
    with RowReports(run.progress, run.rendering) as reports:
        batch: ProcessBatch[ObjectTask, ObjectResult] = ProcessBatch(
            work, tasks, jobs, report_rows_to, (reports.queue, jobs)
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
