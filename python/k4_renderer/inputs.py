"""Turning command-line inputs into tasks with names that never collide."""

from __future__ import annotations

from dataclasses import replace
from pathlib import Path

from k4_renderer.description import Overrides, read_toml, task_from_description, task_from_model
from k4_renderer.errors import InputError
from k4_renderer.models import MODEL_SUFFIXES, is_model_file
from k4_renderer.task import ObjectTask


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
                found.add((description.parent / m["file"]).resolve())
    return found


def expand_inputs(inputs: list[Path]) -> list[Path]:
    """Model files and descriptions; a folder stands for its descriptions
    and those of its model files that no description there uses."""
    result: list[Path] = []
    for path in inputs:
        if path.is_dir():
            entries = sorted(p for p in path.iterdir() if p.is_file())
            descriptions = [p for p in entries if _is_description(p)]
            used = set().union(*(_referenced_models(d) for d in descriptions)) if descriptions else set()
            models = [p for p in entries if is_model_file(p) and p.resolve() not in used]
            if not descriptions and not models:
                raise InputError(path, "folder holds no model files or descriptions")
            result.extend(sorted(descriptions + models))
        elif not path.exists():
            raise InputError(path, "no such file or folder")
        elif _is_description(path) or is_model_file(path):
            result.append(path)
        else:
            raise InputError(path, "not a model file or description (expected .toml or "
                                   f"{', '.join(sorted(MODEL_SUFFIXES))})")
    return result


def make_task(path: Path, over: Overrides) -> ObjectTask:
    return task_from_description(path, over) if _is_description(path) else task_from_model(path, over)


def unique_names(tasks: list[ObjectTask]) -> list[ObjectTask]:
    """Renames tasks whose name is already taken (ignoring case, as some file
    systems do): NAME becomes NAME-PARENT, with the source's folder name,
    then NAME-PARENT-2, -3, ... The first keeps its name."""
    taken: set[str] = set()
    result = []
    for task in tasks:
        name = task.name
        if name.lower() in taken:
            base = f"{task.name}-{task.source.resolve().parent.name or 'root'}"
            name, n = base, 2
            while name.lower() in taken:
                name, n = f"{base}-{n}", n + 1
        taken.add(name.lower())
        result.append(task if name == task.name else replace(task, name=name))
    return result
