"""The palette regions as the docs and every sheet's JSON state them, checked
against the indices the renderer gives each region's pixels; and the line
a material map gets for a flag or region that has no effect where it is used."""

from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from k4_renderer.inputs.material_map import MaterialMapping, mapping_notes
from k4_renderer.inputs.regions import regions_table
from k4_renderer.inputs.task import ModelSpec
from model_files import boxes, render, write_obj

DOC = Path(__file__).resolve().parents[4] / "docs" / "regions-and-flags.md"


def doc_rows() -> list[dict]:
    """The regions table of the docs, as the JSON would state it."""
    rows = []
    for line in DOC.read_text().splitlines():
        m = re.fullmatch(r"\| (\d) \| ([\d–, ]+) \| (yes|no) \| (.+) \|", line)
        if m:
            spans = [[int(x) for x in part.split("–")] for part in m[2].split(", ")]
            indices = [s if len(s) == 2 else s * 2 for s in spans]
            rows.append({"region": int(m[1]), "indices": indices, "remap": m[3] == "yes", "use": m[4]})
    return rows


def test_the_docs_table_is_the_one_every_sheet_carries(tmp_path):
    v, q = boxes(((0, 0, 0), (1, 1, 1)))
    write_obj(tmp_path / "box.obj", v, q)
    r = subprocess.run(
        [sys.executable, "-m", "k4_renderer.cli", "box.obj", "--views", "1"], cwd=tmp_path, capture_output=True
    )
    assert r.returncode == 0, r.stderr
    meta = json.loads((tmp_path / "sprites" / "box.json").read_text())["meta"]
    assert meta["regions"] == doc_rows() == regions_table()
    assert len(meta["regions"]) == 8


@pytest.mark.parametrize("region", range(8))
def test_each_regions_pixels_take_only_its_indices(tmp_path, region):
    # Whatever the shading and the dither, a region's pixels stay within the
    # ranges the table gives it; 7 gives only 0, and 6 only 1.
    v, q = boxes(((0, 0, 0), (1, 1, 1)), ((1.5, 0, 0), (2.5, 2, 1)))
    path = write_obj(tmp_path / "pair.obj", v, q, ["paint"] * 12, mtl="newmtl paint\nKd 0.9 0.5 0.2\n")
    [sprite] = render(
        ModelSpec(path), materials={"paint": MaterialMapping(region=region)}, dither="floyd-steinberg"
    ).sprites
    [entry] = [r for r in regions_table() if r["region"] == region]
    allowed = {i for first, last in entry["indices"] for i in range(first, last + 1)}
    used = set(np.unique(sprite.pixels).tolist()) - {0}
    assert used <= allowed
    if region == 7:
        assert not used and sprite.width > 40  # transparent, but as large as the boxes
    elif region == 6:
        assert used == {1}
    else:
        assert len(used) > 1  # the lit, shaded and dark sides are shades of it


def m(region=None, *flags, mesh=None):
    return MaterialMapping(region=region, flags=frozenset(flags), mesh=mesh)


@pytest.mark.parametrize(
    "mapping, mesh, lines",
    [
        (m(None, "remappable"), "normal", ['materials.roof: flag "remappable" only greys the colour in region 0']),
        (m(4, "remappable"), "normal", ["in region 4: the game recolours remap regions (1, 2, 3) alone"]),
        (m(2, "remappable"), "normal", []),
        (m(1), "normal", []),
        (m(3, "no-bleed", "background-aa"), "normal", []),
        (m(2, mesh="mask"), "normal", ["materials.roof: region 2 has no effect on a mask"]),
        (m(2, "mask"), "normal", ["region 2 has no effect on a mask"]),
        (m(None, "mask"), "normal", []),
        (m(5, "no-ao"), "ghost", ["materials.roof: region and flags have no effect on a ghost"]),
        (m(None, "no-ao", mesh="ghost"), "normal", ["have no effect on a ghost"]),
        (m(None, mesh="ghost"), "normal", []),
        (m(None, "remappable", mesh="normal"), "ghost", ['flag "remappable" only greys']),
    ],
)
def test_a_setting_with_no_effect_gets_one_line(mapping, mesh, lines):
    notes = mapping_notes("roof", mapping, mesh)
    assert len(notes) == len(lines)
    for note, expected in zip(notes, lines):
        assert expected in note and "\n" not in note


def two_boxes(tmp_path, name, models, settings):
    """`name`.toml of two boxes, each ((file, material), extra model keys),
    the second 2 units off, with the description's `settings`; run."""
    v, q = boxes(((0, 0, 0), (1, 1, 1)))
    text = ""
    for k, ((file, material), keys) in enumerate(models):
        write_obj(tmp_path / file, v, q, [material] * 6, mtl=f"newmtl {material}\nKd 1 0 0\n")
        text += f'[[model]]\nfile = "{file}"\n{keys}' + ("offset = [2.0, 0.0, 0.0]\n" if k else "")
    (tmp_path / f"{name}.toml").write_text(text + settings + "[views]\ncount = 1\n")
    r = subprocess.run(
        [sys.executable, "-m", "k4_renderer.cli", f"{name}.toml"], cwd=tmp_path, capture_output=True, text=True
    )
    assert r.returncode == 0, r.stderr
    return r


def test_the_line_is_said_once_for_the_object(tmp_path):
    r = two_boxes(
        tmp_path,
        "two",
        [(("a.obj", "roof"), ""), (("b.obj", "roof"), "")],
        '[materials.roof]\nflags = ["remappable"]\n',
    )
    assert r.stderr.count('flag "remappable" only greys the colour in region 0') == 1
    meta = json.loads((tmp_path / "sprites" / "two.json").read_text())["meta"]
    assert any("two.toml: materials.roof: flag" in w for w in meta["warnings"])


def test_a_ghost_model_is_no_reason_to_speak_of_the_others_materials(tmp_path):
    # The sample's ghost neighbour made its house's pole and flag "ghosts" too.
    materials = '[materials.flag]\nregion = 3\nflags = ["remappable"]\n[materials.wall]\nregion = 2\n'
    r = two_boxes(
        tmp_path, "street", [(("house.obj", "flag"), ""), (("neighbour.obj", "wall"), 'mesh = "ghost"\n')], materials
    )
    [line] = [x for x in r.stderr.splitlines() if "no effect" in x]
    assert "materials.wall: region and flags have no effect on a ghost" in line
