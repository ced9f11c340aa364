"""Writing an object's results: sprites, sheet, metadata and preview."""

from __future__ import annotations

import json
import os
from pathlib import Path

from k4_renderer.images import png_bytes
from k4_renderer.sheet import preview_image, sheet_image, sheet_metadata
from k4_renderer.task import ObjectResult


def _write(path: Path, data: bytes) -> None:
    # Written beside and renamed, so an interrupted run leaves no half files.
    tmp = path.with_name(path.name + ".part")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def write_result(result: ObjectResult, out_dir: Path, preview_scale: int = 4) -> list[Path]:
    """Writes DIR/NAME/SPRITE.png, DIR/NAME.png (the sheet), DIR/NAME.json and
    DIR/NAME_preview.png; returns the paths written."""
    sprite_dir = out_dir / result.name
    sprite_dir.mkdir(parents=True, exist_ok=True)
    written = []
    for s in result.sprites:
        path = sprite_dir / f"{s.name}.png"
        _write(path, s.png)
        written.append(path)
    sheet, positions = sheet_image(result.sprites)
    sheet_path = out_dir / f"{result.name}.png"
    _write(sheet_path, png_bytes(sheet))
    meta = sheet_metadata(result, sheet_path.name, sheet.size, positions)
    json_path = out_dir / f"{result.name}.json"
    _write(json_path, (json.dumps(meta, indent=2) + "\n").encode("utf-8"))
    preview_path = out_dir / f"{result.name}_preview.png"
    _write(preview_path, png_bytes(preview_image(result.sprites, preview_scale)))
    return written + [sheet_path, json_path, preview_path]
