"""k4-render: model files and object descriptions in, game-ready sprite sets out.

    k4-render INPUT... [--out DIR] [--up y|z] [--scale S] [--upt U]
              [--views N | --angles A,B,...] [--silhouette]
              [--dither none|floyd-steinberg|bayer|blue-noise] [--fit] [--jobs N]

An INPUT is a model file (.obj, .glb, .gltf, .ply, .stl), an object
description (.toml) or a folder of them. For each object NAME it writes
DIR/NAME.png (sprite sheet), DIR/NAME.json (its metadata), DIR/NAME/SPRITE.png
and DIR/NAME_preview.png. Exit status 0 on success, 2 for a problem with an
input or an option, 130 when interrupted.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
import time
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from pathlib import Path
from types import FrameType
from typing import Iterator, NoReturn, Protocol, Sequence

from tqdm import tqdm

from k4_renderer.description import Overrides
from k4_renderer.errors import InputError
from k4_renderer.inputs import expand_inputs, make_task, unique_names
from k4_renderer.output import write_result
from k4_renderer.render import prepare, render_object
from k4_renderer.task import DITHER_NAMES, ObjectResult, ObjectTask
from k4_renderer.views import even_angles, normalized_angles

PROG = "k4-render"
EXIT_USER_ERROR = 2
EXIT_INTERRUPTED = 130


class _UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    # One line instead of argparse's usage block: scripts read stderr.
    def error(self, message: str) -> NoReturn:
        raise _UsageError(message)


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected at least 1, got {text!r}")
    return value


def _angles(text: str) -> tuple[float, ...]:
    try:
        return normalized_angles([float(a) for a in text.split(",") if a.strip()])
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"expected degrees separated by commas ({e})") from None


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=PROG, description=(__doc__ or "").split("\n\n")[0],
                epilog="Options given here override the same settings in description files.")
    p.add_argument("inputs", nargs="+", type=Path, metavar="INPUT",
                   help="model file, object description (.toml) or folder of them")
    p.add_argument("--out", type=Path, default=Path("sprites"), metavar="DIR",
                   help="output folder (default ./sprites)")
    p.add_argument("--up", choices=("y", "z"), help="the model's up axis (default y; z turns (x, y, z) to (x, z, -y))")
    p.add_argument("--scale", type=_positive_float, metavar="S", help="world units per model unit (default 1)")
    p.add_argument("--upt", type=_positive_float, metavar="U", help="world units per tile (default 1)")
    views = p.add_mutually_exclusive_group()
    views.add_argument("--views", type=_positive_int, metavar="N",
                       help="N rotations about the vertical axis, evenly spread (default 4)")
    views.add_argument("--angles", type=_angles, metavar="A,B,...", help="rotations in degrees")
    p.add_argument("--silhouette", action="store_true", default=None, help="also render the silhouette")
    p.add_argument("--dither", choices=DITHER_NAMES, help="dithering (default floyd-steinberg)")
    p.add_argument("--fit", action="store_true", default=None,
                   help="scale each object to stand 1.5 tiles across, ignoring its units")
    p.add_argument("--jobs", type=_positive_int, default=os.cpu_count() or 1, metavar="N",
                   help="objects rendered at once, each by its own worker process on a local Dask cluster "
                        "(default: the number of cores; 1 renders in this process)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="render on the existing Dask cluster with this scheduler (for example tcp://host:8786)")
    p.add_argument("--threads", type=_positive_int, metavar="N",
                   help="render threads per object (default: the cores shared among the jobs)")
    p.add_argument("--preview-scale", type=_positive_int, default=4, metavar="N",
                   help="enlargement of the preview sheet (default 4, less for large sprites)")
    return p


@contextlib.contextmanager
def _interrupt_after() -> Iterator[None]:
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


class _Outcome(Protocol):
    """A finished render, local or from a cluster."""

    def result(self) -> ObjectResult: ...


@dataclass
class _Run:
    out: Path
    preview_scale: int
    bar: tqdm  # type: ignore[type-arg]
    finished: list[tuple[ObjectResult, Path]] = field(default_factory=list)
    failed: list[str] = field(default_factory=list)

    def error(self, message: str) -> None:
        self.failed.append(message)
        self.bar.write(f"{PROG}: error: {message}", file=sys.stderr)

    def collect(self, future: _Outcome) -> ObjectResult | None:
        """Writes the files of a finished object; returns it once written."""
        try:
            result = future.result()
        except InputError as e:
            self.error(str(e))
            return None
        for line in result.warnings:
            self.bar.write(f"{PROG}: warning: {line}", file=sys.stderr)
        if not result.complete:
            return None
        with _interrupt_after():
            try:
                paths = write_result(result, self.out, self.preview_scale)
            except OSError as e:
                self.error(f"{e.filename or self.out}: cannot write: {e.strerror or e}")
                return None
            self.finished.append((result, paths[-3]))
        return result


def _error(message: str) -> int:
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return EXIT_USER_ERROR


def main(argv: Sequence[str] | None = None) -> int:
    start = time.perf_counter()
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except _UsageError as e:
        return _error(f"{e} (see {PROG} --help)")

    over = Overrides(up=args.up, scale=args.scale, upt=args.upt, views=args.views, angles=args.angles,
                     silhouette=args.silhouette, dither=args.dither, fit=args.fit)
    try:
        paths = expand_inputs(args.inputs)
    except InputError as e:
        return _error(str(e))

    tasks: list[ObjectTask] = []
    problems = 0
    for path in paths:
        try:
            tasks.append(make_task(path, over))
        except InputError as e:
            print(f"{PROG}: error: {e}", file=sys.stderr)
            problems += 1
    tasks = unique_names(tasks)
    if not tasks:
        return EXIT_USER_ERROR
    try:
        args.out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        return _error(f"{args.out}: cannot make the output folder: {e.strerror or e}")

    jobs = min(args.jobs, len(tasks))
    total = sum(len(t.views.sprite_names()) for t in tasks)
    with tqdm(total=total, unit="sprite", desc=PROG, file=sys.stderr, disable=None, leave=False) as bar:
        run = _Run(args.out, args.preview_scale, bar)
        if jobs > 1 or args.scheduler is not None:
            try:
                code = _render_on_cluster(tasks, run, jobs, args.scheduler, args.threads)
            except OSError as e:
                bar.close()
                where = args.scheduler or "local cluster"
                return _error(f"{where}: cannot reach the scheduler: {e}")
        else:
            code = _render_here(tasks, run, args.threads)
        if code is not None:
            bar.close()
            _interrupted(run, len(tasks))
            return code

    _summary(run, time.perf_counter() - start)
    return EXIT_USER_ERROR if problems or run.failed else 0


def _interrupted(run: _Run, tasks: int) -> None:
    kept = ", ".join(r.name for r, _ in run.finished) or "nothing"
    print(f"{PROG}: interrupted; finished objects are kept in {run.out} ({kept}); "
          f"{tasks - len(run.finished) - len(run.failed)} not rendered", file=sys.stderr)


def _render_on_cluster(tasks: list[ObjectTask], run: _Run, jobs: int, scheduler: str | None,
                       threads: int | None) -> int | None:
    """Loads each object here and renders it on a worker; returns the exit
    status when interrupted. Raises OSError when the scheduler cannot be
    reached."""
    # Imported here: starting without a cluster should not pay for Dask.
    from distributed import as_completed

    from k4_renderer.cluster import local_threads, open_client, render_on_worker, threads_by_host

    futures = []
    with open_client(jobs, scheduler) as client:
        host_threads = None
        if threads is None:
            if scheduler is None:
                threads = local_threads(jobs)
            else:
                host_threads = threads_by_host(client)
        try:
            for task in tasks:
                try:
                    prepared = prepare(task)
                except InputError as e:
                    run.error(str(e))
                    continue
                futures.append(client.submit(render_on_worker, prepared, threads, host_threads, pure=False))
            for future in as_completed(futures):  # type: ignore[no-untyped-call]
                result = run.collect(future)
                if result is not None:
                    run.bar.update(len(result.sprites))
        except KeyboardInterrupt:
            client.cancel(futures)  # type: ignore[no-untyped-call]
            return EXIT_INTERRUPTED
    return None


def _render_here(tasks: list[ObjectTask], run: _Run, threads: int | None) -> int | None:
    """Renders the objects one after another in this process; returns the
    exit status when interrupted."""
    cancel = threading.Event()

    def advance(_name: str) -> None:
        run.bar.update(1)

    def one(task: ObjectTask) -> ObjectResult:
        return render_object(task, threads, progress=advance, cancel=cancel)

    # Rendered on a worker thread, so that Ctrl-C reaches this one at once.
    pool = ThreadPoolExecutor(max_workers=1)
    try:
        pending = {pool.submit(one, t) for t in tasks}
        while pending:
            done, pending = wait(pending, return_when=FIRST_COMPLETED)
            for future in done:
                run.collect(future)
    except KeyboardInterrupt:
        cancel.set()
        pool.shutdown(wait=True, cancel_futures=True)
        return EXIT_INTERRUPTED
    pool.shutdown(wait=True)
    return None


def _summary(run: _Run, seconds: float) -> None:
    for result, sheet in run.finished:
        views = sum(s.seconds for s in result.sprites)
        print(f"{result.name}: {len(result.sprites)} sprites, load {result.load_seconds:.2f} s, "
              f"render {views:.2f} s -> {sheet}")
    print(f"{len(run.finished)} object(s), {sum(len(r.sprites) for r, _ in run.finished)} sprite(s) "
          f"in {run.out} ({seconds:.2f} s)")


if __name__ == "__main__":
    raise SystemExit(main())
