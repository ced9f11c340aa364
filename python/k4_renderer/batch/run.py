"""One run of k4-render: inputs turned into tasks, the tasks rendered where
the options say, every finished object checked and written by one
Collector, the page written, then (with --watch or --serve) the watch."""

from __future__ import annotations

import os
import sys
import time
from functools import partial
from pathlib import Path

from tqdm import tqdm

import _k4_renderer as k4
from k4_renderer.batch.backends import render_here, render_in_processes, render_on_cluster
from k4_renderer.batch.collect import Collector, write_page
from k4_renderer.batch.options import RunOptions
from k4_renderer.batch.progress import Progress
from k4_renderer.batch.replies import printable
from k4_renderer.batch.report import (
    EXIT_BUG,
    EXIT_INTERRUPTED,
    EXIT_OK,
    EXIT_USER_ERROR,
    PROG,
    say_error,
    say_warning,
)
from k4_renderer.batch.watch import watch_and_serve
from k4_renderer.core.errors import ClusterError, InputError, ObjectBug, shown_path
from k4_renderer.core.failures import guarded
from k4_renderer.core.limits import ReadLimits
from k4_renderer.formats.contained import loader
from k4_renderer.formats.kinds import MODEL_SUFFIXES, is_model_file
from k4_renderer.inputs.expand import Inputs, confined, expand_inputs, make_task, unique_names
from k4_renderer.inputs.settings import Settings
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.output.freshness import up_to_date
from k4_renderer.output.lock import hold_folder
from k4_renderer.output.write import remove_stale_temporaries
from k4_renderer.scene.frames import clip_labels, shorter_than_a_frame


def check_isa() -> str | None:
    """Warns when this run renders with another instruction-set class than
    the default; the reason it cannot render at all, if so."""
    try:
        isa = k4.isa()
    except ValueError as e:
        return str(e)
    if isa != k4.DEFAULT_ISA:
        why = "this run" if os.environ.get("TOVREL_K4_EMBREE_ISA") else "this CPU"
        say_warning(f"{why} renders with {isa}: sprites may differ from {k4.DEFAULT_ISA} machines")
    return None


def run(options: RunOptions, start: float | None = None) -> int:
    """Renders everything `options` names; the exit status."""
    start = time.perf_counter() if start is None else start
    inputs = expand_inputs(list(options.inputs))
    for note in inputs.notes:
        say_warning(note)
    tasks, problems, bugs = _tasks(inputs.paths, inputs.errors, options.settings, options.confine_references)
    if not tasks:
        for bug in bugs:
            print(bug.details, file=sys.stderr, end="")
        return EXIT_BUG if bugs else EXIT_USER_ERROR
    try:
        options.out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        return say_error(f"{options.out}: cannot make the output folder: {e.strerror or e}")
    try:
        held = hold_folder(options.out)
    except InputError as e:
        return say_error(str(e))
    with held:
        return _run_holding(options, start, inputs, tasks, problems, bugs)


def _run_holding(
    options: RunOptions,
    start: float,
    inputs: Inputs,
    tasks: list[ObjectTask],
    problems: list[Exception],
    bugs: list[ObjectBug],
) -> int:
    remove_stale_temporaries(options.out)
    fresh = {} if options.force else _up_to_date(tasks, options)
    tasks = [t for t in tasks if t.name not in fresh]

    total = sum(len(t.views.sprite_names()) for t in tasks)
    with tqdm(
        total=total * Progress.STEPS,
        unit="sprite",
        unit_scale=1 / Progress.STEPS,
        desc=PROG,
        # Whole sprites and the time left, not the steps the bar counts in.
        bar_format="{desc}: {percentage:3.0f}%|{bar}| {n:.0f}/{total:.0f} sprites [{elapsed}<{remaining}]",
        file=sys.stderr,
        disable=None,
        leave=False,
    ) as bar:
        collector = Collector(
            options.out,
            options.output,
            bar,
            Progress(bar, tasks),
            bugs=bugs,
        )
        try:
            if tasks:
                render_tasks(tasks, collector, options)
        except KeyboardInterrupt:
            bar.close()
            _interrupted(collector, len(tasks))
            return EXIT_INTERRUPTED
        except ClusterError as e:  # the cluster as a whole cannot be used; finished objects are kept
            bar.close()
            collector.error(str(e))

    _summary(collector, len(fresh), time.perf_counter() - start)
    seconds = {result.name: result.render_seconds for result, _ in collector.finished}
    write_page(options.out, seconds=seconds)
    if options.watch or options.serve is not None:
        read = {source: inputs for source, inputs in fresh.values()}
        read |= {Path(os.path.abspath(result.source)): result.inputs for result, _ in collector.finished}
        watch_and_serve(options, inputs.paths, seconds, render_tasks, read)
    if collector.bugs:
        for bug in collector.bugs:
            print(bug.details, file=sys.stderr, end="")
        return EXIT_BUG
    return EXIT_USER_ERROR if problems or collector.failed else EXIT_OK


def _up_to_date(tasks: list[ObjectTask], options: RunOptions) -> dict[str, tuple[Path, tuple[str, ...]]]:
    """The objects whose files in the output folder are up to date: by
    name, their input's path and the files they were made from. Their
    warnings are said again: the inputs that gave them are still there."""
    fresh = {}
    for task in tasks:
        found = up_to_date(options.out, task, options.output)
        if found is not None:
            fresh[task.name] = (Path(os.path.abspath(task.source)), found.inputs)
            for warning in found.warnings:
                say_warning(printable(warning))
    return fresh


def _tasks(
    paths: list[Path], errors: list[InputError], settings: Settings, confine_references: bool = False
) -> tuple[list[ObjectTask], list[Exception], list[ObjectBug]]:
    """A task for each input, named so that no two collide; the inputs that
    cannot be used (each said in a line now) and the bugs met on the way.
    With `confine_references`, every task refuses references out of its models'
    folders, and a description naming a model outside its folder is refused."""
    problems: list[Exception] = list(errors)
    bugs: list[ObjectBug] = []
    tasks: list[ObjectTask] = []
    for path in paths:
        try:
            task = guarded(path, partial(make_task, path, settings))
            if confine_references:
                task = confined(task)
            tasks.append(task)
        except InputError as e:
            problems.append(e)
        except ObjectBug as e:
            bugs.append(e)
            problems.append(InputError(path, f"internal error ({e.summary}); details follow at the end"))
    tasks, name_errors = unique_names(tasks)
    problems += name_errors
    for problem in problems:
        say_error(str(problem))
    return tasks, problems, bugs


def render_tasks(tasks: list[ObjectTask], collector: Collector, options: RunOptions) -> None:
    """Renders the tasks where the options say; each result goes to `collector`."""
    jobs = min(options.jobs, len(tasks))
    if options.cluster is not None:
        render_on_cluster(tasks, collector, options.cluster, options.limits)
    elif jobs > 1:
        render_in_processes(tasks, collector, jobs, options.limits)
    else:
        render_here(tasks, collector, options.limits)


def list_clips(path: Path, confine_references: bool = False) -> int:
    """Prints a model's clips, one line each; exit status as for rendering."""
    try:
        if not is_model_file(path):
            raise InputError(path, f"not a model file (expected one of {', '.join(sorted(MODEL_SUFFIXES))})")
        # Read as a render reads it: the same answer and the same message for every file.
        clips = guarded(path, partial(loader().load, path, ReadLimits(confine_references=confine_references))).clips
    except (InputError, ObjectBug) as e:
        say_error(str(e))
        if isinstance(e, ObjectBug):
            print(e.details, file=sys.stderr, end="")
            return EXIT_BUG
        return EXIT_USER_ERROR
    if not clips:
        print(f"{path}: no animation clips")
        return EXIT_OK
    # A name with control characters is shown escaped: it must not move the
    # terminal's cursor or split the listing.
    names = [shown_path(c.name) for c in clips]
    width = max(len(n) for n in names)
    # Named as a render of every clip would name them: those it renders first.
    rendered = [c for c in clips if c.channel_count and not shorter_than_a_frame(c)]
    labels = dict(zip(map(id, rendered), clip_labels(rendered)))
    others = [c for c in clips if id(c) not in labels]
    labels |= dict(zip(map(id, others), clip_labels(others)))
    for name, clip in zip(names, clips):
        label = labels[id(clip)]
        channels = clip.channel_count
        line = f"{name:<{width}}  {clip.duration:8.3f} s  {channels} channel{'s' if channels != 1 else ''}"
        if label != clip.name:
            line += f"  sprites: {shown_path(label)}"
        if clip.channel_count and shorter_than_a_frame(clip):
            line += "  (shorter than a frame: rendered only when named)"
        print(line)
    return EXIT_OK


def _interrupted(collector: Collector, tasks: int) -> None:
    kept = ", ".join(r.name for r, _ in collector.finished) or "nothing"
    print(
        f"{PROG}: interrupted; finished objects are kept in {collector.out} ({kept}); "
        f"{tasks - len(collector.finished) - len(collector.failed)} not rendered",
        file=sys.stderr,
    )


def _summary(collector: Collector, fresh: int, seconds: float) -> None:
    print(
        f"{len(collector.finished)} object(s), {sum(len(r.sprites) for r, _ in collector.finished)} sprite(s) "
        f"rendered, {fresh} up to date, in {collector.out} ({seconds:.2f} s)"
    )
