"""Where a run's objects render: one after another in this process, in
local worker processes, or on a Dask cluster. Each hands every finished
object to the same Collector, which checks and writes it."""

from __future__ import annotations

import threading
from collections import Counter
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field, replace
from functools import partial
from typing import TYPE_CHECKING, Any

import _k4_renderer as k4
from k4_renderer.batch.collect import Collector
from k4_renderer.batch.local_pool import ProcessBatch, local_threads
from k4_renderer.batch.options import ClusterTarget
from k4_renderer.batch.progress import RowReports
from k4_renderer.batch.replies import accept_part, not_a_render
from k4_renderer.batch.shipped import Sent, Shipped
from k4_renderer.batch.split import Part, PartResult, merge_parts, split
from k4_renderer.batch.work import WholeObject, render_task, render_unit, report_rows_to
from k4_renderer.core.errors import ClusterError, InputError, ObjectBug
from k4_renderer.core.failures import guarded
from k4_renderer.core.limits import RenderLimits
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.scene.plan import Plan, check_frames, plan
from k4_renderer.scene.result import ObjectResult, sprite_ids

if TYPE_CHECKING:
    from distributed import Client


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


def _plan_here(task: ObjectTask, run: Collector, max_size: int | None) -> Plan | None:
    """The object read and planned here for the cluster, its sprites
    reported as a worker reports them, or None when that failed (and was said)."""
    try:
        planned = guarded(task.source, partial(plan, task, max_size))
    except (InputError, ObjectBug) as e:
        run.fail(task, e)
        return None
    run.report(task.name, None, len(sprite_ids(task, planned.prepared.clips)), 0)
    return planned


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


@dataclass
class ClusterRun:
    """A run's objects on a cluster: each read and planned here, sent out
    in parts and written once all its parts are back."""

    client: Client
    run: Collector
    shipped: Shipped
    groups: list[list[str]]  # the workers that may render, by instruction-set class
    limits: RenderLimits
    host_threads: dict[str, int] | None
    futures: dict[Any, tuple[ObjectTask, int]] = field(default_factory=dict)
    order: list[Any] = field(default_factory=list)  # as sent, parts sent again included
    pending: dict[str, _Pending] = field(default_factory=dict)  # objects with parts still out
    placed: int = 0  # objects sent so far

    def send(self, task: ObjectTask) -> None:
        """Plans the object here and sends out its parts; objects take the
        groups in turn, each as often as it has workers."""
        planned = _plan_here(task, self.run, self.limits.max_size)
        if planned is None:
            return
        turns = [g for g in self.groups for _ in g]
        workers, self.placed = turns[self.placed % len(turns)], self.placed + 1
        parts = split(planned, len(workers))
        out = _Pending(planned, workers, parts, [None] * len(parts), self.shipped.files(planned))
        self.pending[task.name] = out
        for index in range(len(parts)):
            self._submit(task, index, out.sent)

    def _submit(self, task: ObjectTask, index: int, sent: Sent) -> None:
        from k4_renderer.batch.cluster import render_on_worker

        out = self.pending[task.name]
        future = self.client.submit(
            render_on_worker,
            out.parts[index],
            sent.sources,
            sent.blobs,
            self.limits,
            self.host_threads,
            pure=False,
            workers=out.workers,
            allow_other_workers=False,
        )
        self.futures[future] = (task, index)
        self.order.append(future)

    def take(self, future: Any) -> None:
        """A part back: kept, sent again, or its object's failure; the
        object written once it is whole."""
        task, index = self.futures.pop(future)
        out = self.pending.get(task.name)
        if out is None:
            return  # another part of it failed already
        if future.cancelled():
            self._lost(task, out, index)
            return
        share = out.parts[index].prepared
        try:
            reply = accept_part(future.result(), share.task, share.clips)
            if reply.needs_models and index in out.resent:
                raise not_a_render(task, "it cannot read the models as read here either")
        except Exception as e:  # every failure is this object's alone
            self._fail(task, e)
            return
        if reply.needs_models:
            # Its files read differently there (links, absolute paths): the models as read here.
            out.models = out.models or self.shipped.models(out.planned, out.sent)
            out.resent.add(index)
            self._submit(task, index, out.models)
            return
        out.results[index] = reply
        if all(r is not None for r in out.results):
            self.shipped.release(self.pending.pop(task.name).sent.keys)
            self.run.collect(task, partial(_merged, out, self.limits.max_size), out.planned.prepared.clips)

    def _lost(self, task: ObjectTask, out: _Pending, index: int) -> None:
        """A part cancelled because a worker died with what it needed."""
        if _send_again(out, index, self.shipped):
            self._submit(task, index, out.models if index in out.resent and out.models else out.sent)
            return
        lost = f"the workers lost its models each of the {MAX_LOST_SENDINGS + 1} times it was sent"
        self._fail(task, not_a_render(task, lost))

    def _fail(self, task: ObjectTask, error: BaseException) -> None:
        self.shipped.release(self.pending.pop(task.name).sent.keys)
        self.run.fail(task, error)

    def cancel(self) -> None:
        self.client.cancel(list(self.futures))  # type: ignore[no-untyped-call]


def render_on_cluster(tasks: list[ObjectTask], run: Collector, target: ClusterTarget, limits: RenderLimits) -> None:
    """Reads and plans each object here and renders its parts on workers of
    the cluster. Raises ClusterError when the cluster cannot be used for
    its timeout."""
    # Imported here: starting without a cluster should not pay for Dask.
    from k4_renderer.batch.cluster import as_completed_within, connect, one_line_messages, threads_by_host

    scheduler, timeout = target.scheduler, target.timeout
    with connect(scheduler, timeout) as client, one_line_messages(lambda line: run.warning(f"{scheduler}: {line}")):
        host_threads = threads_by_host(client, timeout) if limits.threads is None else None
        groups = _worker_groups(client, scheduler, timeout, run, target.allow_mixed_isa)
        shipped = Shipped(client, [w for g in groups for w in g], timeout)
        out = ClusterRun(client, run, shipped, groups, limits, host_threads)
        try:
            for task in tasks:
                out.send(task)
            for future in as_completed_within(client, out.order, timeout):
                out.take(future)
        except KeyboardInterrupt:
            out.cancel()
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


def _merged(out: _Pending, max_size: int | None) -> ObjectResult:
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


def render_in_processes(tasks: list[ObjectTask], run: Collector, jobs: int, limits: RenderLimits) -> None:
    """Renders the objects in `jobs` worker processes, each loading its own."""
    work = partial(render_task, limits=replace(limits, threads=limits.threads or local_threads(jobs)))
    with RowReports(run.report) as reports:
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


def render_here(tasks: list[ObjectTask], run: Collector, limits: RenderLimits) -> None:
    """Renders the objects one after another in this process."""
    cancel = threading.Event()
    # Models load on this thread, so that Ctrl-C stops a long load at once;
    # views render on a worker thread, which the module stops between slices.
    pool = ThreadPoolExecutor(max_workers=1)

    def on_the_pool(render: Callable[[], ObjectResult]) -> ObjectResult:
        return pool.submit(render).result()

    try:
        for task in tasks:
            unit = WholeObject(task, limits)
            run.collect(task, partial(render_unit, unit, run.report, cancel=cancel, render_on=on_the_pool))
    except KeyboardInterrupt:
        cancel.set()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)
