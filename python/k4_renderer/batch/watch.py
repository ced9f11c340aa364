"""k4-render --watch: after the first run, re-render an object whenever its
model, textures or description change, one object at a time, with the same
output rules; a failed re-render keeps the last good sprites and its error
goes on the page."""

from __future__ import annotations

import contextlib
import io
import os
import sys
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field, replace
from functools import partial
from pathlib import Path

from tqdm import tqdm
from watchfiles import watch

from k4_renderer.batch.collect import Collector, write_page
from k4_renderer.batch.options import RunOptions
from k4_renderer.batch.progress import Progress
from k4_renderer.batch.report import PROG, say_error
from k4_renderer.core.errors import InputError, ObjectBug
from k4_renderer.core.failures import guarded
from k4_renderer.core.names import TEMP_PREFIX
from k4_renderer.inputs.expand import confined, make_task
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.output.freshness import any_case, up_to_date, wait_out_clock_slack
from k4_renderer.page.index import Drafts
from k4_renderer.page.serve import PageServer
from k4_renderer.scene.result import ObjectResult

# Changes closer together than this are one change (editors save in steps).
DEBOUNCE_MS = 300


@dataclass
class Watched:
    """An input and what it depends on: the files its last render read
    (its model, material libraries, buffers, textures), or, before one
    has, everything in the folders of its models."""

    path: Path
    folders: set[Path] = field(default_factory=set)
    # The files its last render read, case folded: references match files
    # whatever their case, so a texture added as Wood.PNG is the wood.png a
    # render missed.
    inputs: set[str] | None = None
    files: set[Path] = field(default_factory=set)  # the same, as they are spelled

    def touched_by(self, changed: Path) -> bool:
        if changed == self.path:
            return True
        if self.inputs is not None:
            return str(changed).casefold() in self.inputs
        return any(folder == changed or folder in changed.parents for folder in self.folders)

    def read(self, inputs: Iterable[str]) -> None:
        """What its last render read; the folders watched follow."""
        paths = [Path(p) for p in inputs]
        self.files = set(paths)
        self.inputs = {str(p).casefold() for p in paths}
        self.folders |= {p.parent for p in paths}


def _resolved(path: Path) -> Path:
    return Path(os.path.abspath(path))


def watched(path: Path, models: Iterable[Path], inputs: Iterable[str] | None = None) -> Watched:
    item = Watched(_resolved(path), {_resolved(m).parent for m in models} | {_resolved(path).parent})
    if inputs:
        item.read(inputs)
    return item


def roots(items: list[Watched]) -> list[Path]:
    """The fewest folders that hold everything watched."""
    folders = sorted({f for w in items for f in w.folders}, key=lambda p: len(p.parts))
    kept: list[Path] = []
    for f in folders:
        if not any(k == f or k in f.parents for k in kept):
            kept.append(f)
    return kept


def _stamps(item: Watched) -> list[tuple[int, int] | None]:
    """What says whether an input's files changed: each one's time and size."""
    return [_stamp(path) for path in sorted({item.path, *item.files})]


def _stamp(path: Path) -> tuple[int, int] | None:
    """A file's time and size; a file a render missed is found whatever its
    case, as the loader would find it (Wood.PNG saved for a missing wood.png)."""
    found = any_case(str(path))
    if found is None:
        return None
    try:
        info = os.stat(found)
    except OSError:
        return None
    return (info.st_mtime_ns, info.st_size)


def watch_inputs(
    items: list[Watched], out: Path, rerender: Callable[[Watched], None], ready: Callable[[], None] = lambda: None
) -> None:
    """Calls `rerender` for each watched input a change touches, in input
    order, until interrupted. Changes inside `out` (the run's own files)
    are not changes of inputs. `ready` says the watching has begun: a
    change made before the watcher sees files (the moment `ready` is said)
    is found by comparing the files once it does."""
    out_dir = _resolved(out)

    def relevant(_: object, name: str) -> bool:
        p = Path(name)
        return not (p == out_dir or out_dir in p.parents or p.name.startswith(TEMP_PREFIX))

    before: dict[int, list[tuple[int, int] | None]] | None = {id(item): _stamps(item) for item in items}
    ready()
    for changes in watch(
        *roots(items), watch_filter=relevant, debounce=DEBOUNCE_MS, step=50, rust_timeout=500, yield_on_timeout=True
    ):
        changed = {_resolved(Path(p)) for _, p in changes}
        changed |= {Path(os.path.realpath(p)) for p in changed}  # inputs are recorded resolved
        for item in items:
            missed = before is not None and _stamps(item) != before[id(item)]
            if missed or any(item.touched_by(c) for c in changed):
                rerender(item)
        before = None


# Renders tasks as a run does, each result to the collector.
RenderTasks = Callable[[list[ObjectTask], Collector, RunOptions], None]


def watch_and_serve(
    options: RunOptions,
    paths: list[Path],
    seconds: dict[str, float],
    render_tasks: RenderTasks,
    inputs: dict[Path, tuple[str, ...]] | None = None,
) -> None:
    """--watch and --serve: until Ctrl-C, re-render what changes and serve
    DIR, the page reloading when a re-render lands. `inputs`: by each
    input's resolved path, the files its first render read."""
    WatchSession(options, seconds, render_tasks).run(paths, inputs or {})


class WatchSession:
    """One --watch or --serve session: the page's errors and version, the
    server if any, and each changed input rendered again."""

    def __init__(self, options: RunOptions, seconds: dict[str, float], render_tasks: RenderTasks) -> None:
        self.options = options
        self.seconds = seconds  # each object's last render time, for the page
        self.render_tasks = render_tasks
        self.server: PageServer | None = None
        self.errors: dict[str, str] = {}
        self.version = 0
        self.drafting = False  # the page shows a draft

    def run(self, paths: list[Path], inputs: dict[Path, tuple[str, ...]]) -> None:
        try:
            if self.options.serve is not None and not self._serve(self.options.serve):
                return
            if not self.options.watch:
                while True:
                    time.sleep(3600)
            items = [watched(p, _model_paths(p, self.options), inputs.get(_resolved(p))) for p in paths]

            def ready() -> None:
                print(f"{PROG}: watching {len(items)} input(s) for changes (Ctrl-C stops)", file=sys.stderr, flush=True)

            watch_inputs(items, self.options.out, self.rerender, ready)
        except KeyboardInterrupt:
            pass
        finally:
            if self.drafting:  # stopped between a draft and its exact render
                self.show()
            if self.server is not None:
                self.server.close()
        print(f"{PROG}: stopped", file=sys.stderr)

    def _serve(self, port: int) -> bool:
        """Starts serving the page; False when it cannot (and was said)."""
        try:
            self.server = PageServer(self.options.out, port)
        except OSError as e:
            say_error(f"argument --serve: cannot listen on 127.0.0.1:{port}: {e.strerror or e}")
            return False
        self.server.start()
        print(f"{PROG}: serving {self.options.out} at {self.server.url} (Ctrl-C stops)", file=sys.stderr, flush=True)
        return True

    def show(self, drafts: Drafts | None = None) -> None:
        """Writes the page again, the served one reloading."""
        self.version += 1
        write_page(self.options.out, self.errors, self.version, self.seconds, drafts)
        self.drafting = drafts is not None
        if self.server is not None:
            self.server.version = self.version

    def rerender(self, item: Watched) -> None:
        """An input a change touched: left as it is when its files are up to
        date; else a draft on the page first, then the exact render."""
        started, seen_ns = time.perf_counter(), time.time_ns()
        unchanged = _unchanged(item.path, self.options)
        if unchanged is not None:
            if self.errors.pop(unchanged, None) is not None:  # back as it was when it last rendered
                self.show()
            print(f"{unchanged}: up to date, not rendered again", flush=True)
            return
        # A draft first, on the page only, so the artist sees the change
        # at once; the exact render then replaces it.
        draft = _draft(item.path, self.options, self.render_tasks)
        if draft is not None:
            self.show(Drafts((draft,), self.options.canvas))
            print(f"{draft.name}: draft on the page ({time.perf_counter() - started:.2f} s)", flush=True)
        # An edit just seen must look older than the render, or the
        # render's files could not say they are up to date.
        wait_out_clock_slack(seen_ns)
        self._render_exact(item, started)

    def _render_exact(self, item: Watched, started: float) -> None:
        name, error, taken, its_inputs = _render_again(item.path, self.options, self.render_tasks)
        if error is None:
            self.errors.pop(name, None)
            self.seconds[name] = taken
            item.read(its_inputs)
        else:
            self.errors[name] = error
        self.show()
        if error is None:
            print(f"{name}: rendered again ({time.perf_counter() - started:.2f} s)", flush=True)


def _task(path: Path, options: RunOptions) -> ObjectTask:
    task = guarded(path, partial(make_task, path, options.settings))
    return confined(task) if options.confine_references else task


def _unchanged(path: Path, options: RunOptions) -> str | None:
    """The object's name if an edit left its files up to date (nothing that
    decides its bytes changed); None if it is to be rendered again."""
    if options.force:
        return None
    try:
        task = _task(path, options)
    except (InputError, ObjectBug):
        return None  # rendering it says what is wrong
    return task.name if up_to_date(options.out, task, options.output) is not None else None


def _render(task: ObjectTask, options: RunOptions, render_tasks: RenderTasks) -> Collector:
    with tqdm(disable=True) as bar:
        collector = Collector(
            options.out,
            options.output,
            bar,
            Progress(bar),
            announce=False,
        )
        render_tasks([task], collector, replace(options, jobs=1, scheduler=None))
    return collector


def _draft(path: Path, options: RunOptions, render_tasks: RenderTasks) -> ObjectResult | None:
    """A draft of one input for the page, or None where it cannot be made;
    says nothing: the exact render that follows says what went wrong."""
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        try:
            collector = _render(replace(_task(path, options), draft=True), options, render_tasks)
        except (InputError, ObjectBug):
            return None
    return collector.drafts[0] if collector.drafts else None


def _render_again(
    path: Path, options: RunOptions, render_tasks: RenderTasks
) -> tuple[str, str | None, float, tuple[str, ...]]:
    """Renders one input again as the first run did, through the same
    checks and writing; its object's name, the error that kept it from
    rendering (said already; its last sprites stay), its render time and
    the files it read."""
    name = path.stem
    try:
        task = _task(path, options)
    except (InputError, ObjectBug) as e:
        say_error(str(e))
        return name, str(e), 0.0, ()
    collector = _render(task, options, render_tasks)
    sys.stderr.flush()
    for bug in collector.bugs:
        print(bug.details, file=sys.stderr, end="", flush=True)
    if collector.failed:
        return task.name, collector.failed[0], 0.0, ()
    if not collector.finished:
        return task.name, str(InputError(path, "was not rendered")), 0.0, ()
    result = collector.finished[0][0]
    return task.name, None, result.render_seconds, result.inputs


def _model_paths(path: Path, options: RunOptions) -> list[Path]:
    try:
        return [m.path for m in make_task(path, options.settings).models]
    except InputError:
        return [path]
