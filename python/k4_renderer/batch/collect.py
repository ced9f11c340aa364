"""Collecting a run's objects as they finish, wherever they rendered:
each reply checked, its files written whole or not at all (Ctrl-C waits
for that), and one line said for each object and each failure."""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from types import FrameType

from tqdm import tqdm

from k4_renderer.batch.progress import Progress
from k4_renderer.batch.replies import accept_result
from k4_renderer.batch.report import error_line, say_error, warning_line
from k4_renderer.core.errors import InputError, ObjectBug, WorkerDied, bug_from, shown_path
from k4_renderer.core.names import sheet_path
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.output.freshness import OutputOptions, build_record
from k4_renderer.output.godot import godot_problem
from k4_renderer.output.sheet import source_text
from k4_renderer.output.write import previous_source, write_result
from k4_renderer.page.index import Drafts, write_index
from k4_renderer.scene.result import ClipFrames, ObjectResult


@contextlib.contextmanager
def interrupt_after() -> Iterator[None]:
    """Holds Ctrl-C back until the block is done, so an object's files are
    written whole or not at all."""
    pending: list[int] = []

    def hold(signum: int, _frame: FrameType | None) -> None:
        pending.append(signum)

    try:
        previous = signal.signal(signal.SIGINT, hold)
    except ValueError:  # not the main thread: nothing to hold
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if pending:
        raise KeyboardInterrupt


@dataclass
class Collector:
    """Collects a run's objects as they finish: checks each reply, writes its
    files whole or not at all, and says what happened, one line at a time."""

    out: Path
    output: OutputOptions  # what decides the files written beyond each task
    bar: tqdm  # type: ignore[type-arg]
    progress: Progress
    finished: list[tuple[ObjectResult, Path]] = field(default_factory=list)
    failed: list[str] = field(default_factory=list)
    bugs: list[ObjectBug] = field(default_factory=list)
    announce: bool = True  # a line on stdout per object written
    drafts: list[ObjectResult] = field(default_factory=list)  # kept for the page, never written
    # When rendering began: an input changed after it is not recorded as read.
    started_ns: int = field(default_factory=time.time_ns)
    # Objects whose start was said, from this thread or the worker reports' one.
    _announced: set[str] = field(default_factory=set)
    _announcing: threading.Lock = field(default_factory=threading.Lock)

    def report(self, name: str, sprite: str | None, done: int, total: int) -> None:
        """A worker's progress report, wherever the object renders (see
        Report): the first, with its sprites, moves the bar's total and off
        a terminal (no bar) says the object starts."""
        self.progress.report(name, sprite, done, total)
        if sprite is None:
            self._announce(name, done)

    def _announce(self, name: str, sprites: int) -> None:
        """The line that says an object starts: once, and always before the
        line it lands with."""
        if not (self.announce and self.bar.disable):
            return
        with self._announcing:
            if name in self._announced:
                return
            self._announced.add(name)
            print(f"{name}: rendering {sprites} sprite{'s' if sprites != 1 else ''}", flush=True)

    def error(self, message: str) -> None:
        self.failed.append(message)
        self.bar.write(error_line(message), file=sys.stderr)

    def warning(self, message: str) -> None:
        self.bar.write(warning_line(message), file=sys.stderr)

    def fail(self, task: ObjectTask, error: BaseException) -> None:
        """One object's failure: one line now; a bug's traceback at the end."""
        if isinstance(error, InputError):
            self.error(str(error))
        elif isinstance(error, ObjectBug):
            self.bugs.append(error)
            self.error(str(InputError(task.source, f"internal error ({error.summary}); details follow at the end")))
        elif isinstance(error, WorkerDied):
            self.error(str(InputError(task.source, str(error))))
        else:  # from the cluster: the reply never came or was not ours
            reason = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
            self.error(str(InputError(task.source, f"the cluster failed to render it ({reason})")))

    def _exports(self, result: ObjectResult) -> tuple[str, ...]:
        """The engine files to write for `result`: those asked for that its name allows."""
        exports = self.output.exports
        problem = godot_problem(result.name) if "godot3" in exports else None
        if problem is None:
            return exports
        self.warning(str(InputError(result.source, f"no Godot files written: {problem}; rename the object")))
        return tuple(e for e in exports if e != "godot3")

    def collect(
        self, task: ObjectTask, reply: Callable[[], object], clips: list[ClipFrames] | None = None
    ) -> ObjectResult | None:
        """Checks a finished object's reply and writes its files; returns it
        once written. `clips`: the animation frames loaded here, if it was."""
        try:
            result = accept_result(reply(), task, clips)
        except Exception as e:  # every failure is this object's alone
            self.fail(task, e)
            return None
        for line in result.warnings:
            self.warning(line)
        if not result.complete:
            return None
        if result.draft:
            self.drafts.append(result)
            return result
        with interrupt_after():
            sheet = self._write(task, result)
            if sheet is None:
                return None
            self.finished.append((result, sheet))
        self.progress.finished(task, [s.name for s in result.sprites])
        if self.announce:
            # A worker's first report may still be on its way: said first, then.
            self._announce(result.name, len(result.sprites))
            # One line per object as it lands, so a long run is never silent off a terminal.
            self.bar.write(object_line(result, sheet), file=sys.stdout)
            sys.stdout.flush()
        return result

    def _write(self, task: ObjectTask, result: ObjectResult) -> Path | None:
        """Writes the object's files; its sheet, or None when that failed (and was said)."""
        try:
            self._check_source(task)
            record = build_record(task, result.inputs, result.isa, self.output, self.started_ns)
            write_result(
                result,
                self.out,
                self.output.preview_scale,
                canvas=self.output.canvas,
                exports=self._exports(result),
                record=record,
                max_sheet_size=self.output.max_sheet_size,
            )
        except InputError as e:
            self.fail(task, e)
            return None
        except OSError as e:
            self.error(str(InputError(e.filename or self.out, f"cannot write: {e.strerror or e}")))
            return None
        except MemoryError:
            self.error(str(InputError(task.source, "ran out of memory while writing its files")))
            return None
        except Exception as e:  # a bug in writing: this object's alone
            self.fail(task, bug_from(e))
            return None
        return sheet_path(self.out, result.name)

    def _check_source(self, task: ObjectTask) -> None:
        before = previous_source(self.out, task.name)
        now = source_text(task.source)
        if before is None or before == now:
            return
        with contextlib.suppress(OSError, ValueError):
            if os.path.samefile(before, task.source):
                return
        self.warning(
            f"{task.name}: replacing the sprites rendered from {shown_path(before)} with those of {shown_path(now)}"
        )


def object_line(result: ObjectResult, sheet: Path) -> str:
    views = sum(s.seconds for s in result.sprites)
    return (
        f"{result.name}: {len(result.sprites)} sprites, load {result.load_seconds:.2f} s, "
        f"render {views:.2f} s -> {sheet}"
    )


def write_page(
    out: Path,
    errors: dict[str, str] | None = None,
    version: int = 0,
    seconds: dict[str, float] | None = None,
    drafts: Drafts | None = None,
) -> None:
    try:
        write_index(out, errors, version, seconds, drafts)
    except OSError as e:
        say_error(str(InputError(e.filename or out, f"cannot write: {e.strerror or e}")))
