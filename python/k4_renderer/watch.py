"""k4-render --watch: after the first run, re-render an object whenever its
model, textures or description change, one object at a time, with the same
output rules; a failed re-render keeps the last good sprites and its error
goes on the page."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable

from watchfiles import watch

from k4_renderer.names import TEMP_PREFIX

# Changes closer together than this are one change (editors save in steps).
DEBOUNCE_MS = 300


@dataclass
class Watched:
    """An input and what it depends on: its own file, and the folders of
    its models, where their material libraries, buffers and textures are."""

    path: Path
    folders: set[Path] = field(default_factory=set)

    def touched_by(self, changed: Path) -> bool:
        if changed == self.path:
            return True
        return any(folder == changed or folder in changed.parents for folder in self.folders)


def _resolved(path: Path) -> Path:
    return Path(os.path.abspath(path))


def watched(path: Path, models: Iterable[Path]) -> Watched:
    return Watched(_resolved(path), {_resolved(m).parent for m in models} | {_resolved(path).parent})


def roots(items: list[Watched]) -> list[Path]:
    """The fewest folders that hold everything watched."""
    folders = sorted({f for w in items for f in w.folders}, key=lambda p: len(p.parts))
    kept: list[Path] = []
    for f in folders:
        if not any(k == f or k in f.parents for k in kept):
            kept.append(f)
    return kept


def watch_inputs(items: list[Watched], out: Path, rerender: Callable[[Watched], None]) -> None:
    """Calls `rerender` for each watched input a change touches, in input
    order, until interrupted. Changes inside `out` (the run's own files)
    are not changes of inputs."""
    out_dir = _resolved(out)

    def relevant(_: object, name: str) -> bool:
        p = Path(name)
        return not (p == out_dir or out_dir in p.parents or p.name.startswith(TEMP_PREFIX))

    for changes in watch(*roots(items), watch_filter=relevant, debounce=DEBOUNCE_MS, step=50):
        changed = {_resolved(Path(p)) for _, p in changes}
        for item in items:
            if any(item.touched_by(c) for c in changed):
                rerender(item)
