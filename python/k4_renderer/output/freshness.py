"""Whether an object's files in the output folder are up to date, so that
a run renders only what changed.

An object's key is a digest of everything that decides the bytes of its
files: the code that renders it (this package, both native builds, the
instruction-set class, the output format), its task with every default
applied, the output options, and the content of every file its loaders
read or looked for and did not find. The key, the digest of each input and
of each output live in the object's own metadata (meta "build"), so a
copied sprite folder keeps them and no separate database can drift. An
object is up to date when its recorded inputs give the same key today and
every file it lists, the metadata itself too, is as it was written.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import time
from functools import lru_cache
from pathlib import Path
from typing import Any

import numpy as np
import PIL
from PIL import features

import _k4_renderer as k4
from k4_renderer.core.defaults import DEFAULT_MAX_SHEET_SIDE, MAX_METADATA_BYTES
from k4_renderer.core.errors import InputError
from k4_renderer.core.files import ABSENT, file_digest, read_file_in
from k4_renderer.core.names import (
    godot_frames_path,
    godot_scene_path,
    metadata_path,
    preview_path,
    sheet_path,
    sprite_path,
)
from k4_renderer.formats.assets import match_case
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.output.sheet import FORMAT_VERSION, source_text

# The metadata's key for the record.
RECORD = "build"
# File times come from a coarse clock that may lag the one a run reads: an
# input changed this little before a render began may have changed during it.
_CLOCK_SLACK_NS = 100_000_000
# The record's own digest covers the metadata with this in its place.
_UNSEALED = "-" * 64


@dataclasses.dataclass(frozen=True)
class OutputOptions:
    """What decides an object's files beyond its task: the run's output options."""

    canvas: str
    exports: tuple[str, ...]
    preview_scale: int
    max_sheet_size: int = DEFAULT_MAX_SHEET_SIDE


@dataclasses.dataclass(frozen=True)
class UpToDate:
    """An object whose files are up to date: the files it was made from
    (resolved paths) and the warnings its render gave."""

    inputs: tuple[str, ...]
    warnings: list[str]


@dataclasses.dataclass(frozen=True)
class BuildRecord:
    """An object's key and the inputs it was made from, by their names
    relative to its source's folder: each file's digest, or ABSENT."""

    key: str
    inputs: dict[str, str]


def _canonical(value: Any, folder: str) -> Any:
    """`value` as JSON that differs whenever the value does: floats exactly
    (hex), sets in order, dataclasses by their fields, and paths resolved
    relative to `folder`, so that the same files spelt otherwise, or a
    project moved whole, give the same key."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        fields = {f.name: _canonical(getattr(value, f.name), folder) for f in dataclasses.fields(value)}
        return {"type": type(value).__name__, **fields}
    if isinstance(value, bool | int | str) or value is None:
        return value
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, Path):
        return _relative(value, folder)
    if isinstance(value, dict):
        return [[str(k), _canonical(v, folder)] for k, v in sorted(value.items(), key=lambda kv: str(kv[0]))]
    if isinstance(value, list | tuple):
        return [_canonical(v, folder) for v in value]
    if isinstance(value, frozenset | set):
        return sorted(_canonical(v, folder) for v in value)
    raise TypeError(f"cannot key a {type(value).__name__}")


def _relative(path: Path | str, folder: str) -> str:
    return Path(os.path.relpath(os.path.realpath(path), folder)).as_posix()


@lru_cache(maxsize=1)
def _code() -> dict[str, str]:
    """What renders and writes: this package's source, both native builds,
    the libraries that decode textures and encode PNGs, and the format written."""
    import _k4_import  # here, not at start-up: --help and --version need no importer

    package = Path(__file__).resolve().parent.parent
    listing = hashlib.sha256()
    for path in sorted(package.rglob("*.py")):
        listing.update(f"{path.relative_to(package).as_posix()} {file_digest(path)}\n".encode())
    return {
        "version": k4.__version__,
        "package": listing.hexdigest(),
        "renderer": k4.BUILD_ID,
        "importer": _k4_import.BUILD_ID,
        "images": f"Pillow {PIL.__version__} zlib {features.version('zlib')} jpeg {features.version('jpg')}",
        "numpy": np.__version__,
        "format": FORMAT_VERSION,
    }


def _folder(task: ObjectTask) -> str:
    return os.path.dirname(os.path.realpath(task.source))


def _input_digest(path: str) -> str | None:
    """An input's digest as a key takes it. For a file a render looked for
    and missed, ABSENT only while no file of that name in another case is
    there either: model references are matched whatever their case."""
    digest = file_digest(path)
    if digest != ABSENT:
        return digest
    found = any_case(path)
    return ABSENT if found is None else f"{ABSENT}; now {found}"


def any_case(path: str) -> str | None:
    """The file the loader would now find for `path`, matching its missing
    parts whatever their case, if there is one."""
    missing: list[str] = []
    folder = path
    while not os.path.isdir(folder):
        folder, name = os.path.split(folder)
        if not name:
            return None
        missing.insert(0, name)
    found = match_case(Path(folder), missing)
    return None if found is None else str(found)


def _key(task: ObjectTask, isa: str, output: OutputOptions, inputs: dict[str, str]) -> str:
    folder = _folder(task)
    whole = {
        "code": _code(),
        "isa": isa,
        "task": _canonical(task, folder),
        "output": _canonical(output, folder),
        "source": source_text(task.source),
        "inputs": sorted(inputs.items()),
    }
    return hashlib.sha256(json.dumps(whole, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


def _changed_since(path: str, since_ns: int) -> bool:
    """Whether the file at `path` may have changed after `since_ns` (its
    content, or a file renamed over it); for a missing file, whether its
    folder did (it may have been there when the render read it)."""
    probe = path
    while True:
        try:
            info = os.stat(probe)
            break
        except FileNotFoundError:
            parent = os.path.dirname(probe)
            if parent == probe:
                return True
            probe = parent
        except OSError:
            return True
    return max(info.st_mtime_ns, info.st_ctime_ns) >= since_ns - _CLOCK_SLACK_NS


def wait_out_clock_slack(since_ns: int) -> None:
    """Waits until an input changed before `since_ns` (time.time_ns) can no
    longer look changed to a render that begins now."""
    left = since_ns + _CLOCK_SLACK_NS - time.time_ns()
    if left > 0:
        time.sleep(left / 1e9)


def build_record(
    task: ObjectTask, read: tuple[str, ...], isa: str, output: OutputOptions, since_ns: int
) -> BuildRecord | None:
    """The record of an object rendered with `isa` from the files `read`
    (resolved paths), for a render that began at `since_ns` (time.time_ns).
    None when an input may have changed while it rendered, or cannot be
    read: such an object is rendered again next time."""
    folder = _folder(task)
    inputs: dict[str, str] = {}
    for path in read:
        # The digest first: a change after it shows in the file's times.
        digest = _input_digest(path)
        if digest is None or digest.startswith(f"{ABSENT};"):  # it appeared as the render missed it
            return None
        if _changed_since(path, since_ns):
            return None
        inputs[_relative(path, folder)] = digest
    return BuildRecord(_key(task, isa, output, inputs), inputs)


def sealed_metadata(meta: dict[str, Any], record: BuildRecord, outputs: dict[str, bytes]) -> bytes:
    """The metadata's bytes as written, with the record of how its object
    was made: the key, the inputs, the digest of each output (by its name in
    the output folder) and of these bytes themselves."""
    meta["meta"][RECORD] = {
        "key": record.key,
        "inputs": record.inputs,
        "outputs": {name: hashlib.sha256(data).hexdigest() for name, data in outputs.items()},
        "check": _UNSEALED,
    }
    text = (json.dumps(meta, indent=2) + "\n").encode("utf-8")
    check = hashlib.sha256(text).hexdigest()
    meta["meta"][RECORD]["check"] = check
    # The check is the last value written: the one a reader finds last.
    unsealed = f'"check": "{_UNSEALED}"'.encode()
    at = text.rindex(unsealed)
    return text[:at] + f'"check": "{check}"'.encode() + text[at + len(unsealed) :]


def read_metadata(out: Path, name: str) -> tuple[bytes, dict[str, Any]] | None:
    """An earlier run's metadata for NAME, as bytes and as JSON, if it is ours to read."""
    try:
        data = read_file_in(out, metadata_path(out, name).name, MAX_METADATA_BYTES, "metadata file")
        parsed = json.loads(data)
    except (InputError, ValueError, RecursionError):  # not ours, or damaged
        return None
    return (data, parsed) if isinstance(parsed, dict) else None


def _sealed(data: bytes, record: dict[str, Any]) -> bool:
    """Whether `data` are the bytes a run wrote: their check is the digest
    of them with the check's value left out. The check is the last value a
    run writes, and no file can hold its own digest anywhere else."""
    check = record.get("check")
    if not isinstance(check, str):
        return False
    written = f'"check": "{check}"'.encode()
    at = data.rfind(written)
    if at < 0:
        return False
    unsealed = data[:at] + f'"check": "{_UNSEALED}"'.encode() + data[at + len(written) :]
    return hashlib.sha256(unsealed).hexdigest() == check


def _output_names(out: Path, name: str, parsed: dict[str, Any]) -> tuple[set[str], set[str]] | None:
    """The files an object's metadata may list as outputs, and those it must."""
    frames = parsed.get("frames")
    if not isinstance(frames, dict):
        return None
    try:
        needed = {sheet_path(out, name), preview_path(out, name)}
        needed |= {sprite_path(out, name, str(sprite)) for sprite in frames}
        allowed = needed | {godot_frames_path(out, name), godot_scene_path(out, name)}
    except ValueError:  # a sprite name no run of ours writes
        return None
    return {p.relative_to(out).as_posix() for p in allowed}, {p.relative_to(out).as_posix() for p in needed}


def up_to_date(out: Path, task: ObjectTask, output: OutputOptions) -> UpToDate | None:
    """What an object was made from, if its files in `out` are up to date
    for `task`; None if it must be rendered."""
    found = read_metadata(out, task.name)
    if found is None:
        return None
    data, parsed = found
    meta = parsed.get("meta")
    record = meta.get(RECORD) if isinstance(meta, dict) else None
    if not isinstance(record, dict) or not _sealed(data, record):
        return None
    inputs, outputs = record.get("inputs"), record.get("outputs")
    if not isinstance(inputs, dict) or not isinstance(outputs, dict):
        return None
    try:
        isa = k4.isa()
    except ValueError:
        return None
    folder = _folder(task)
    paths = {str(rel): os.path.normpath(os.path.join(folder, str(rel))) for rel in inputs}
    now = {rel: _input_digest(path) or "" for rel, path in paths.items()}
    if _key(task, isa, output, now) != record.get("key"):
        return None
    names = _output_names(out, task.name, parsed)
    if names is None or not names[1] <= outputs.keys() <= names[0]:
        return None
    if any(file_digest(out / rel) != digest for rel, digest in outputs.items()):
        return None
    warnings = meta.get("warnings", []) if isinstance(meta, dict) else []
    said = [w for w in warnings if isinstance(w, str)] if isinstance(warnings, list) else []
    return UpToDate(tuple(paths.values()), said)
