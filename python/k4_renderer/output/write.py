"""Writing an object's results: sprites, sheet, metadata and preview.

Every file is written whole under a fresh temporary name in its folder and
then renamed over its final name, so a run killed at any moment leaves
either the old file or the new one, never half of one, and a path planted
in advance (a symlink where a temporary file would go) is never followed.
"""

from __future__ import annotations

import json
import os
import stat
import tempfile
from functools import lru_cache
from pathlib import Path
from typing import Any

from k4_renderer.core.defaults import DEFAULT_CANVAS, DEFAULT_MAX_SHEET_SIDE
from k4_renderer.core.errors import InputError
from k4_renderer.core.images import palette_image, png_bytes
from k4_renderer.core.names import (
    TEMP_PREFIX,
    TEMP_SUFFIX,
    godot_frames_path,
    godot_import_path,
    godot_scene_path,
    metadata_path,
    preview_path,
    sheet_path,
    sprite_folder,
    sprite_path,
)
from k4_renderer.output.freshness import BuildRecord, read_metadata, sealed_metadata
from k4_renderer.output.godot import EXPORT_FORMATS, IMPORT_SETTINGS, godot_files, godot_problem, is_ours
from k4_renderer.output.preview import preview_png
from k4_renderer.output.sheet import (
    Animation,
    Canvas,
    animation_of,
    canvas_for,
    shared_canvas,
    sheet_image,
    sheet_metadata,
    source_text,
    too_large,
)
from k4_renderer.scene.result import ObjectResult


@lru_cache(maxsize=1)
def _file_mode() -> int:
    # What open() would give a new file; mkstemp makes it private.
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


def write_atomically(path: Path, data: bytes) -> None:
    """Writes a new file beside the old one and renames it into place: a reader sees one or the other."""
    fd, tmp = tempfile.mkstemp(prefix=f"{TEMP_PREFIX}{os.getpid()}-", suffix=TEMP_SUFFIX, dir=path.parent)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            os.fchmod(f.fileno(), _file_mode())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # someone else's process
    return True


def remove_stale_temporaries(folder: Path) -> None:
    """Removes the temporary files that runs which no longer exist left in
    `folder` and in its sub-folders (killed runs cannot clean up)."""
    folders = [folder]
    try:
        with os.scandir(folder) as entries:
            folders += [Path(e.path) for e in entries if e.is_dir(follow_symlinks=False)]
    except OSError:
        return
    for f in folders:
        try:
            with os.scandir(f) as entries:
                names = [e.name for e in entries if e.name.startswith(TEMP_PREFIX) and e.name.endswith(TEMP_SUFFIX)]
        except OSError:
            continue
        for name in names:
            pid = name[len(TEMP_PREFIX) :].split("-", 1)[0]
            if pid.isdigit() and int(pid) != os.getpid() and not _alive(int(pid)):
                try:
                    os.unlink(f / name)
                except OSError:
                    pass


def previous_source(out_dir: Path, name: str) -> str | None:
    """The source recorded by an earlier run's metadata for NAME, if any."""
    found = read_metadata(out_dir, name)
    meta = found[1].get("meta") if found is not None else None
    source = meta.get("source") if isinstance(meta, dict) else None
    return source if isinstance(source, str) else None


def _make_sprite_folder(folder: Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    if not stat.S_ISDIR(os.lstat(folder).st_mode):
        # A symlink here would lead the sprites out of the output folder.
        raise OSError(f"{folder} is not a folder (a symlink or a file is in the way)")


def _remove_unlisted_sprites(folder: Path, listed: set[str]) -> None:
    """Sprites of an earlier run that this one did not make (fewer views)."""
    with os.scandir(folder) as entries:
        stale = [
            e.name
            for e in entries
            if e.name.endswith(".png") and e.name not in listed and not e.is_dir(follow_symlinks=False)
        ]
    for name in stale:
        os.unlink(folder / name)


def _godot_files(
    result: ObjectResult,
    out_dir: Path,
    positions: list[tuple[int, int]],
    canvas: Canvas,
    animation: Animation | None,
) -> dict[Path, bytes]:
    frames_file, scene_file = godot_frames_path(out_dir, result.name), godot_scene_path(out_dir, result.name)
    files = godot_files(result, sheet_path(out_dir, result.name).name, frames_file.name, positions, canvas, animation)
    return {frames_file: files.frames.encode("utf-8"), scene_file: files.scene.encode("utf-8")}


def _write_godot_import(out_dir: Path, name: str) -> list[Path]:
    settings = godot_import_path(out_dir, name)
    if os.path.lexists(settings):  # the editor's, or the artist's: kept
        return []
    write_atomically(settings, IMPORT_SETTINGS.encode("utf-8"))
    return [settings]


def _remove_old_godot(out_dir: Path, name: str) -> None:
    """An earlier run's Godot files would describe a sheet laid out anew."""
    for path in (godot_frames_path(out_dir, name), godot_scene_path(out_dir, name)):
        try:
            with open(path, "rb", opener=lambda p, flags: os.open(p, flags | os.O_NOFOLLOW | os.O_NONBLOCK)) as f:
                if not stat.S_ISREG(os.fstat(f.fileno()).st_mode) or not is_ours(f.read(256)):
                    continue
            os.unlink(path)
        except OSError:
            pass


def write_result(
    result: ObjectResult,
    out_dir: Path,
    preview_scale: int = 4,
    *,
    canvas: str = DEFAULT_CANVAS,
    exports: tuple[str, ...] = (),
    record: BuildRecord | None = None,
    max_sheet_size: int = DEFAULT_MAX_SHEET_SIDE,
) -> list[Path]:
    """Writes DIR/NAME/SPRITE.png, DIR/NAME.png (the sheet), DIR/NAME.json and
    DIR/NAME_preview.png, and removes sprites in DIR/NAME that the new
    metadata does not list; returns the paths written. Every image is
    encoded here from the sprites' pixels. With canvas="shared", and with
    "auto" for an animated object, each sprite file is drawn on the object's
    shared canvas (see sheet.Canvas); the sheet stays packed from the
    trimmed sprites. `exports` names engine formats to write as well
    (EXPORT_FORMATS: "godot3", see output.godot). `record`, if given, says
    how the object was made: its metadata then carries it with the digest of
    every file written, so a later run can tell they are up to date.
    InputError, before anything is written, when the sheet or the shared
    canvas would be more than `max_sheet_size` pixels a side."""
    shared, animation = _checked(result, canvas, exports, max_sheet_size)
    folder = sprite_folder(out_dir, result.name)
    _make_sprite_folder(folder)
    files: dict[Path, bytes] = {
        sprite_path(out_dir, result.name, s.name): png_bytes(
            palette_image(s.pixels if shared is None else shared.pixels(s))
        )
        for s in result.sprites
    }
    sprites = list(files)
    sheet, positions = sheet_image(result.sprites, animation)
    sheet_file = sheet_path(out_dir, result.name)
    files[sheet_file] = png_bytes(sheet)
    files[preview_path(out_dir, result.name)] = preview_png(result.sprites, result.upt, preview_scale)
    if "godot3" in exports:
        # Godot's frames share the canvas whatever the files were written on.
        godot_canvas = shared if shared is not None else shared_canvas(result.sprites)
        files |= _godot_files(result, out_dir, positions, godot_canvas, animation)
    meta = sheet_metadata(result, sheet_file.name, sheet.size, positions, shared, animation)
    files[metadata_path(out_dir, result.name)] = _metadata_bytes(meta, record, out_dir, files)
    # The metadata last: it lists the others, and a run stopped before it
    # leaves the object to be rendered again.
    for path, data in files.items():
        write_atomically(path, data)
    _remove_unlisted_sprites(folder, {p.name for p in sprites})
    written = list(files)
    if "godot3" in exports:
        written += _write_godot_import(out_dir, result.name)
    else:
        _remove_old_godot(out_dir, result.name)
    return written


def _checked(
    result: ObjectResult, canvas: str, exports: tuple[str, ...], max_sheet_size: int
) -> tuple[Canvas | None, Animation | None]:
    """The object's shared canvas and animation, once it is known that its
    files can be written as asked; nothing is written before."""
    if result.draft:
        raise ValueError(f"{result.name!r} is a draft: drafts are shown on the page, never written as sprites")
    shared = canvas_for(result, canvas)
    for export in exports:
        if export not in EXPORT_FORMATS:
            raise ValueError(f"unknown export {export!r} (one of {', '.join(EXPORT_FORMATS)})")
    problem = godot_problem(result.name) if "godot3" in exports else None
    if problem is not None:
        raise ValueError(f"cannot export {result.name!r}: {problem}")
    animation = animation_of(result)
    problem = too_large(result, shared, animation, max_sheet_size)
    if problem is not None:
        raise InputError(result.source, problem)
    return shared, animation


def _metadata_bytes(meta: dict[str, Any], record: BuildRecord | None, out_dir: Path, files: dict[Path, bytes]) -> bytes:
    """The JSON, sealed with how it was made and the digest of each file when `record` says."""
    if record is None:
        return (json.dumps(meta, indent=2) + "\n").encode("utf-8")
    outputs = {path.relative_to(out_dir).as_posix(): data for path, data in files.items()}
    return sealed_metadata(meta, record, outputs)


__all__ = ["previous_source", "remove_stale_temporaries", "source_text", "write_atomically", "write_result"]
