"""Output names and the paths made from them: the one place that decides
where a file of a run goes, and that keeps it inside the output folder.

An object NAME writes DIR/NAME/SPRITE.png, DIR/NAME.png, DIR/NAME.json and
DIR/NAME_preview.png. Names come from file stems, descriptions and (never)
from what a worker sends back; every one is checked here.
"""

from __future__ import annotations

import os
import unicodedata
from pathlib import Path

from k4_renderer.core.errors import BIDI_CONTROLS

# Leaves room for "_preview.png" and the temporary files' decoration within
# the 255 bytes most file systems allow for one name.
MAX_NAME_BYTES = 200

# Temporary files start with this, so a later run can recognise (and remove)
# what an interrupted one left behind; see output.py.
TEMP_PREFIX = ".k4-render-"
TEMP_SUFFIX = ".part"

PREVIEW_SUFFIX = "_preview"


def name_problem(name: str) -> str | None:
    """Why `name` cannot be one file or folder name in the output, or None."""
    if not name or not name.strip():
        return "it is empty"
    if name in (".", ".."):
        return "it names a folder, not a file"
    if name.startswith("."):
        return "it starts with a dot (hidden and temporary files do)"
    for c in name:
        if c in "/\\":
            return "it holds a path separator ('/' or '\\')"
        if unicodedata.category(c) == "Cc":
            return f"it holds the control character U+{ord(c):04X}"
        if c in BIDI_CONTROLS:
            return f"it holds U+{ord(c):04X}, which turns the text around it"
    size = len(os.fsencode(name))
    if size > MAX_NAME_BYTES:
        return f"it is {size} bytes long (at most {MAX_NAME_BYTES})"
    return None


# Characters a name taken from inside a file (a clip's) loses: those
# name_problem refuses, and those other systems' file names cannot hold.
_UNSAFE_IN_PARTS = set('/\\<>:"|?*')

# A name part is cut to this many bytes, so that a sprite name built from
# a few of them stays within MAX_NAME_BYTES.
MAX_PART_BYTES = 64


# A clip's name as its file gives it, kept beside its output name, is cut
# to this many characters: a name is no reason for a file to fill memory.
MAX_FULL_NAME_CHARS = 256


def safe_part(text: str) -> str:
    """A name taken from a file, made fit to be part of an output name: every
    character name_problem or another system would refuse becomes "_",
    leading dots and spaces go, it is cut to MAX_PART_BYTES; never empty."""
    kept = "".join("_" if c in _UNSAFE_IN_PARTS or unicodedata.category(c).startswith("C") else c for c in text)
    kept = kept.strip().lstrip(".").strip()
    while len(os.fsencode(kept)) > MAX_PART_BYTES:
        kept = kept[:-1]
    return kept or "clip"


def part_problem(text: str) -> str | None:
    """Why `text` cannot be a part of an output name as it stands (safe_part
    would change it), or None."""
    if not text.strip():
        return "it is empty"
    for c in text:
        if c in _UNSAFE_IN_PARTS or unicodedata.category(c).startswith("C"):
            return f"it holds {c!r}"
    if text != text.strip() or text.startswith("."):
        return "it starts or ends with a space, or starts with a dot"
    size = len(os.fsencode(text))
    if size > MAX_PART_BYTES:
        return f"it is {size} bytes long (at most {MAX_PART_BYTES})"
    return None


def unique_part(part: str, taken: set[str]) -> str:
    """`part`, or `part_2`, `part_3`... if the name is taken already
    (ignoring case); the result is added to `taken`."""
    candidate, k = part, 2
    while candidate.lower() in taken:
        candidate, k = f"{part}_{k}", k + 1
    taken.add(candidate.lower())
    return candidate


def inside(out: Path, *parts: str) -> Path:
    """out/part/part...; every part must be a plain name, so the path can
    only lead to a file within `out`. A bad part is a bug in the caller:
    names are checked when the task is made."""
    for part in parts:
        problem = name_problem(part)
        if problem is not None:
            raise ValueError(f"unsafe output name {part!r}: {problem}")
    return out.joinpath(*parts)


def sprite_folder(out: Path, name: str) -> Path:
    return inside(out, name)


def sprite_path(out: Path, name: str, sprite: str) -> Path:
    return inside(out, name, f"{sprite}.png")


def sheet_path(out: Path, name: str) -> Path:
    return inside(out, f"{name}.png")


def metadata_path(out: Path, name: str) -> Path:
    return inside(out, f"{name}.json")


def preview_path(out: Path, name: str) -> Path:
    return inside(out, f"{name}{PREVIEW_SUFFIX}.png")


def godot_frames_path(out: Path, name: str) -> Path:
    return inside(out, f"{name}.tres")


def godot_scene_path(out: Path, name: str) -> Path:
    return inside(out, f"{name}.tscn")


def godot_import_path(out: Path, name: str) -> Path:
    return inside(out, f"{name}.png.import")


# The page that shows every object in an output folder.
INDEX_NAME = "index.html"


def index_path(out: Path) -> Path:
    return inside(out, INDEX_NAME)


def claimed_entries(name: str) -> list[str]:
    """The entries of the output folder an object writes, folded to lower
    case (some file systems ignore case), so that no two objects of a run
    write the same path: objects `tree` and `tree_preview` both want
    `tree_preview.png`."""
    out = Path("")
    paths = (sprite_folder(out, name), sheet_path(out, name), metadata_path(out, name), preview_path(out, name))
    exported = (godot_frames_path(out, name), godot_scene_path(out, name), godot_import_path(out, name))
    return [p.name.lower() for p in paths + exported]
