"""The run's progress in sprites, moved by rows as they render.

The module reports the rows of a view while it renders them, in this
process or in a local worker process (through a queue), so the bar moves
during a long view instead of only when a whole sprite is done.
"""

from __future__ import annotations

import multiprocessing
import threading
from collections.abc import Callable
from multiprocessing.queues import Queue
from types import TracebackType
from typing import Any

from tqdm import tqdm

from k4_renderer.inputs.task import ObjectTask

# A worker's progress, wherever it renders: first, once its object is
# loaded, (object, None, its sprites, 0); then (object, sprite, rows done,
# rows in all) as each view renders.
Report = Callable[[str, str | None, int, int], None]


class Progress:
    """Parts of sprites done, each counted once, whatever reports them.

    Counted in whole steps, STEPS to a sprite, so the parts of a sprite add
    up to exactly one: fractions would drift past the bar's total. The bar
    is made with total sprites x STEPS and unit_scale 1 / STEPS."""

    STEPS = 1000

    def __init__(self, bar: tqdm, tasks: list[ObjectTask] | None = None) -> None:  # type: ignore[type-arg]
        self.bar = bar
        self._done: dict[tuple[str, str], int] = {}
        self._lock = threading.Lock()
        # The sprites each object is counted for until it is loaded: its views.
        self._counted = {t.name: len(t.views.sprite_names()) for t in tasks or []}

    def planned(self, task: ObjectTask, sprites: int) -> None:
        """An object's sprites once it is loaded (an animated one's frames
        are known only then), in place of the views it was counted for."""
        self._counted.setdefault(task.name, len(task.views.sprite_names()))
        self.planned_for(task.name, sprites)

    def planned_for(self, name: str, sprites: int) -> None:
        """planned() for the object `name` among the tasks the bar was made for."""
        counted = self._counted.get(name)
        if counted is None:
            return
        self._counted[name] = sprites
        change = (sprites - counted) * self.STEPS
        with self._lock:
            if change and self.bar.total is not None:
                self.bar.total = max(self.bar.total + change, self.bar.n)
                self.bar.refresh()

    def report(self, name: str, sprite: str | None, done: int, total: int) -> None:
        """A worker's report (see Report)."""
        if sprite is None:
            self.planned_for(name, done)
        else:
            self.rows(name, sprite, done, total)

    def rows(self, name: str, sprite: str, done: int, total: int) -> None:
        self._set((name, sprite), done * self.STEPS // total if total > 0 else self.STEPS)

    def finished(self, task: ObjectTask, sprites: list[str]) -> None:
        for sprite in sprites:
            self._set((task.name, sprite), self.STEPS)

    def _set(self, key: tuple[str, str], value: int) -> None:
        with self._lock:
            before = self._done.get(key, 0)
            if value > before:
                self._done[key] = value
                # An animated object's frames are known only once it is loaded.
                total = self.bar.total
                if total is not None and self.bar.n + value - before > total:
                    self.bar.total = self.bar.n + value - before
                    self.bar.refresh()
                self.bar.update(value - before)


class RowReports:
    """A queue local worker processes put their reports in, and the thread
    that hands them to `report`."""

    def __init__(self, report: Report) -> None:
        self.report = report
        self.queue: Queue[Any] = multiprocessing.get_context("spawn").Queue()
        self._thread = threading.Thread(target=self._read, name="k4-render rows", daemon=True)

    def _read(self) -> None:
        while True:
            report = self.queue.get()
            if report is None:
                return
            self.report(*report)

    def __enter__(self) -> RowReports:
        self._thread.start()
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        self.queue.put(None)
        self._thread.join(timeout=5)
        self.queue.close()
