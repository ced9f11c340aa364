import copy
import json

import numpy as np
import pytest
from PIL import Image

from k4_renderer.inputs.task import ModelSpec
from k4_renderer.inputs.views import ViewSet
from k4_renderer.output.sheet import PADDING, pack
from k4_renderer.output.write import write_result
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


@pytest.fixture(scope="module")
def shared(written):
    result, out = written
    shared_out = out.parent / "shared"
    write_result(result, shared_out, canvas="shared")
    return result, shared_out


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
        assert np.array_equal(pixels[f["y"] : f["y"] + f["h"], f["x"] : f["x"] + f["w"]], sprite.pixels)
        covered[f["y"] : f["y"] + f["h"], f["x"] : f["x"] + f["w"]] = True
        single = Image.open(out / "tower" / f"{sprite.name}.png")
        assert single.mode == "P" and np.array_equal(np.asarray(single), sprite.pixels)
    assert not pixels[~covered].any()  # nothing outside the frames
    assert np.array_equal(
        np.asarray(sheet.getpalette(), np.uint8).reshape(-1, 3)[:256],
        np.asarray(Image.open(out / "tower" / "view_000.png").getpalette(), np.uint8).reshape(-1, 3),
    )


def test_preview_is_written(written):
    _, out = written
    preview = Image.open(out / "tower_preview.png")
    assert preview.mode == "RGB" and preview.width > preview.height > 0
    assert sorted(p.name for p in out.iterdir()) == ["tower", "tower.json", "tower.png", "tower_preview.png"]


def test_trimmed_frames_carry_the_origin_as_their_pivot(written):
    result, out = written
    meta = json.loads((out / "tower.json").read_text())
    assert meta["meta"]["canvas"] == "trimmed" and "origin" not in meta["meta"]
    for sprite in result.sprites:
        frame = meta["frames"][sprite.name]
        assert frame["trimmed"] is False
        assert frame["spriteSourceSize"] == {"x": 0, "y": 0, "w": sprite.width, "h": sprite.height}
        assert frame["pivot"]["x"] * sprite.width == pytest.approx(-sprite.x_offset)
        assert frame["pivot"]["y"] * sprite.height == pytest.approx(-sprite.y_offset)


def test_shared_canvas_puts_the_origin_at_one_pixel_of_every_sprite(written, shared):
    result, out = shared
    meta = json.loads((out / "tower.json").read_text())
    assert meta["meta"]["canvas"] == "shared"
    size, origin = meta["meta"]["canvas_size"], meta["meta"]["origin"]
    # The sheet is the same packed sheet as without a shared canvas.
    assert (out / "tower.png").read_bytes() == (written[1] / "tower.png").read_bytes()
    sheet = np.asarray(Image.open(out / "tower.png"))
    placed = []
    for sprite in result.sprites:
        frame = meta["frames"][sprite.name]
        at, f = frame["spriteSourceSize"], frame["frame"]
        assert frame["trimmed"] is True and frame["sourceSize"] == size
        assert (at["w"], at["h"]) == (sprite.width, sprite.height)
        assert (at["x"] - sprite.x_offset, at["y"] - sprite.y_offset) == (origin["x"], origin["y"])
        assert frame["pivot"] == {"x": origin["x"] / size["w"], "y": origin["y"] / size["h"]}
        image = Image.open(out / "tower" / f"{sprite.name}.png")
        assert image.mode == "P" and image.size == (size["w"], size["h"])
        pixels = np.asarray(image).copy()
        assert np.array_equal(pixels[at["y"] : at["y"] + at["h"], at["x"] : at["x"] + at["w"]], sprite.pixels)
        assert np.array_equal(sheet[f["y"] : f["y"] + f["h"], f["x"] : f["x"] + f["w"]], sprite.pixels)
        pixels[at["y"] : at["y"] + at["h"], at["x"] : at["x"] + at["w"]] = 0
        assert not pixels.any()  # nothing else on the canvas
        placed.append((at["x"], at["y"], at["x"] + at["w"], at["y"] + at["h"]))
    # The canvas is the union of the placed sprites: each side touches one.
    xs0, ys0, xs1, ys1 = zip(*placed)
    assert (min(xs0), min(ys0), max(xs1), max(ys1)) == (0, 0, size["w"], size["h"])


@pytest.mark.parametrize("mode", ["trimmed", "shared"])
def test_metadata_has_what_json_hash_importers_read(written, shared, mode):
    out = written[1] if mode == "trimmed" else shared[1]
    meta = json.loads((out / "tower.json").read_text())
    info = meta["meta"]
    assert {"app", "version", "image", "format", "size", "scale"} <= set(info)
    assert Image.open(out / info["image"]).size == (info["size"]["w"], info["size"]["h"])
    assert float(info["scale"]) == 1
    for frame in meta["frames"].values():
        f, at, source = frame["frame"], frame["spriteSourceSize"], frame["sourceSize"]
        assert frame["rotated"] is False and isinstance(frame["trimmed"], bool)
        assert f["x"] + f["w"] <= info["size"]["w"] and f["y"] + f["h"] <= info["size"]["h"]
        assert (at["w"], at["h"]) == (f["w"], f["h"])  # never rotated, never scaled
        assert 0 <= at["x"] <= source["w"] - at["w"] and 0 <= at["y"] <= source["h"] - at["h"]
        assert frame["trimmed"] == (mode == "shared")
        assert set(frame["pivot"]) == {"x", "y"} and all(isinstance(v, float) for v in frame["pivot"].values())


def test_an_unknown_canvas_is_refused_before_anything_is_written(written, tmp_path):
    with pytest.raises(ValueError, match="canvas"):
        write_result(written[0], tmp_path / "out", canvas="square")
    assert not (tmp_path / "out").exists()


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
        occupied[y : y + sh + PADDING, x : x + sw + PADDING] += 1
    assert occupied.max() == 1


@pytest.mark.parametrize(
    "name, exports, error",
    [("tower", ("unity",), "unknown export 'unity'"), ('say "hi"', ("godot3",), "Godot 3 cannot import")],
)
def test_an_export_that_cannot_be_written_is_refused_before_anything_is_written(
    written, tmp_path, name, exports, error
):
    result = copy.copy(written[0])
    result.name = name
    with pytest.raises(ValueError, match=error):
        write_result(result, tmp_path / "out", exports=exports)
    assert not (tmp_path / "out").exists()
