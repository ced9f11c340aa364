"""Sprite sheets: packing, the sheet image, its JSON-hash metadata and the
shared canvas that sprites can be written on."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
from PIL import Image

from k4_renderer.core.images import palette_image
from k4_renderer.inputs.regions import regions_table
from k4_renderer.scene.result import ObjectResult, SpriteResult

# Empty pixels between packed sprites, so that filtering never mixes two.
PADDING = 1

# "trimmed": each sprite file is its own cropped frame; "shared": all
# sprites of an object on one canvas, the world origin at the same pixel;
# "auto" (the default): shared for an animated object, whose frames an
# engine groups into an animation only when they are the same size, and
# trimmed for a still one.
CANVAS_MODES = ("auto", "trimmed", "shared")


@dataclass(frozen=True)
class Canvas:
    """The union of an object's sprite rectangles placed by their offsets,
    and the projected world origin's pixel on it."""

    width: int
    height: int
    origin_x: int
    origin_y: int

    def place(self, sprite: SpriteResult) -> tuple[int, int]:
        """Where the sprite's top-left corner lies on the canvas."""
        return self.origin_x + sprite.x_offset, self.origin_y + sprite.y_offset

    def pixels(self, sprite: SpriteResult) -> npt.NDArray[np.uint8]:
        """The sprite drawn on an empty canvas."""
        out = np.zeros((self.height, self.width), np.uint8)
        x, y = self.place(sprite)
        out[y : y + sprite.height, x : x + sprite.width] = sprite.pixels
        return out


def shared_canvas(sprites: list[SpriteResult]) -> Canvas:
    if not sprites:
        return Canvas(1, 1, 0, 0)
    left = min(s.x_offset for s in sprites)
    top = min(s.y_offset for s in sprites)
    right = max(s.x_offset + s.width for s in sprites)
    bottom = max(s.y_offset + s.height for s in sprites)
    return Canvas(right - left, bottom - top, -left, -top)


def canvas_for(result: ObjectResult, mode: str) -> Canvas | None:
    """The shared canvas the object's sprites are written on in `mode`, or
    None when each is its own trimmed frame."""
    if mode not in CANVAS_MODES:
        raise ValueError(f"unknown canvas {mode!r} (one of {', '.join(CANVAS_MODES)})")
    if mode == "shared" or (mode == "auto" and result.clips):
        return shared_canvas(result.sprites)
    return None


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


def rows_layout(
    sizes: list[tuple[int, int]], rows: list[list[int]], padding: int = PADDING
) -> tuple[list[tuple[int, int]], tuple[int, int]]:
    """Places rectangles (w, h) row by row: each row of indices left to
    right, rows top to bottom, each as tall as its tallest."""
    positions = [(0, 0)] * len(sizes)
    y = width = 0
    for row in rows:
        x = height = 0
        for i in row:
            positions[i] = (x, y)
            x += sizes[i][0] + padding
            height = max(height, sizes[i][1])
        width = max(width, x - padding)
        y += height + padding
    return positions, (max(width, 1), max(y - padding, 1))


@dataclass(frozen=True)
class Animation:
    """An animated object's sprites as the game plays them: each (clip,
    direction) row's frames in order, and each frame's duration."""

    rows: dict[str, list[str]]
    durations_ms: dict[str, int]


def animation_of(result: ObjectResult) -> Animation | None:
    """Sprites come clip by clip, frame by frame, a sprite per view within a frame."""
    frames = sum(len(c.times) for c in result.clips)
    if not result.clips or frames == 0 or len(result.sprites) % frames:
        return None
    per_frame = len(result.sprites) // frames
    rows: dict[str, list[str]] = {}
    durations: dict[str, int] = {}
    at = 0
    for clip in result.clips:
        for duration in clip.durations_ms:
            for sprite in result.sprites[at : at + per_frame]:
                rows.setdefault(f"{clip.name}_{sprite.id.view}", []).append(sprite.name)
                durations[sprite.name] = duration
            at += per_frame
    return Animation(rows, durations)


def sheet_layout(
    sprites: list[SpriteResult], animation: Animation | None = None
) -> tuple[list[tuple[int, int]], tuple[int, int]]:
    """Where each sprite goes on the sheet, and the sheet's size."""
    sizes = [(s.width, s.height) for s in sprites]
    if animation is not None:
        index = {s.name: i for i, s in enumerate(sprites)}
        return rows_layout(sizes, [[index[n] for n in row] for row in animation.rows.values()])
    return pack(sizes)


def too_large(result: ObjectResult, canvas: Canvas | None, animation: Animation | None, limit: int) -> str | None:
    """Why the object's sheet or shared canvas would be past `limit` pixels
    a side, with the way out; None when both fit. Worked out from sizes
    alone, before a pixel is placed."""
    w, h = sheet_layout(result.sprites, animation)[1]
    if max(w, h) > limit:
        return (
            f"its sheet would be {w} x {h} px (at most {limit} a side, --max-sheet-size); "
            "fewer views or frames, or a larger --upt, make it smaller"
        )
    if canvas is not None and max(canvas.width, canvas.height) > limit:
        return (
            f"its shared canvas would be {canvas.width} x {canvas.height} px (at most {limit} a side, "
            "--max-sheet-size); --canvas trimmed writes each sprite cropped"
        )
    # The preview places every sprite about one origin, as a shared canvas does.
    spread = shared_canvas(result.sprites)
    if max(spread.width, spread.height) > limit:
        return (
            f"its sprites lie across {spread.width} x {spread.height} px about the world origin (at most {limit} "
            "a side, --max-sheet-size); a model far from the origin comes near with --fit or an offset"
        )
    return None


def sheet_image(
    sprites: list[SpriteResult], animation: Animation | None = None
) -> tuple[Image.Image, list[tuple[int, int]]]:
    """The sheet: an animation's rows as rows, other sprites packed on shelves."""
    positions, (w, h) = sheet_layout(sprites, animation)
    canvas = np.zeros((h, w), np.uint8)
    for s, (x, y) in zip(sprites, positions):
        canvas[y : y + s.height, x : x + s.width] = s.pixels
    return palette_image(canvas), positions


# The version of the files written: sheets, sprites and their metadata.
FORMAT_VERSION = "1"


def source_text(source: Path) -> str:
    """A source file as the metadata records it: relative to the working
    folder, so that sprite sets committed from different machines agree."""
    return Path(os.path.relpath(os.path.abspath(source))).as_posix()


def sheet_metadata(
    result: ObjectResult,
    image_name: str,
    size: tuple[int, int],
    positions: list[tuple[int, int]],
    canvas: Canvas | None = None,
    animation: Animation | None = None,
) -> dict[str, Any]:
    """The sheet's metadata in the JSON-hash layout. "offset" is the sprite's
    top-left corner relative to the projected world origin: its anchor;
    "pivot" is that origin as a fraction of the source's size. Without a
    canvas each frame is its own source; with one, every frame is a part
    trimmed from the shared canvas."""
    frames = {s.name: _frame(s, x, y, canvas) for s, (x, y) in zip(result.sprites, positions)}
    if animation is not None:
        for name, frame in frames.items():
            frame["duration"] = animation.durations_ms[name]
        # Play order, (clip, direction, frame), so that a range of frames is one animation.
        played = [name for row in animation.rows.values() for name in row]
        frames = {name: frames[name] for name in played} | frames
    meta = _meta(result, image_name, size, canvas)
    if animation is None:
        return {"frames": frames, "meta": meta}
    meta["clips"] = [
        {"name": c.name, "full_name": c.file_name, "duration": round(c.duration * 1000), "frames": len(c.times)}
        for c in result.clips
    ]
    meta["frameTags"] = frame_tags(list(frames), animation)
    return {"frames": frames, "animations": animation.rows, "meta": meta}


def _frame(s: SpriteResult, x: int, y: int, canvas: Canvas | None) -> dict[str, Any]:
    """One frame's entry: where it sits in the sheet and on its source."""
    if canvas is None:
        source_w, source_h = s.width, s.height
        at_x, at_y = 0, 0
        origin_x, origin_y = -s.x_offset, -s.y_offset
    else:
        source_w, source_h = canvas.width, canvas.height
        at_x, at_y = canvas.place(s)
        origin_x, origin_y = canvas.origin_x, canvas.origin_y
    pivot = {"x": origin_x / source_w, "y": origin_y / source_h}
    return {
        "frame": {"x": x, "y": y, "w": s.width, "h": s.height},
        "rotated": False,
        "trimmed": canvas is not None,
        "spriteSourceSize": {"x": at_x, "y": at_y, "w": s.width, "h": s.height},
        "sourceSize": {"w": source_w, "h": source_h},
        "pivot": pivot,
        "anchor": dict(pivot),  # the same point, by the name other sheet readers look for
        "offset": {"x": s.x_offset, "y": s.y_offset},
    }


def _meta(result: ObjectResult, image_name: str, size: tuple[int, int], canvas: Canvas | None) -> dict[str, Any]:
    """The "meta" block, but for an animation's clips and tags."""
    meta: dict[str, Any] = {
        "app": "k4-render",
        "version": FORMAT_VERSION,
        "image": image_name,
        "format": "indexed8",
        "size": {"w": size[0], "h": size[1]},
        "scale": "1",
        "units_per_tile": result.upt,
        "source": source_text(result.source),
        "canvas": "trimmed" if canvas is None else "shared",
        "regions": regions_table(),
    }
    if result.isa:
        meta["isa"] = result.isa
    if result.dither:
        meta["dither"] = result.dither
    if result.warnings:
        meta["warnings"] = list(result.warnings)
    if canvas is not None:
        meta["canvas_size"] = {"w": canvas.width, "h": canvas.height}
        meta["origin"] = {"x": canvas.origin_x, "y": canvas.origin_y}
    return meta


def frame_tags(order: list[str], animation: Animation) -> list[dict[str, Any]]:
    """Each (clip, direction) row as Aseprite tags it: the first and last of
    its frames in `order` (the frames' order in the metadata), played forward."""
    index = {name: i for i, name in enumerate(order)}
    return [
        {"name": row, "from": index[names[0]], "to": index[names[-1]], "direction": "forward"}
        for row, names in animation.rows.items()
    ]
