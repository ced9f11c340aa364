"""k4-render: model files and object descriptions in, game-ready sprite sets out.

An INPUT is a model file (.obj, .glb, .gltf, .ply, .stl, .fbx, .dae, .3ds),
an object description (.toml) or a folder of them. For each object NAME it
writes DIR/NAME.png (sprite sheet), DIR/NAME.json (its metadata),
DIR/NAME/SPRITE.png and DIR/NAME_preview.png, and after the run DIR/index.html,
a page that shows every object in DIR. An animated model renders
each clip's frames from every view: sprites CLIP_VIEW_FRAME, a sheet row
per clip and view. An object whose files in DIR are up to date (the same
inputs, settings and renderer, the files intact) is not rendered again.

The options are the parser's below (`k4-render --help`); the table in
docs/command-line.md is made from it (tools/option_table.py).

Exit status 0 on success, 2 for a problem with an input, an option or the
cluster (the other objects are still rendered), 130 when interrupted, 1
after a bug in the tool.
"""

from __future__ import annotations

import argparse
import signal
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NoReturn

from k4_renderer.batch.local_pool import default_jobs
from k4_renderer.batch.options import RunOptions
from k4_renderer.batch.report import PROG, say_error
from k4_renderer.batch.run import check_isa, list_clips, run
from k4_renderer.core.defaults import (
    DEFAULT_CANVAS,
    DEFAULT_DITHER,
    DEFAULT_FRAMES,
    DEFAULT_MAX_SHEET_SIDE,
    DEFAULT_MAX_SIZE,
    DEFAULT_OUT,
    DEFAULT_PREVIEW_SCALE,
    DEFAULT_SCALE,
    DEFAULT_SCHEDULER_TIMEOUT,
    DEFAULT_UPT,
    DEFAULT_VIEW_COUNT,
    FIT_FOOTPRINT,
    FIT_HEIGHT,
    MAX_FRAMES,
    MAX_SHEET_SIDE_LIMIT,
    MAX_SIZE_LIMIT,
    MAX_VIEWS,
)
from k4_renderer.core.errors import UsageError
from k4_renderer.inputs.settings import Settings
from k4_renderer.inputs.task import DITHER_NAMES, UP_MATRICES
from k4_renderer.inputs.views import normalized_angles
from k4_renderer.output.godot import EXPORT_FORMATS
from k4_renderer.output.sheet import CANVAS_MODES


class _Parser(argparse.ArgumentParser):
    # One line instead of argparse's usage block: scripts read stderr.
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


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


@dataclass(frozen=True)
class _Option:
    """One argument of the parser: its names and argparse's keywords."""

    names: tuple[str, ...]
    keywords: dict[str, Any]
    group: str = ""  # options of one group exclude each other


def _option(*names: str, group: str = "", **keywords: Any) -> _Option:
    return _Option(names, keywords, group)


# Every argument, in the order --help lists them; defaults come from core.defaults.
OPTIONS = (
    _option(
        "inputs", nargs="*", type=Path, metavar="INPUT", help="model file, object description (.toml) or folder of them"
    ),
    _option(
        "--watch",
        action="store_true",
        help="after rendering, render an object again whenever its model, textures or description "
        "change (Ctrl-C stops)",
    ),
    _option(
        "--serve",
        nargs="?",
        const=0,
        type=_whole_number(0, 65535),
        metavar="PORT",
        help="serve DIR on 127.0.0.1 (on PORT, default a free one, printed) so the page "
        "DIR/index.html reloads itself when a re-render lands (Ctrl-C stops)",
    ),
    _option(
        "--list-clips",
        type=Path,
        metavar="MODEL",
        help="print the animation clips of MODEL (name, duration, channels) and exit",
    ),
    _option(
        "--clip",
        action="append",
        metavar="NAME",
        help="render this animation clip (repeatable; default: every clip of an animated model)",
    ),
    _option(
        "--frames",
        group="frames",
        type=_whole_number(1, MAX_FRAMES),
        metavar="N",
        help=f"frames per clip, evenly over it, the end left out as clips loop (default "
        f"{DEFAULT_FRAMES}, at most {MAX_FRAMES})",
    ),
    _option("--fps", group="frames", type=_positive_float, metavar="F", help="frames per second of each clip instead"),
    _option(
        "--out", type=Path, default=Path(DEFAULT_OUT), metavar="DIR", help=f"output folder (default ./{DEFAULT_OUT})"
    ),
    _option(
        "--up",
        choices=tuple(UP_MATRICES),
        help="the model's up axis, a signed axis (default y; z turns (x, y, z) to (x, z, -y), as Blender's files need)",
    ),
    _option(
        "--scale", type=_positive_float, metavar="S", help=f"world units per model unit (default {DEFAULT_SCALE:g})"
    ),
    _option("--upt", type=_positive_float, metavar="U", help=f"world units per tile (default {DEFAULT_UPT:g})"),
    _option(
        "--views",
        group="views",
        type=_whole_number(1, MAX_VIEWS),
        metavar="N",
        help=f"N rotations about the vertical axis, evenly spread (default {DEFAULT_VIEW_COUNT}, at most {MAX_VIEWS})",
    ),
    _option("--angles", group="views", type=_angles, metavar="A,B,...", help="rotations in degrees"),
    _option("--silhouette", action="store_true", default=None, help="also render the silhouette"),
    _option("--dither", choices=DITHER_NAMES, help=f"dithering (default {DEFAULT_DITHER})"),
    _option(
        "--fit",
        action="store_true",
        default=None,
        help=f"scale and move each object to stand on the origin, {FIT_FOOTPRINT:g} tiles across (at most "
        f"{FIT_HEIGHT:g} tall), ignoring its units",
    ),
    _option(
        "--height-tiles",
        type=_positive_float,
        metavar="H",
        help="scale each object to stand H tiles tall (with --width-tiles: to fit both)",
    ),
    _option(
        "--width-tiles",
        type=_positive_float,
        metavar="W",
        help="scale each object to be W tiles across (its larger horizontal size)",
    ),
    _option(
        "--ground",
        action="store_true",
        default=None,
        help="move each object so its lowest point is at height 0, the tile's floor",
    ),
    _option(
        "--canvas",
        choices=CANVAS_MODES,
        default=DEFAULT_CANVAS,
        help="sprite files cropped to what they show (trimmed), all of an object's sprites on one "
        "canvas with the origin at the same pixel (shared), or shared for an animated object and "
        f"trimmed for a still one (auto) (default {DEFAULT_CANVAS})",
    ),
    _option(
        "--export",
        action="append",
        choices=EXPORT_FORMATS,
        metavar="FORMAT",
        help="also write an engine's own files for each object: godot3, a SpriteFrames resource "
        "(DIR/NAME.tres) with an animation per clip and direction, and an AnimatedSprite scene "
        "(DIR/NAME.tscn) anchored at the tile point",
    ),
    _option(
        "--jobs",
        type=_positive_int,
        metavar="N",
        help="objects rendered at once, each by its own worker process (default: 1 on up to 2 cores, "
        "else a worker per 4 cores; 1 renders in this process with all cores)",
    ),
    _option(
        "--scheduler",
        metavar="ADDRESS",
        help="render on the existing Dask cluster with this scheduler (for example tcp://host:8786 or tls://host:8786)",
    ),
    _option(
        "--scheduler-timeout",
        type=_positive_float,
        default=DEFAULT_SCHEDULER_TIMEOUT,
        metavar="S",
        help=f"give up on a scheduler that does not answer, or has no workers, for S seconds (default "
        f"{DEFAULT_SCHEDULER_TIMEOUT:g})",
    ),
    _option(
        "--allow-mixed-isa",
        action="store_true",
        help="with --scheduler, also render on workers whose instruction-set class differs from this "
        "machine's (their sprites may differ; each object's JSON records its class)",
    ),
    _option(
        "--confine-references",
        action="store_true",
        help="refuse textures, buffers and material libraries a model names outside its own folder, and models "
        "a description names outside its folder (for a render service: a model cannot read /etc/passwd)",
    ),
    _option(
        "--force",
        action="store_true",
        help="render every object again, also those whose files in DIR are up to date "
        "(made from the same inputs and settings by the same renderer, and intact)",
    ),
    _option(
        "--threads",
        type=_positive_int,
        metavar="N",
        help="render threads per object (default: the cores shared among the jobs)",
    ),
    _option(
        "--max-size",
        type=_whole_number(16, MAX_SIZE_LIMIT),
        default=DEFAULT_MAX_SIZE,
        metavar="N",
        help=f"refuse views more than N pixels on a side before rendering them (default {DEFAULT_MAX_SIZE}, "
        f"at most {MAX_SIZE_LIMIT})",
    ),
    _option(
        "--max-sheet-size",
        type=_whole_number(64, MAX_SHEET_SIDE_LIMIT),
        default=DEFAULT_MAX_SHEET_SIDE,
        metavar="N",
        help="refuse an object whose sheet or shared canvas would be more than N pixels on a side, before "
        f"writing it (default {DEFAULT_MAX_SHEET_SIDE}, at most {MAX_SHEET_SIDE_LIMIT}: what most GPUs take)",
    ),
    _option(
        "--preview-scale",
        type=_positive_int,
        default=DEFAULT_PREVIEW_SCALE,
        metavar="N",
        help=f"enlargement of the preview sheet (default {DEFAULT_PREVIEW_SCALE}, less for large sprites)",
    ),
)


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog=PROG,
        description=(__doc__ or "").split("\n\n")[0],
        epilog="Options given here override the same settings in description files.",
    )
    p.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    groups: dict[str, Any] = {}
    for option in OPTIONS:
        if option.group and option.group not in groups:
            groups[option.group] = p.add_mutually_exclusive_group()
        (groups[option.group] if option.group else p).add_argument(*option.names, **option.keywords)
    p.set_defaults(jobs=default_jobs())
    return p


def _joined_axes(argv: Sequence[str]) -> list[str]:
    """`--up -z` as `--up=-z`: argparse would take a negative axis for an option."""
    joined: list[str] = []
    for arg in argv:
        if joined and joined[-1] == "--up" and arg.startswith("-") and arg in UP_MATRICES:
            joined[-1] = f"--up={arg}"
        else:
            joined.append(arg)
    return joined


def main(argv: Sequence[str] | None = None) -> int:
    start = time.perf_counter()
    parser = build_parser()
    try:
        args = parser.parse_args(_joined_axes(sys.argv[1:] if argv is None else argv))
    except UsageError as e:
        return say_error(f"{e} (see {PROG} --help)")
    problem = check_isa()
    if problem is not None:
        return say_error(problem)
    if args.list_clips is not None:
        return list_clips(args.list_clips, args.confine_references)
    if not args.inputs:
        return say_error(f"the following arguments are required: INPUT (see {PROG} --help)")
    if args.fit and (args.height_tiles is not None or args.width_tiles is not None):
        return say_error(f"argument --fit: not allowed with --height-tiles or --width-tiles (see {PROG} --help)")
    _stop_on_termination()
    return run(options_from(args), start)


def _stop_on_termination() -> None:
    """SIGTERM and SIGHUP (a closed terminal) stop a run as Ctrl-C does: its
    workers and their loaders end, finished objects are kept, and it says so."""

    def stop(signum: int, frame: object) -> None:
        raise KeyboardInterrupt

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)


def options_from(args: argparse.Namespace) -> RunOptions:
    """The parsed command line as the one record a run reads."""
    settings = Settings(
        up=args.up,
        scale=args.scale,
        upt=args.upt,
        views=args.views,
        angles=args.angles,
        silhouette=args.silhouette,
        dither=args.dither,
        fit=args.fit,
        height_tiles=args.height_tiles,
        width_tiles=args.width_tiles,
        ground=args.ground,
        clips=tuple(args.clip) if args.clip else None,
        frames=args.frames,
        fps=args.fps,
    )
    return RunOptions(
        inputs=tuple(args.inputs),
        settings=settings,
        out=args.out,
        canvas=args.canvas,
        exports=tuple(dict.fromkeys(args.export or ())),
        preview_scale=args.preview_scale,
        max_sheet_size=args.max_sheet_size,
        jobs=args.jobs,
        threads=args.threads,
        max_size=args.max_size,
        scheduler=args.scheduler,
        scheduler_timeout=args.scheduler_timeout,
        allow_mixed_isa=args.allow_mixed_isa,
        confine_references=args.confine_references,
        watch=args.watch,
        serve=args.serve,
        force=args.force,
    )


if __name__ == "__main__":
    raise SystemExit(main())
