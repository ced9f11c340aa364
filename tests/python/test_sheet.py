import json

import numpy as np
import pytest
from PIL import Image

from k4_renderer.output import write_result
from k4_renderer.sheet import PADDING, pack
from k4_renderer.task import ModelSpec
from k4_renderer.views import ViewSet
from model_files import boxes, render, write_obj


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("sheet")
    vertices, faces = boxes(((-0.8, 0, -0.3), (0.8, 0.4, 0.3)), ((0.4, 0.4, -0.3), (0.8, 1.5, 0.1)))
    path = write_obj(tmp / "tower.obj", vertices, faces)
    result = render(ModelSpec(path), views=ViewSet((0.0, 45.0, 90.0, 180.0, 270.0), silhouette=True))
    result.name = "tower"
    out = tmp / "out"
    write_result(result, out)
    return result, out


def test_metadata_agrees_with_the_renders_and_the_sheet(written):
    result, out = written
    meta = json.loads((out / "tower.json").read_text())
    sheet = Image.open(out / "tower.png")
    assert sheet.mode == "P" and sheet.info.get("transparency") == 0
    assert meta["meta"]["image"] == "tower.png"
    assert meta["meta"]["size"] == {"w": sheet.width, "h": sheet.height}
    pixels = np.asarray(sheet)
    assert list(meta["frames"]) == ["view_000", "view_045", "view_090", "view_180", "view_270", "silhouette"]
    covered = np.zeros(pixels.shape, bool)
    for sprite in result.sprites:
        frame = meta["frames"][sprite.name]
        f = frame["frame"]
        assert (f["w"], f["h"]) == (sprite.width, sprite.height)
        assert frame["offset"] == {"x": sprite.x_offset, "y": sprite.y_offset}
        assert frame["sourceSize"] == {"w": sprite.width, "h": sprite.height}
        assert np.array_equal(pixels[f["y"]:f["y"] + f["h"], f["x"]:f["x"] + f["w"]], sprite.pixels)
        covered[f["y"]:f["y"] + f["h"], f["x"]:f["x"] + f["w"]] = True
        single = Image.open(out / "tower" / f"{sprite.name}.png")
        assert single.mode == "P" and np.array_equal(np.asarray(single), sprite.pixels)
    assert not pixels[~covered].any()  # nothing outside the frames
    assert np.array_equal(np.asarray(sheet.getpalette(), np.uint8).reshape(-1, 3)[:256],
                          np.asarray(Image.open(out / "tower" / "view_000.png").getpalette(), np.uint8).reshape(-1, 3))


def test_preview_is_written(written):
    _, out = written
    preview = Image.open(out / "tower_preview.png")
    assert preview.mode == "RGB" and preview.width > preview.height > 0
    assert sorted(p.name for p in out.iterdir()) == ["tower", "tower.json", "tower.png", "tower_preview.png"]


@pytest.mark.parametrize(
    "sizes",
    [
        [(5, 5)],
        [(10, 3), (3, 10), (7, 7), (1, 1), (20, 2)],
        [(64, 40)] * 9,
        [(1, 1)] * 30 + [(50, 1)],
    ],
)
def test_packing_keeps_frames_apart_and_inside(sizes):
    positions, (w, h) = pack(sizes)
    occupied = np.zeros((h + PADDING, w + PADDING), int)
    for (x, y), (sw, sh) in zip(positions, sizes):
        assert x >= 0 and y >= 0 and x + sw <= w and y + sh <= h
        # Each frame with its padding on the right and below covers its own cells.
        occupied[y:y + sh + PADDING, x:x + sw + PADDING] += 1
    assert occupied.max() == 1
