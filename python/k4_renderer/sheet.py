"""Sprite sheets: packing, the sheet image, its JSON-hash metadata and the
enlarged preview a person looks at."""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import Any

import numpy as np
from PIL import Image, ImageDraw

from k4_renderer.images import palette_image
from k4_renderer.task import ObjectResult, SpriteResult

# Empty pixels between packed sprites, so that filtering never mixes two.
PADDING = 1

PREVIEW_BACKGROUND = (96, 104, 112)
PREVIEW_LABEL_COLOR = (235, 235, 235)
PREVIEW_ORIGIN_COLOR = (150, 160, 170)
PREVIEW_MAX_SIDE = 8192


def pack(sizes: list[tuple[int, int]], padding: int = PADDING) -> tuple[list[tuple[int, int]], tuple[int, int]]:
    """Places rectangles (w, h) on shelves, tallest first, in a sheet about
    as wide as it is high. Returns each rectangle's (x, y) and the sheet size."""
    if not sizes:
        return [], (1, 1)
    area = sum((w + padding) * (h + padding) for w, h in sizes)
    width = max(max(w for w, _ in sizes), math.ceil(math.sqrt(area)))
    order = sorted(range(len(sizes)), key=lambda i: (-sizes[i][1], i))
    positions = [(0, 0)] * len(sizes)
    x = y = shelf = 0
    used_w = 0
    for i in order:
        w, h = sizes[i]
        if x > 0 and x + w > width:
            x, y, shelf = 0, y + shelf + padding, 0
        positions[i] = (x, y)
        used_w = max(used_w, x + w)
        x += w + padding
        shelf = max(shelf, h)
    return positions, (used_w, y + shelf)


def sheet_image(sprites: list[SpriteResult]) -> tuple[Image.Image, list[tuple[int, int]]]:
    positions, (w, h) = pack([(s.width, s.height) for s in sprites])
    canvas = np.zeros((h, w), np.uint8)
    for s, (x, y) in zip(sprites, positions):
        canvas[y:y + s.height, x:x + s.width] = s.pixels
    return palette_image(canvas), positions


def source_text(source: Path) -> str:
    """A source file as the metadata records it: relative to the working
    folder, so that sprite sets committed from different machines agree."""
    return Path(os.path.relpath(os.path.abspath(source))).as_posix()


def sheet_metadata(result: ObjectResult, image_name: str, size: tuple[int, int],
                   positions: list[tuple[int, int]]) -> dict[str, Any]:
    """The sheet's metadata in the JSON-hash layout. "offset" is the sprite's
    top-left corner relative to the projected world origin: its anchor."""
    frames: dict[str, Any] = {}
    for s, (x, y) in zip(result.sprites, positions):
        frames[s.name] = {
            "frame": {"x": x, "y": y, "w": s.width, "h": s.height},
            "rotated": False,
            "trimmed": False,
            "spriteSourceSize": {"x": 0, "y": 0, "w": s.width, "h": s.height},
            "sourceSize": {"w": s.width, "h": s.height},
            "offset": {"x": s.x_offset, "y": s.y_offset},
        }
    return {
        "frames": frames,
        "meta": {
            "app": "k4-render",
            "version": "1",
            "image": image_name,
            "format": "indexed8",
            "size": {"w": size[0], "h": size[1]},
            "scale": "1",
            "units_per_tile": result.upt,
            "source": source_text(result.source),
        },
    }


def preview_image(sprites: list[SpriteResult], scale: int, margin: int = 4, label_h: int = 16) -> Image.Image:
    """All sprites side by side, each placed by its offset about a shared
    origin (marked with a cross), enlarged `scale` times at most."""
    left = min(s.x_offset for s in sprites)
    top = min(s.y_offset for s in sprites)
    right = max(s.x_offset + s.width for s in sprites)
    bottom = max(s.y_offset + s.height for s in sprites)
    cell_w, cell_h = right - left + 2 * margin, bottom - top + 2 * margin
    longest = max(cell_w * len(sprites), cell_h)
    scale = max(1, min(scale, PREVIEW_MAX_SIDE // max(longest, 1)))
    sheet = Image.new("RGB", (cell_w * len(sprites) * scale, cell_h * scale + label_h), PREVIEW_BACKGROUND)
    draw = ImageDraw.Draw(sheet)
    for k, s in enumerate(sprites):
        rgba = palette_image(s.pixels).convert("RGBA").resize((s.width * scale, s.height * scale), Image.Resampling.NEAREST)
        x0 = k * cell_w * scale
        ox, oy = x0 + (margin - left) * scale, label_h + (margin - top) * scale
        arm = 2 * scale
        draw.line((ox - arm, oy, ox + arm, oy), fill=PREVIEW_ORIGIN_COLOR)
        draw.line((ox, oy - arm, ox, oy + arm), fill=PREVIEW_ORIGIN_COLOR)
        sheet.paste(rgba, (ox + s.x_offset * scale, oy + s.y_offset * scale), rgba)
        draw.text((x0 + 4, 2), s.name, fill=PREVIEW_LABEL_COLOR)
    return sheet
