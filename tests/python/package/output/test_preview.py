import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import k4_renderer
from k4_renderer.core.images import palette_bytes
from k4_renderer.output.preview import (
    LABEL_HEIGHT,
    PREVIEW_BACKGROUND,
    PREVIEW_LABEL_COLOR,
    PREVIEW_MAX_SIDE,
    PREVIEW_TILE_COLOR,
    preview_layout,
    preview_png,
)
from k4_renderer.scene.result import SpriteId, SpriteResult


def distinct_indices(count):
    """Palette indices whose colours no other index, the background, the tile
    or the labels share, so a colour in the preview tells what drew it."""
    colours = [tuple(c) for c in np.frombuffer(palette_bytes(), np.uint8).reshape(-1, 3).tolist()]
    taken = {PREVIEW_BACKGROUND, PREVIEW_TILE_COLOR, PREVIEW_LABEL_COLOR}
    unique = [i for i in range(1, 256) if colours.count(colours[i]) == 1 and colours[i] not in taken]
    assert len(unique) >= count
    return unique[:count], colours


def sprite(name, width, height, x_offset, y_offset, body, mark):
    """A sprite of colour `body` whose pixel at the world origin is `mark`."""
    pixels = np.full((height, width), body, np.uint8)
    pixels[-y_offset, -x_offset] = mark
    return SpriteResult(SpriteId(name), width, height, x_offset, y_offset, pixels, 0.0)


def read(data, tmp_path):
    path = tmp_path / "preview.png"
    path.write_bytes(data)
    return np.asarray(Image.open(path).convert("RGB"))


@pytest.mark.parametrize(
    "views, silhouette, upt, scale, columns, rows",
    [
        (1, False, 1.0, 3, 1, 1),
        (4, True, 2.0, 2, 4, 2),
        (9, False, 0.5, 2, 5, 2),  # nine views wrap into two rows of five
        (16, True, 1.0, 1, 8, 3),
    ],
)
def test_each_sprite_sits_at_its_cell_origin_in_the_tile(tmp_path, views, silhouette, upt, scale, columns, rows):
    (mark, *bodies), colours = distinct_indices(views + 2)
    sprites = [
        sprite(f"view_{k * 10:03d}", 5 + 3 * k, 9 + k, -2 - k, -7 - k // 2, bodies[k], mark) for k in range(views)
    ]
    if silhouette:
        sprites.append(sprite("silhouette", 30, 12, -20, -3, bodies[views], mark))
    layout = preview_layout(sprites, upt, scale)
    image = read(preview_png(sprites, upt, scale), tmp_path)
    assert image.shape[:2] == (layout.size[1], layout.size[0])
    assert (layout.scale, layout.columns, layout.rows) == (scale, columns, rows)
    cell_w, cell_h = layout.cell
    assert image.shape[:2] == (rows * cell_h, columns * cell_w)
    tile = (image == PREVIEW_TILE_COLOR).all(axis=2)
    centres = []
    for s in sprites:
        x0, y0 = layout.cells[s.name]
        ys, xs = np.nonzero(tile[y0 : y0 + cell_h, x0 : x0 + cell_w])
        # One tile of any object's units is 64 x 32 pixels on screen.
        assert (xs.max() - xs.min(), ys.max() - ys.min()) == (64 * scale, 32 * scale)
        cx, cy = x0 + (xs.min() + xs.max()) // 2, y0 + (ys.min() + ys.max()) // 2
        centres.append((cx, cy))
        # The origin pixel is enlarged to exactly the block at the tile's centre.
        block = image[cy : cy + scale, cx : cx + scale]
        assert (block == colours[mark]).all()
        for x, y in ((cx - 1, cy), (cx + scale, cy), (cx, cy - 1), (cx, cy + scale)):
            assert tuple(image[y, x]) == colours[s.pixels[0, 0]]
        assert (image[y0 : y0 + LABEL_HEIGHT, x0 : x0 + cell_w] == PREVIEW_LABEL_COLOR).all(axis=2).any()
    view_centres = centres[:views]
    assert len({x for x, _ in view_centres}) == min(views, columns)
    assert view_centres == sorted(view_centres, key=lambda c: (c[1], c[0]))  # row by row
    if silhouette:
        x, y = centres[-1]
        assert x == view_centres[0][0] and y > max(y for _, y in view_centres)
    assert len({y for _, y in centres}) == rows


@pytest.mark.parametrize(
    "views, silhouette, width, height, asked, capped",
    [
        (2, False, 40, 30, 4, False),
        (1, False, 3000, 100, 4, True),  # too wide at 4
        (8, True, 120, 900, 8, True),  # one row of views fits at 4, the silhouette's row does not
        (1, False, 100, 2028, 4, True),  # fits at 4 but for the label above it
        (40, False, 2000, 20, 2, True),  # too large even at 1: kept at 1, as large as it must be
    ],
)
def test_the_preview_is_capped_by_lowering_the_scale(tmp_path, views, silhouette, width, height, asked, capped):
    names = [f"view_{k:03d}" for k in range(views)] + (["silhouette"] if silhouette else [])
    sprites = [
        SpriteResult(SpriteId(name), width, height, -width // 2, -height + 5, np.ones((height, width), np.uint8), 0.0)
        for name in names
    ]
    layout = preview_layout(sprites, 1.0, asked)
    image = read(preview_png(sprites, 1.0, asked), tmp_path)
    h, w = image.shape[:2]
    assert (w, h) == layout.size
    if not capped:
        assert layout.scale == asked and max(w, h) <= PREVIEW_MAX_SIDE
    elif layout.scale > 1:
        assert layout.scale < asked and max(w, h) <= PREVIEW_MAX_SIDE
        # One step larger would not have fitted.
        s = layout.scale
        bigger_w = w // s * (s + 1)
        bigger_h = layout.rows * (LABEL_HEIGHT + (layout.cell[1] - LABEL_HEIGHT) // s * (s + 1))
        assert max(bigger_w, bigger_h) > PREVIEW_MAX_SIDE
    else:
        assert max(w, h) > PREVIEW_MAX_SIDE


_PEAK_SCRIPT = textwrap.dedent("""
    import json, sys
    import numpy as np
    from k4_renderer.output.preview import preview_layout, preview_png
    from k4_renderer.scene.result import SpriteId, SpriteResult

    def memory(key):  # bytes; VmHWM is this process's peak resident size
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key + ":"))

    n = 2000
    pixels = ((np.arange(n, dtype=np.uint16)[None, :] // 7 + np.arange(n, dtype=np.uint16)[:, None] // 5)
              % 255 + 1).astype(np.uint8)
    sprites = [SpriteResult(SpriteId("view_000"), n, n, -n // 2, -n + 40, pixels, 0.0)]
    now = memory("VmRSS")
    data = preview_png(sprites, 1.0, 4)
    peak = memory("VmHWM")
    json.dump({"now": now, "peak": peak, "size": preview_layout(sprites, 1.0, 4).size, "png": len(data)}, sys.stdout)
""")


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs Linux's /proc")
@pytest.mark.bounds
def test_a_large_sprite_is_previewed_without_enlarged_copies():
    # Pillow's allocations are not visible to tracemalloc, so the whole
    # process's peak is measured, in a fresh process (getrusage's peak
    # would carry over this big one's from the fork).
    env = dict(os.environ, PYTHONPATH=str(Path(k4_renderer.__file__).parents[1]))
    run = subprocess.run([sys.executable, "-c", _PEAK_SCRIPT], capture_output=True, text=True, env=env, check=True)
    report = json.loads(run.stdout)
    w, h = report["size"]
    assert w * h > 60_000_000 and report["png"] > 0  # enlarged 4 times, as asked
    # The canvas is one byte per preview pixel. One RGB(A) image of the
    # preview's size takes 4, so would a single enlarged RGBA sprite.
    assert report["peak"] - report["now"] < 2.5 * w * h
