"""Rendering objects in worker processes on this machine.

Each worker is a fresh (spawned) process that renders one object at a time;
nothing listens on a network port. A worker that dies (killed for memory,
a crash in native code) takes only its own object: the pool is made anew,
the objects that were in flight are tried again one at a time, and one
that kills its worker when it runs alone is reported as failed.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
from collections import deque
from collections.abc import Callable, Iterator
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from typing import Any, Generic, TypeVar

from k4_renderer.core.errors import WorkerDied
from k4_renderer.core.processes import die_with_parent, usable_cores

T = TypeVar("T")
R = TypeVar("R")


def default_jobs(cores: int | None = None) -> int:
    """How many objects render at once unless --jobs says otherwise.

    On 2 cores one object at a time with both render threads is as fast as
    two worker processes (benchmarks/bench_batch.py) and starts at once.
    With more cores, a worker per 4 cores keeps each object's serial work
    (loading, quantising, encoding) off the others' path while every worker
    still renders with 4 threads; that is not measured here."""
    cores = cores or usable_cores()
    return 1 if cores <= 2 else max(2, cores // 4)


def local_threads(jobs: int) -> int:
    """Render threads per worker so that workers x threads = cores."""
    return max(1, usable_cores() // jobs)


def _start_worker(parent: int, initializer: Callable[..., object] | None, initargs: tuple[Any, ...]) -> None:
    # Ctrl-C reaches the whole process group; the parent alone decides what
    # it means and ends the workers itself. A parent killed outright takes
    # its workers (and so their loaders) with it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    die_with_parent(parent)
    if initializer is not None:
        initializer(*initargs)


@dataclass
class Done(Generic[T, R]):
    """One finished item: its future holds the reply or the exception."""

    item: T
    future: Future[R]


class ProcessBatch(Generic[T, R]):
    """Runs `work(item)` for every item on `jobs` worker processes and yields
    each item as it finishes. A died worker is WorkerDied in the future of
    the item that killed it; the others carry on."""

    def __init__(
        self,
        work: Callable[[T], R],
        items: list[T],
        jobs: int,
        initializer: Callable[..., object] | None = None,
        initargs: tuple[Any, ...] = (),
    ) -> None:
        self.work = work
        self.initializer, self.initargs = initializer, initargs
        self.jobs = max(1, jobs)
        self.queue: deque[T] = deque(items)
        self.alone: deque[T] = deque()  # were in flight when a worker died
        self.pool: ProcessPoolExecutor | None = None

    def _new_pool(self) -> ProcessPoolExecutor:
        return ProcessPoolExecutor(
            max_workers=self.jobs,
            mp_context=multiprocessing.get_context("spawn"),
            initializer=_start_worker,
            initargs=(os.getpid(), self.initializer, self.initargs),
        )

    def _submit(self, in_flight: dict[Future[R], tuple[T, bool]], item: T, solo: bool) -> bool:
        assert self.pool is not None
        try:
            in_flight[self.pool.submit(self.work, item)] = (item, solo)
        except BrokenProcessPool:  # noticed before its futures said so
            (self.alone if solo else self.queue).appendleft(item)
            return False
        return True

    def __iter__(self) -> Iterator[Done[T, R]]:
        in_flight: dict[Future[R], tuple[T, bool]] = {}
        self.pool = self._new_pool()
        while self.queue or self.alone or in_flight:
            broken = False
            # Suspects run with nothing beside them, so a death is theirs alone.
            if self.alone and not in_flight:
                broken = not self._submit(in_flight, self.alone.popleft(), True)
            solo_running = any(solo for _, solo in in_flight.values())
            while not broken and not self.alone and not solo_running and self.queue and len(in_flight) < self.jobs:
                broken = not self._submit(in_flight, self.queue.popleft(), False)
            done = wait(in_flight, return_when=FIRST_COMPLETED).done if in_flight else set()
            for future in done:
                item, solo = in_flight.pop(future)
                if not isinstance(future.exception(), BrokenProcessPool):
                    yield Done(item, future)
                    continue
                broken = True
                if solo:
                    failed: Future[R] = Future()
                    failed.set_exception(
                        WorkerDied("the worker process died while rendering it (killed, out of memory or crashed)")
                    )
                    yield Done(item, failed)
                else:
                    self.alone.append(item)
            if broken:
                # Every other reply of a broken pool is lost: those items are suspects too.
                self.alone.extend(item for item, _ in in_flight.values())
                in_flight.clear()
                self.pool.shutdown(wait=True, cancel_futures=True)
                self.pool = self._new_pool()
        self.close()

    def close(self) -> None:
        """Shuts the pool down at once, ending workers still rendering."""
        pool, self.pool = self.pool, None
        if pool is None:
            return
        # The executor has no public way to end running workers before 3.14.
        processes = list(getattr(pool, "_processes", {}).values())
        pool.shutdown(wait=False, cancel_futures=True)
        for p in processes:
            if p.is_alive():
                p.terminate()
        for p in processes:
            p.join(timeout=5)
