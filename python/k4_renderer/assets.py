"""Finding the files a model refers to (material libraries, textures,
buffers) the way the exporting tool meant them."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

from trimesh.resolvers import FilePathResolver


def _match_case(folder: Path, parts: list[str]) -> Path | None:
    """Walks `parts` below `folder`, ignoring case where the exact name is missing."""
    current = folder
    for part in parts:
        if part in ("", "."):
            continue
        if part == "..":
            current = current.parent
            continue
        exact = current / part
        if exact.exists():
            current = exact
            continue
        try:
            found = [e for e in os.listdir(current) if e.lower() == part.lower()]
        except OSError:
            return None
        if not found:
            return None
        current = current / sorted(found)[0]
    return current if current.is_file() else None


def find_asset(folder: Path, reference: str) -> Path | None:
    """The file an asset reference in a model names, or None.

    Tried in order: the reference as written with backslashes read as
    separators, its case-insensitive match, its last word (MTL map options
    such as `-s 1 1 1 file.png` come before the name) and its bare file
    name beside the model.
    """
    ref = reference.strip().strip('"').replace("\\", "/")
    if not ref:
        return None
    candidates = [ref]
    words = ref.split()
    if len(words) > 1:
        candidates.append(words[-1])
    for candidate in candidates:
        if os.path.isabs(candidate) and Path(candidate).is_file():
            return Path(candidate)
        hit = _match_case(folder, candidate.split("/"))
        if hit is not None:
            return hit
    return _match_case(folder, [candidates[-1].rsplit("/", 1)[-1]])


class AssetResolver(FilePathResolver):
    """Resolves a model's references leniently and remembers what it missed."""

    def __init__(self, model: Path) -> None:
        super().__init__(str(model))
        self.folder = Path(self.parent)
        self.missing: list[str] = []

    def get(self, name: str) -> bytes:
        path = find_asset(self.folder, name)
        if path is None:
            if name not in self.missing:
                self.missing.append(name)
            raise FileNotFoundError(name)
        return path.read_bytes()

    def namespaced(self, namespace: str) -> Any:
        # Assets in a sub-folder still resolve leniently from there.
        return AssetResolver(self.folder / namespace / "_")
