"""The enlarged preview a person looks at: a grid of cells of one size, the
views in the first row(s) and the silhouette below, each sprite placed by
its offset about its cell's origin, on which the tile centred on the world
origin is outlined.

A view can be thousands of pixels wide, so the preview is composed as one
byte per pixel (palette indices, sprites enlarged through a strided view of
the canvas rather than as copies) and turned into RGB a band of rows at a
time while the PNG is compressed.
"""

from __future__ import annotations

import math
import struct
import zlib
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt
from PIL import Image, ImageDraw

from k4_renderer.core.fixed_order import transform
from k4_renderer.core.images import palette_bytes
from k4_renderer.inputs.views import SILHOUETTE
from k4_renderer.output.sheet import shared_canvas
from k4_renderer.scene.extent import projection
from k4_renderer.scene.result import SpriteResult

PREVIEW_BACKGROUND = (96, 104, 112)
PREVIEW_LABEL_COLOR = (235, 235, 235)
PREVIEW_TILE_COLOR = (150, 160, 170)
PREVIEW_MAX_SIDE = 8192
MAX_COLUMNS = 8
MARGIN = 4  # sprite pixels around the cell's contents
LABEL_HEIGHT = 16  # preview pixels above each cell's contents

_BAND_PIXELS = 1 << 20  # RGB rows turned out at a time: ~3 MB


@dataclass(frozen=True)
class PreviewLayout:
    """Where everything goes, in preview pixels. `cells` maps a sprite's
    name to its cell's top-left corner; the world origin lies at `origin`
    within every cell, and the tile's corners at `tile` about the origin."""

    scale: int
    columns: int
    rows: int
    cell: tuple[int, int]
    origin: tuple[int, int]
    tile: tuple[tuple[int, int], ...]
    cells: dict[str, tuple[int, int]]

    @property
    def size(self) -> tuple[int, int]:
        return self.columns * self.cell[0], self.rows * self.cell[1]

    def sprite_corner(self, sprite: SpriteResult) -> tuple[int, int]:
        """The sprite's top-left corner in the preview."""
        cx, cy = self.cells[sprite.name]
        return (cx + self.origin[0] + sprite.x_offset * self.scale, cy + self.origin[1] + sprite.y_offset * self.scale)


def _is_view(sprite: SpriteResult) -> bool:
    return sprite.id.clip is None and sprite.id.view != SILHOUETTE


def _columns(count: int) -> int:
    """At most MAX_COLUMNS, with the rows as evenly filled as can be."""
    return math.ceil(count / math.ceil(count / MAX_COLUMNS)) if count else 0


def tile_corners(upt: float) -> npt.NDArray[np.float64]:
    """The screen corners (x, y) of the ground tile centred on the world
    origin, one tile being `upt` world units on a side."""
    h = upt / 2.0
    ground = np.array([[-h, 0.0, -h], [h, 0.0, -h], [h, 0.0, h], [-h, 0.0, h]])
    result: npt.NDArray[np.float64] = transform(projection(upt).astype(np.float64)[:2], ground)
    return result


def preview_layout(sprites: list[SpriteResult], upt: float, scale: int) -> PreviewLayout:
    groups = [g for g in ([s for s in sprites if _is_view(s)], [s for s in sprites if not _is_view(s)]) if g]
    columns = max([_columns(len(g)) for g in groups], default=1)
    corners = tile_corners(upt)
    # Every sprite placed about the origin, and the tile, fit a cell.
    union = shared_canvas(sprites)
    left = min(-union.origin_x, math.floor(corners[:, 0].min()))
    top = min(-union.origin_y, math.floor(corners[:, 1].min()))
    right = max(union.width - union.origin_x, math.ceil(corners[:, 0].max()) + 1)
    bottom = max(union.height - union.origin_y, math.ceil(corners[:, 1].max()) + 1)
    span_w, span_h = right - left + 2 * MARGIN, bottom - top + 2 * MARGIN
    rows = max(1, sum(math.ceil(len(g) / columns) for g in groups))
    scale = max(
        1,
        min(scale, PREVIEW_MAX_SIDE // (columns * span_w), (PREVIEW_MAX_SIDE - rows * LABEL_HEIGHT) // (rows * span_h)),
    )
    cell = (span_w * scale, LABEL_HEIGHT + span_h * scale)
    cells: dict[str, tuple[int, int]] = {}
    row = 0
    for g in groups:
        for k, s in enumerate(g):
            cells[s.name] = ((k % columns) * cell[0], (row + k // columns) * cell[1])
        row += math.ceil(len(g) / columns)
    tile = tuple((round(float(x) * scale), round(float(y) * scale)) for x, y in corners)
    return PreviewLayout(
        scale, columns, rows, cell, ((MARGIN - left) * scale, LABEL_HEIGHT + (MARGIN - top) * scale), tile, cells
    )


# A mask drawn over the composed preview in one colour: (x, y, mask, colour).
_Overlay = tuple[int, int, npt.NDArray[np.bool_], tuple[int, int, int]]


def _tile_mask(tile: tuple[tuple[int, int], ...]) -> tuple[int, int, npt.NDArray[np.bool_]]:
    """The tile's outline, and where its top-left lies relative to the origin."""
    x0, y0 = min(x for x, _ in tile), min(y for _, y in tile)
    w, h = max(x for x, _ in tile) - x0 + 1, max(y for _, y in tile) - y0 + 1
    image = Image.new("1", (w, h), 0)
    ImageDraw.Draw(image).polygon([(x - x0, y - y0) for x, y in tile], outline=1)
    return x0, y0, np.asarray(image, np.bool_)


def _label_mask(text: str, width: int) -> npt.NDArray[np.bool_]:
    image = Image.new("1", (width, LABEL_HEIGHT), 0)
    ImageDraw.Draw(image).text((4, 2), text, fill=1)
    return np.asarray(image, np.bool_)


def _compose(sprites: list[SpriteResult], layout: PreviewLayout) -> tuple[npt.NDArray[np.uint8], list[_Overlay]]:
    width, height = layout.size
    canvas = np.zeros((height, width), np.uint8)  # 0: background, as in the sprites
    s = layout.scale
    tx, ty, tile = _tile_mask(layout.tile)
    overlays: list[_Overlay] = []
    for sprite in sprites:
        x, y = layout.sprite_corner(sprite)
        # Each sprite pixel broadcast over its s x s block of the canvas: no enlarged copy.
        blocks = canvas[y : y + sprite.height * s, x : x + sprite.width * s].reshape(sprite.height, s, sprite.width, s)
        np.copyto(blocks, sprite.pixels[:, None, :, None], where=(sprite.pixels != 0)[:, None, :, None])
        cx, cy = layout.cells[sprite.name]
        overlays.append((cx + layout.origin[0] + tx, cy + layout.origin[1] + ty, tile, PREVIEW_TILE_COLOR))
        overlays.append((cx, cy, _label_mask(sprite.name, layout.cell[0]), PREVIEW_LABEL_COLOR))
    return canvas, overlays


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _png(canvas: npt.NDArray[np.uint8], overlays: list[_Overlay]) -> bytes:
    """An RGB PNG of the canvas's palette colours with the overlays on top,
    made a band of rows at a time."""
    height, width = canvas.shape
    colours = np.frombuffer(palette_bytes(), np.uint8).reshape(-1, 3).copy()
    colours[0] = PREVIEW_BACKGROUND
    compressor = zlib.compressobj(6)
    parts = [b"\x89PNG\r\n\x1a\n", _chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))]
    band = max(1, _BAND_PIXELS // max(width, 1))
    for r0 in range(0, height, band):
        r1 = min(height, r0 + band)
        rows = np.zeros((r1 - r0, 1 + 3 * width), np.uint8)  # column 0: PNG filter "none"
        rgb = rows[:, 1:].reshape(r1 - r0, width, 3)
        rgb[...] = colours[canvas[r0:r1]]
        for x, y, mask, colour in overlays:
            a, b = max(r0, y), min(r1, y + mask.shape[0])
            if a < b:  # the layout keeps every overlay inside the preview
                rgb[a - r0 : b - r0, x : x + mask.shape[1]][mask[a - y : b - y]] = colour
        data = compressor.compress(rows.tobytes())
        if data:
            parts.append(_chunk(b"IDAT", data))
    parts.append(_chunk(b"IDAT", compressor.flush()))
    parts.append(_chunk(b"IEND", b""))
    return b"".join(parts)


def preview_png(sprites: list[SpriteResult], upt: float, scale: int) -> bytes:
    """The preview of an object's sprites as PNG bytes, enlarged `scale`
    times at most: less when it would exceed PREVIEW_MAX_SIDE."""
    layout = preview_layout(sprites, upt, scale)
    return _png(*_compose(sprites, layout))
