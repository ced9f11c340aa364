"""k4-render: model files and object descriptions in, game-ready sprite sets out.

    k4-render INPUT... [--out DIR] [--up y|z] [--scale S] [--upt U]
              [--views N | --angles A,B,...] [--silhouette]
              [--dither none|floyd-steinberg|bayer|blue-noise]
              [--fit | --height-tiles H | --width-tiles W] [--ground]
              [--canvas trimmed|shared] [--max-size N] [--preview-scale N]
              [--jobs N | --scheduler ADDRESS [--scheduler-timeout S] [--allow-mixed-isa]]
              [--threads N] [--clip NAME]... [--frames N | --fps F] [--watch] [--serve [PORT]]
    k4-render --list-clips MODEL
    k4-render --version

An INPUT is a model file (.obj, .glb, .gltf, .ply, .stl, .fbx, .dae, .3ds),
an object description (.toml) or a folder of them. For each object NAME it
writes DIR/NAME.png (sprite sheet), DIR/NAME.json (its metadata),
DIR/NAME/SPRITE.png and DIR/NAME_preview.png, and after the run DIR/index.html,
a page that shows every object in DIR. An animated model renders
each clip's frames from every view: sprites CLIP_VIEW_FRAME, a sheet row
per clip and view.

  --out DIR              output folder (default ./sprites)
  --up y|z               the model's up axis (default y)
  --scale S              world units per model unit (default 1)
  --upt U                world units per tile (default 1)
  --views N              N rotations about the vertical axis (default 4)
  --angles A,B,...       rotations in degrees instead
  --silhouette           also render the silhouette of the first view
  --dither MODE          none, floyd-steinberg (default), bayer, blue-noise
  --fit                  scale and move each object to stand on the origin, 1.5 tiles across
  --height-tiles H       scale each object to stand H tiles tall
  --width-tiles W        scale each object to be W tiles across (with H: within both)
  --ground               move each object so its lowest point is at height 0
  --canvas MODE          trimmed sprite files (default) or one shared canvas per object
  --max-size N           refuse views over N pixels a side before rendering (default 4096)
  --preview-scale N      enlargement of the preview (default 4)
  --jobs N               objects rendered at once in worker processes
  --scheduler ADDRESS    render on an existing Dask cluster (tcp://, tls:// or host:port)
  --scheduler-timeout S  give up on a cluster that does not answer for S seconds (default 30)
  --allow-mixed-isa      with --scheduler, also use workers of another instruction-set class
  --threads N            render threads per object
  --clip NAME            render this animation clip (repeatable; default every clip)
  --frames N             frames per clip, evenly over it (default 8)
  --fps F                frames per second of each clip instead
  --list-clips MODEL     print a model's animation clips and exit
  --watch                render objects again when their files change (Ctrl-C stops)
  --serve [PORT]         serve DIR on 127.0.0.1 so DIR/index.html reloads on re-renders
  --version              print the version and exit

Exit status 0 on success, 2 for a problem with an input, an option or the
cluster (the other objects are still rendered), 130 when interrupted, 1
after a bug in the tool.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor, wait
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING, Any, Callable, Iterator, NoReturn, Sequence

from tqdm import tqdm

import _k4_renderer as k4
from k4_renderer.description import MAX_FRAMES, Overrides
from k4_renderer.errors import ClusterError, InputError, shown_path
from k4_renderer.extent import DEFAULT_MAX_SIZE, MAX_SIZE_LIMIT
from k4_renderer.failures import ObjectBug, bug_from, guarded
from k4_renderer.files import DEFAULT_MAX_TEXTURE_SIZE
from k4_renderer.imported import ImportedModel
from k4_renderer.inputs import expand_inputs, make_task, unique_names
from k4_renderer.local_pool import ProcessBatch, WorkerDied, default_jobs, local_threads
from k4_renderer.models import MODEL_SUFFIXES, is_model_file
from k4_renderer.output import previous_source, remove_stale_temporaries, source_text, write_result
from k4_renderer.progress import Progress, RowReports
from k4_renderer.render import render_prepared
from k4_renderer.replies import accept_result
from k4_renderer.scene import PreparedObject, prepare
from k4_renderer.serve import PageServer
from k4_renderer.sheet import CANVAS_MODES
from k4_renderer.split import cluster_parts, merge_parts
from k4_renderer.task import DEFAULT_FRAMES, DITHER_NAMES, ClipFrames, ObjectResult, ObjectTask
from k4_renderer.viewer import write_index
from k4_renderer.views import MAX_VIEWS, normalized_angles
from k4_renderer.watch import Watched, watch_inputs, watched
from k4_renderer.work import render_task, report_rows_to

if TYPE_CHECKING:
    from distributed import Client

PROG = "k4-render"
EXIT_BUG = 1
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


def _whole_number(low: int, high: int | None = None) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"expected at least {low}, got {text!r}")
        if high is not None and value > high:
            raise argparse.ArgumentTypeError(f"expected at most {high}, got {text!r}")
        return value
    return parse


_positive_int = _whole_number(1)


def _angles(text: str) -> tuple[float, ...]:
    try:
        angles = [float(a) for a in text.split(",") if a.strip()]
        if len(angles) > MAX_VIEWS:
            raise ValueError(f"at most {MAX_VIEWS} views")
        return normalized_angles(angles)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"expected degrees separated by commas ({e})") from None


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    import _k4_renderer
    try:
        package = version("k4-renderer")
    except PackageNotFoundError:  # run from a source tree
        package = _k4_renderer.__version__
    return f"{package} (module {_k4_renderer.__version__})"


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(prog=PROG, description=(__doc__ or "").split("\n\n")[0],
                epilog="Options given here override the same settings in description files.")
    p.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    p.add_argument("inputs", nargs="*", type=Path, metavar="INPUT",
                   help="model file, object description (.toml) or folder of them")
    p.add_argument("--watch", action="store_true",
                   help="after rendering, render an object again whenever its model, textures or description "
                        "change (Ctrl-C stops)")
    p.add_argument("--serve", nargs="?", const=0, type=_whole_number(0, 65535), metavar="PORT",
                   help="serve DIR on 127.0.0.1 (on PORT, default a free one, printed) so the page "
                        "DIR/index.html reloads itself when a re-render lands (Ctrl-C stops)")
    p.add_argument("--list-clips", type=Path, metavar="MODEL",
                   help="print the animation clips of MODEL (name, duration, channels) and exit")
    p.add_argument("--clip", action="append", metavar="NAME",
                   help="render this animation clip (repeatable; default: every clip of an animated model)")
    frames = p.add_mutually_exclusive_group()
    frames.add_argument("--frames", type=_whole_number(1, MAX_FRAMES), metavar="N",
                        help=f"frames per clip, evenly over it, the end left out as clips loop (default "
                             f"{DEFAULT_FRAMES}, at most {MAX_FRAMES})")
    frames.add_argument("--fps", type=_positive_float, metavar="F", help="frames per second of each clip instead")
    p.add_argument("--out", type=Path, default=Path("sprites"), metavar="DIR",
                   help="output folder (default ./sprites)")
    p.add_argument("--up", choices=("y", "z"), help="the model's up axis (default y; z turns (x, y, z) to (x, z, -y))")
    p.add_argument("--scale", type=_positive_float, metavar="S", help="world units per model unit (default 1)")
    p.add_argument("--upt", type=_positive_float, metavar="U", help="world units per tile (default 1)")
    views = p.add_mutually_exclusive_group()
    views.add_argument("--views", type=_whole_number(1, MAX_VIEWS), metavar="N",
                       help=f"N rotations about the vertical axis, evenly spread (default 4, at most {MAX_VIEWS})")
    views.add_argument("--angles", type=_angles, metavar="A,B,...", help="rotations in degrees")
    p.add_argument("--silhouette", action="store_true", default=None, help="also render the silhouette")
    p.add_argument("--dither", choices=DITHER_NAMES, help="dithering (default floyd-steinberg)")
    p.add_argument("--fit", action="store_true", default=None,
                   help="scale and move each object to stand on the origin, 1.5 tiles across, ignoring its units")
    p.add_argument("--height-tiles", type=_positive_float, metavar="H",
                   help="scale each object to stand H tiles tall (with --width-tiles: to fit both)")
    p.add_argument("--width-tiles", type=_positive_float, metavar="W",
                   help="scale each object to be W tiles across (its larger horizontal size)")
    p.add_argument("--ground", action="store_true", default=None,
                   help="move each object so its lowest point is at height 0, the tile's floor")
    p.add_argument("--canvas", choices=CANVAS_MODES, default=CANVAS_MODES[0],
                   help="sprite files cropped to what they show (trimmed, the default) or all of an object's "
                        "sprites on one canvas with the origin at the same pixel (shared)")
    p.add_argument("--jobs", type=_positive_int, default=default_jobs(), metavar="N",
                   help=f"objects rendered at once, each by its own worker process (default here: {default_jobs()}; "
                        "1 renders in this process with all cores)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="render on the existing Dask cluster with this scheduler (for example tcp://host:8786 "
                        "or tls://host:8786)")
    p.add_argument("--scheduler-timeout", type=_positive_float, default=30.0, metavar="S",
                   help="give up on a scheduler that does not answer, or has no workers, for S seconds (default 30)")
    p.add_argument("--allow-mixed-isa", action="store_true",
                   help="with --scheduler, also render on workers whose instruction-set class differs from this "
                        "machine's (their sprites may differ; each object's JSON records its class)")
    p.add_argument("--threads", type=_positive_int, metavar="N",
                   help="render threads per object (default: the cores shared among the jobs)")
    p.add_argument("--max-size", type=_whole_number(16, MAX_SIZE_LIMIT), default=DEFAULT_MAX_SIZE, metavar="N",
                   help=f"refuse views more than N pixels on a side before rendering them (default {DEFAULT_MAX_SIZE}, "
                        f"at most {MAX_SIZE_LIMIT})")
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


@dataclass
class _Run:
    out: Path
    preview_scale: int
    canvas: str
    bar: tqdm  # type: ignore[type-arg]
    progress: Progress
    finished: list[tuple[ObjectResult, Path]] = field(default_factory=list)
    failed: list[str] = field(default_factory=list)
    bugs: list[ObjectBug] = field(default_factory=list)

    def error(self, message: str) -> None:
        self.failed.append(message)
        self.bar.write(f"{PROG}: error: {message}", file=sys.stderr)

    def warning(self, message: str) -> None:
        self.bar.write(f"{PROG}: warning: {message}", file=sys.stderr)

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

    def collect(self, task: ObjectTask, reply: Callable[[], object],
                clips: list[ClipFrames] | None = None) -> ObjectResult | None:
        """Checks a finished object's reply and writes its files; returns it
        once written. `clips`: the animation frames loaded here, if it was."""
        try:
            result = accept_result(reply(), task, clips)
        except Exception as e:  # noqa: BLE001 - every failure is this object's alone
            self.fail(task, e)
            return None
        for line in result.warnings:
            self.warning(line)
        if not result.complete:
            return None
        with _interrupt_after():
            try:
                self._check_source(task)
                paths = write_result(result, self.out, self.preview_scale, canvas=self.canvas)
            except OSError as e:
                self.error(str(InputError(e.filename or self.out, f"cannot write: {e.strerror or e}")))
                return None
            except MemoryError:
                self.error(str(InputError(task.source, "ran out of memory while writing its files")))
                return None
            except Exception as e:  # noqa: BLE001
                self.fail(task, bug_from(e))
                return None
            self.finished.append((result, paths[-3]))
        self.progress.finished(task, [s.name for s in result.sprites])
        # One line per object as it lands, so a long run is never silent off a terminal.
        self.bar.write(_object_line(result, paths[-3]), file=sys.stdout)
        sys.stdout.flush()
        return result

    def _check_source(self, task: ObjectTask) -> None:
        before = previous_source(self.out, task.name)
        now = source_text(task.source)
        if before is None or before == now:
            return
        with contextlib.suppress(OSError, ValueError):
            if os.path.samefile(before, task.source):
                return
        self.warning(f"{task.name}: replacing the sprites rendered from {shown_path(before)} "
                     f"with those of {shown_path(now)}")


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

    try:
        isa = k4.isa()
    except ValueError as e:
        return _error(str(e))
    if isa != k4.DEFAULT_ISA:
        why = "this run" if os.environ.get("TOVREL_K4_EMBREE_ISA") else "this CPU"
        print(f"{PROG}: warning: {why} renders with {isa}: sprites may differ from {k4.DEFAULT_ISA} machines",
              file=sys.stderr)
    if args.list_clips is not None:
        return _list_clips(args.list_clips)
    if not args.inputs:
        return _error(f"the following arguments are required: INPUT (see {PROG} --help)")
    if args.fit and (args.height_tiles is not None or args.width_tiles is not None):
        return _error(f"argument --fit: not allowed with --height-tiles or --width-tiles (see {PROG} --help)")
    over = Overrides(up=args.up, scale=args.scale, upt=args.upt, views=args.views, angles=args.angles,
                     silhouette=args.silhouette, dither=args.dither, fit=args.fit, height_tiles=args.height_tiles,
                     width_tiles=args.width_tiles, ground=args.ground,
                     clips=tuple(args.clip) if args.clip else None, frames=args.frames, fps=args.fps)
    inputs = expand_inputs(args.inputs)
    for note in inputs.notes:
        print(f"{PROG}: warning: {note}", file=sys.stderr)
    problems: list[Exception] = list(inputs.errors)
    bugs: list[ObjectBug] = []
    tasks: list[ObjectTask] = []
    for path in inputs.paths:
        try:
            tasks.append(guarded(path, partial(make_task, path, over)))
        except InputError as e:
            problems.append(e)
        except ObjectBug as e:
            bugs.append(e)
            problems.append(InputError(path, f"internal error ({e.summary}); details follow at the end"))
    tasks, name_errors = unique_names(tasks)
    problems += name_errors
    for problem in problems:
        print(f"{PROG}: error: {problem}", file=sys.stderr)
    if not tasks:
        for bug in bugs:
            print(bug.details, file=sys.stderr, end="")
        return EXIT_BUG if bugs else EXIT_USER_ERROR
    try:
        args.out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        return _error(f"{args.out}: cannot make the output folder: {e.strerror or e}")
    remove_stale_temporaries(args.out)

    jobs = min(args.jobs, len(tasks))
    total = sum(len(t.views.sprite_names()) for t in tasks)
    with tqdm(total=total * Progress.STEPS, unit="sprite", unit_scale=1 / Progress.STEPS, desc=PROG,
              file=sys.stderr, disable=None, leave=False) as bar:
        run = _Run(args.out, args.preview_scale, args.canvas, bar, Progress(bar), bugs=bugs)
        try:
            if args.scheduler is not None:
                _render_on_cluster(tasks, run, args.scheduler, args.scheduler_timeout, args.threads, args.max_size,
                                   args.allow_mixed_isa)
            elif jobs > 1:
                _render_in_processes(tasks, run, jobs, args.threads, args.max_size)
            else:
                _render_here(tasks, run, args.threads, args.max_size)
        except KeyboardInterrupt:
            bar.close()
            _interrupted(run, len(tasks))
            return EXIT_INTERRUPTED
        except ClusterError as e:  # the cluster as a whole cannot be used; finished objects are kept
            bar.close()
            run.error(str(e))

    _summary(run, time.perf_counter() - start)
    seconds = {result.name: result.render_seconds for result, _ in run.finished}
    _write_page(args.out, seconds=seconds)
    if args.watch or args.serve is not None:
        _watch_and_serve(args, over, inputs.paths, seconds)
    if run.bugs:
        for bug in run.bugs:
            print(bug.details, file=sys.stderr, end="")
        return EXIT_BUG
    return EXIT_USER_ERROR if problems or run.failed else 0


def _write_page(out: Path, errors: dict[str, str] | None = None, version: int = 0,
                seconds: dict[str, float] | None = None) -> None:
    try:
        write_index(out, errors, version, seconds)
    except OSError as e:
        print(f"{PROG}: error: {InputError(e.filename or out, f'cannot write: {e.strerror or e}')}", file=sys.stderr)


def _render_again(path: Path, over: Overrides, args: argparse.Namespace) -> tuple[str, str | None, float]:
    """Renders one input again as the first run did; its object's name, the
    error that kept it from rendering (its last sprites stay), its render time."""
    name = path.stem
    try:
        task = guarded(path, partial(make_task, path, over))
        name = task.name
        prepared = guarded(path, partial(prepare, task, args.max_size))
        result = guarded(path, partial(render_prepared, prepared, args.threads))
        write_result(result, args.out, args.preview_scale, canvas=args.canvas)
    except (InputError, ObjectBug) as e:
        return name, str(e), 0.0
    except OSError as e:
        return name, str(InputError(e.filename or args.out, f"cannot write: {e.strerror or e}")), 0.0
    for line in result.warnings:
        print(f"{PROG}: warning: {line}", file=sys.stderr)
    return name, None, result.render_seconds


def _model_paths(path: Path, over: Overrides) -> list[Path]:
    try:
        return [m.path for m in make_task(path, over).models]
    except InputError:
        return [path]


def _watch_and_serve(args: argparse.Namespace, over: Overrides, paths: list[Path],
                     seconds: dict[str, float]) -> None:
    """--watch and --serve: until Ctrl-C, re-render what changes and serve
    DIR, the page reloading when a re-render lands."""
    server = None
    errors: dict[str, str] = {}
    version = 0
    try:
        if args.serve is not None:
            try:
                server = PageServer(args.out, args.serve)
            except OSError as e:
                print(f"{PROG}: error: argument --serve: cannot listen on 127.0.0.1:{args.serve}: "
                      f"{e.strerror or e}", file=sys.stderr)
                return
            server.start()
            print(f"{PROG}: serving {args.out} at {server.url} (Ctrl-C stops)", file=sys.stderr, flush=True)
        if not args.watch:
            while True:
                time.sleep(3600)
        items = [watched(p, _model_paths(p, over)) for p in paths]

        def rerender(item: Watched) -> None:
            nonlocal version
            started = time.perf_counter()
            name, error, taken = _render_again(item.path, over, args)
            if error is None:
                errors.pop(name, None)
                seconds[name] = taken
                print(f"{name}: rendered again ({time.perf_counter() - started:.2f} s)", flush=True)
            else:
                errors[name] = error
                print(f"{PROG}: error: {error}", file=sys.stderr, flush=True)
            version += 1
            _write_page(args.out, errors, version, seconds)
            if server is not None:
                server.version = version

        print(f"{PROG}: watching {len(items)} input(s) for changes (Ctrl-C stops)", file=sys.stderr, flush=True)
        watch_inputs(items, args.out, rerender)
    except KeyboardInterrupt:
        pass
    finally:
        if server is not None:
            server.close()
    print(f"{PROG}: stopped", file=sys.stderr)


def _list_clips(path: Path) -> int:
    """Prints a model's clips, one line each; exit status as for rendering."""
    try:
        if not is_model_file(path):
            raise InputError(path, f"not a model file (expected one of {', '.join(sorted(MODEL_SUFFIXES))})")
        model = guarded(path, partial(ImportedModel, path, DEFAULT_MAX_TEXTURE_SIZE))
    except (InputError, ObjectBug) as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        if isinstance(e, ObjectBug):
            print(e.details, file=sys.stderr, end="")
            return EXIT_BUG
        return EXIT_USER_ERROR
    if not model.clips:
        print(f"{path}: no animation clips")
        return 0
    width = max(len(c.name) for c in model.clips)
    for clip in model.clips:
        channels = clip.channel_count
        print(f"{clip.name:<{width}}  {clip.duration:8.3f} s  {channels} channel{'s' if channels != 1 else ''}")
    return 0


def _interrupted(run: _Run, tasks: int) -> None:
    kept = ", ".join(r.name for r, _ in run.finished) or "nothing"
    print(f"{PROG}: interrupted; finished objects are kept in {run.out} ({kept}); "
          f"{tasks - len(run.finished) - len(run.failed)} not rendered", file=sys.stderr)


def _workers_for(client: Client, scheduler: str, timeout: float, run: _Run, allow_mixed_isa: bool) -> list[str] | None:
    """The workers that may render: those of this machine's instruction-set
    class, so the sprites are the ones this machine would make (all of them,
    None, with --allow-mixed-isa). ClusterError when none may."""
    from k4_renderer.cluster import workers_by_isa

    if allow_mixed_isa:
        return None
    ours = k4.isa()
    classes = workers_by_isa(client, timeout)
    others = sorted(f"{address} ({isa})" for address, isa in classes.items() if isa != ours)
    allowed = sorted(address for address, isa in classes.items() if isa == ours)
    if not allowed:
        raise ClusterError(f"{scheduler}: no worker renders with {ours} like this machine "
                           f"({', '.join(others)}); --allow-mixed-isa renders on them anyway")
    if others:
        run.warning(f"{scheduler}: not rendering on workers of another instruction-set class than this "
                    f"machine's {ours}: {', '.join(others)} (--allow-mixed-isa renders on them too)")
    return allowed


def _prepare(task: ObjectTask, run: _Run, max_size: int) -> PreparedObject | None:
    """The object loaded here, or None when that failed (and was said)."""
    try:
        return guarded(task.source, partial(prepare, task, max_size))
    except (InputError, ObjectBug) as e:
        run.fail(task, e)
        return None


def _render_on_cluster(tasks: list[ObjectTask], run: _Run, scheduler: str, timeout: float,
                       threads: int | None, max_size: int, allow_mixed_isa: bool) -> None:
    """Loads each object here and renders it on a worker of the cluster.
    Raises ClusterError when the cluster cannot be used for `timeout` s."""
    # Imported here: starting without a cluster should not pay for Dask.
    from k4_renderer.cluster import as_completed_within, connect, render_on_worker, threads_by_host

    futures: dict[Any, tuple[ObjectTask, int]] = {}
    # An animated object goes out in parts; its result is written once all are back.
    pending: dict[str, tuple[ObjectTask, PreparedObject, list[PreparedObject], list[ObjectResult | None]]] = {}
    with connect(scheduler, timeout) as client:
        host_threads = threads_by_host(client, timeout) if threads is None else None
        workers = _workers_for(client, scheduler, timeout, run, allow_mixed_isa)
        try:
            for task in tasks:
                prepared = _prepare(task, run, max_size)
                if prepared is None:
                    continue
                parts = cluster_parts(prepared)
                pending[task.name] = (task, prepared, parts, [None] * len(parts))
                for index, part in enumerate(parts):
                    future = client.submit(render_on_worker, part, threads, host_threads, pure=False,
                                           workers=workers, allow_other_workers=False)
                    futures[future] = (task, index)
            for future in as_completed_within(client, list(futures), timeout):
                task, index = futures[future]
                if task.name not in pending:
                    continue  # another part of it failed already
                _, prepared, parts, results = pending[task.name]
                part = parts[index]
                try:
                    results[index] = accept_result(future.result(), part.task, part.clips)
                except Exception as e:  # noqa: BLE001 - every failure is this object's alone
                    del pending[task.name]
                    run.fail(task, e)
                    continue
                if all(r is not None for r in results):
                    del pending[task.name]
                    merged = merge_parts(task, parts, [r for r in results if r is not None])
                    run.collect(task, partial(_given, merged), prepared.clips)
        except KeyboardInterrupt:
            client.cancel(list(futures))  # type: ignore[no-untyped-call]
            raise


def _given(result: ObjectResult) -> ObjectResult:
    return result


def _render_in_processes(tasks: list[ObjectTask], run: _Run, jobs: int, threads: int | None, max_size: int) -> None:
    """Renders the objects in `jobs` worker processes, each loading its own."""
    work = partial(render_task, threads=threads or local_threads(jobs), max_size=max_size)
    with RowReports(run.progress) as reports:
        batch: ProcessBatch[ObjectTask, ObjectResult] = ProcessBatch(work, tasks, jobs, report_rows_to,
                                                                     (reports.queue,))
        _collect_batch(batch, run)


def _collect_batch(batch: ProcessBatch[ObjectTask, ObjectResult], run: _Run) -> None:
    try:
        for done in batch:
            run.collect(done.item, done.future.result)
    finally:
        batch.close()


def _render_here(tasks: list[ObjectTask], run: _Run, threads: int | None, max_size: int) -> None:
    """Renders the objects one after another in this process."""
    cancel = threading.Event()

    def rows(task: ObjectTask) -> Callable[[str, int, int], None]:
        return partial(run.progress.rows, task.name)

    # Models load on this thread, so that Ctrl-C stops a long load at once;
    # views render on a worker thread, which the module stops between slices.
    pool = ThreadPoolExecutor(max_workers=1)
    try:
        for task in tasks:
            prepared = _prepare(task, run, max_size)
            if prepared is None:
                continue
            future = pool.submit(guarded, task.source,
                                 partial(render_prepared, prepared, threads, cancel=cancel, rows=rows(task)))
            wait([future])
            run.collect(task, future.result, prepared.clips)
    except KeyboardInterrupt:
        cancel.set()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)


def _object_line(result: ObjectResult, sheet: Path) -> str:
    views = sum(s.seconds for s in result.sprites)
    return (f"{result.name}: {len(result.sprites)} sprites, load {result.load_seconds:.2f} s, "
            f"render {views:.2f} s -> {sheet}")


def _summary(run: _Run, seconds: float) -> None:
    print(f"{len(run.finished)} object(s), {sum(len(r.sprites) for r, _ in run.finished)} sprite(s) "
          f"in {run.out} ({seconds:.2f} s)")


if __name__ == "__main__":
    raise SystemExit(main())
