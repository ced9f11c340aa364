"""Turning command-line inputs into tasks with names that never collide."""

from __future__ import annotations

import os
from dataclasses import dataclass, field, replace
from pathlib import Path

from k4_renderer.core.errors import InputError
from k4_renderer.core.files import is_inside, is_regular_file
from k4_renderer.core.names import claimed_entries, name_problem
from k4_renderer.formats.kinds import MODEL_SUFFIXES, is_model_file
from k4_renderer.inputs.description import Overrides, task_from_description, task_from_model
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.inputs.toml_reader import read_toml


def _is_description(path: Path) -> bool:
    return path.suffix.lower() == ".toml"


def _referenced_models(description: Path) -> set[Path]:
    try:
        data = read_toml(description)
    except InputError:
        return set()  # reported when the description itself is read
    models = data.get("model")
    found = set()
    if isinstance(models, list):
        for m in models:
            if isinstance(m, dict) and isinstance(m.get("file"), str):
                try:
                    found.add((description.parent / m["file"]).resolve())
                except (OSError, ValueError):
                    pass  # reported when the description is read
    return found


@dataclass
class Inputs:
    """What the command-line inputs stand for: the files to render, the
    inputs that cannot be used, and notes about what a folder held besides."""

    paths: list[Path] = field(default_factory=list)
    errors: list[InputError] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)


def _unsupported_note(folder: Path, skipped: list[Path]) -> str:
    kinds = sorted({p.suffix.lower() or "(no suffix)" for p in skipped})
    return (
        f"skipped {len(skipped)} file{'s' if len(skipped) != 1 else ''} of unsupported types in {folder}: "
        f"{', '.join(kinds)}"
    )


def expand_inputs(inputs: list[Path]) -> Inputs:
    """Model files and descriptions; a folder stands for its descriptions
    and those of its model files that no description there uses. Each
    input that cannot be used is an error of its own."""
    result = Inputs()
    for path in inputs:
        try:
            if path.is_dir():
                entries = sorted(p for p in path.iterdir() if is_regular_file(p) and not p.name.startswith("."))
                descriptions = [p for p in entries if _is_description(p)]
                used = set().union(*(_referenced_models(d) for d in descriptions)) if descriptions else set()
                models = [p for p in entries if is_model_file(p) and p.resolve() not in used]
                skipped = [p for p in entries if not _is_description(p) and not is_model_file(p)]
                if skipped:
                    result.notes.append(_unsupported_note(path, skipped))
                if not descriptions and not models:
                    raise InputError(path, "folder holds no model files or descriptions")
                result.paths.extend(sorted(descriptions + models))
            elif not path.exists():
                raise InputError(path, "no such file or folder")
            elif _is_description(path) or is_model_file(path):
                result.paths.append(path)
            else:
                raise InputError(
                    path, f"not a model file or description (expected .toml or {', '.join(sorted(MODEL_SUFFIXES))})"
                )
        except InputError as e:
            result.errors.append(e)
        except OSError as e:
            result.errors.append(InputError(path, f"cannot read: {e.strerror or e}"))
    return result


def make_task(path: Path, over: Overrides) -> ObjectTask:
    task = task_from_description(path, over) if _is_description(path) else task_from_model(path, over)
    problem = name_problem(task.name)
    if problem is not None:
        where = "its name" if _is_description(path) else "the file name"
        raise InputError(
            path, f"{where} gives the object name {task.name!r}, which cannot name output files: {problem}"
        )
    return task


OUTSIDE_DESCRIPTION = "is outside the description's folder (this run refuses such references)"


def confined(task: ObjectTask) -> ObjectTask:
    """The task under a render service's policy (--confine-references): its
    models inside its source's folder, and what they name inside theirs."""
    folder = os.path.realpath(task.source.parent)
    for k, spec in enumerate(task.models):
        if spec.path != task.source and not is_inside(folder, spec.path):
            raise InputError(task.source, f"model[{k}].file: {str(spec.path)!r} {OUTSIDE_DESCRIPTION}")
    return replace(task, confine_references=True)


def unique_names(tasks: list[ObjectTask]) -> tuple[list[ObjectTask], list[InputError]]:
    """Renames tasks whose files would collide with an earlier task's
    (ignoring case, as some file systems do): NAME becomes NAME-PARENT, with
    the source's folder name, then NAME-PARENT-2, -3, ... The first keeps its
    name. A task that cannot be given a usable name is an error."""
    taken: set[str] = set()
    result = []
    errors = []
    for task in tasks:
        name = task.name
        if taken.intersection(claimed_entries(name)):
            base = f"{task.name}-{task.source.resolve().parent.name or 'root'}"
            name, n = base, 2
            while name_problem(name) is None and taken.intersection(claimed_entries(name)):
                name, n = f"{base}-{n}", n + 1
            problem = name_problem(name)
            if problem is not None:
                errors.append(
                    InputError(
                        task.source,
                        f"the name {task.name!r} is taken in this run and {name!r} cannot name output files: {problem}",
                    )
                )
                continue
        taken.update(claimed_entries(name))
        result.append(task if name == task.name else replace(task, name=name))
    return result, errors
