"""FBX, COLLADA and 3DS files, read by the native importer: their polygons,
units and up axes, their animations, and their failures in a user's words."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from exchange_files import PENTAGON, PENTAGON_AREA, write_3ds, write_dae, write_fbx, write_fbx_binary
from k4_renderer.core.errors import InputError
from k4_renderer.core.limits import ReadLimits
from k4_renderer.formats.importer import ImportedModel
from k4_renderer.formats.load import load_model
from model_files import lines


def triangle_area(model):
    corners = model.vertices[model.faces].astype(np.float64)
    return float(
        np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1).sum() / 2
    )


def points(vertices):
    return np.unique(np.round(np.asarray(vertices, np.float64), 5), axis=0)


@pytest.mark.parametrize(
    "path, write",
    [
        ("p.fbx", lambda p: write_fbx(p, scale_cm=100.0)),
        ("binary.fbx", lambda p: write_fbx_binary(p, scale_cm=100.0)),
        ("p.dae", write_dae),
    ],
    ids=["fbx-ascii", "fbx-binary", "dae"],
)
def test_a_concave_polygon_keeps_its_notch(tmp_path, path, write):
    model = load_model(write(tmp_path / path))
    # Triangles over the notch would add area; missing ones would take it away.
    assert triangle_area(model) == pytest.approx(PENTAGON_AREA, rel=1e-6)
    assert np.allclose(points(model.vertices), points(PENTAGON), atol=1e-6)


# (x, y, z) -> (x, z, -y) turns a Z-up file Y-up.
ZUP = np.array([[1, 0, 0], [0, 0, 1], [0, -1, 0]], float)


@pytest.mark.parametrize(
    "path, write, expected",
    [
        ("cm.fbx", lambda p: write_fbx(p, scale_cm=1.0), np.asarray(PENTAGON) * 0.01),
        ("m.fbx", lambda p: write_fbx(p, scale_cm=100.0), np.asarray(PENTAGON)),
        ("binary-cm.fbx", lambda p: write_fbx_binary(p, scale_cm=1.0), np.asarray(PENTAGON) * 0.01),
        ("zup.fbx", lambda p: write_fbx(p, scale_cm=100.0, z_up=True), np.asarray(PENTAGON) @ ZUP.T),
        ("cm.dae", lambda p: write_dae(p, metres_per_unit=0.01), np.asarray(PENTAGON) * 0.01),
        ("zup.dae", lambda p: write_dae(p, z_up=True), np.asarray(PENTAGON) @ ZUP.T),
        (
            "box.3ds",
            lambda p: write_3ds(p, PENTAGON[:3] + PENTAGON[4:], [(0, 1, 2), (0, 2, 3)]),
            np.asarray(PENTAGON[:3] + PENTAGON[4:]) @ ZUP.T,
        ),
    ],
)
def test_units_and_up_axes_come_out_in_metres_and_y_up(tmp_path, path, write, expected):
    model = load_model(write(tmp_path / path))
    assert np.allclose(points(model.vertices), points(expected), atol=1e-6)


def test_an_fbx_clip_turns_its_model(tmp_path):
    path = write_fbx(tmp_path / "spin.fbx", scale_cm=100.0, turn_y_degrees=90.0)
    model = ImportedModel(path, ReadLimits())
    [clip] = model.clips
    assert clip.duration == pytest.approx(1.0)
    a = np.radians(45.0)
    turn = np.array([[np.cos(a), 0, np.sin(a)], [0, 1, 0], [-np.sin(a), 0, np.cos(a)]])
    assert np.allclose(points(model.pose(clip, 0.5).vertices), points(np.asarray(PENTAGON) @ turn.T), atol=1e-5)
    assert load_model(path).animated


@pytest.mark.parametrize(
    "name, data, reason",
    [
        ("broken.fbx", b'; FBX 7.4.0 project file\nObjects:  {\n\tGeometry: 1, "x" {\n', "cannot read FBX data"),
        ("broken.dae", b"<?xml version='1.0'?><COLLADA><library_geometries>", "cannot read DAE data"),
        ("broken.3ds", b"MM\x06", "cannot read 3DS data"),
    ],
)
def test_a_broken_file_is_one_line_naming_it(tmp_path, name, data, reason):
    (tmp_path / name).write_bytes(data)
    with pytest.raises(InputError) as error:
        load_model(tmp_path / name)
    assert str(error.value).startswith(f"{tmp_path / name}: {reason}")
    assert "\n" not in str(error.value)
    r = subprocess.run(
        [sys.executable, "-m", "k4_renderer.cli", name, "--views", "1"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert r.returncode == 2 and "Traceback" not in r.stderr
    assert f"k4-render: error: {name}: {reason}" in r.stderr


def test_the_importer_reads_only_regular_files(tmp_path):
    import os

    os.mkfifo(tmp_path / "pipe.fbx")
    with pytest.raises(InputError, match="not a regular file"):
        load_model(tmp_path / "pipe.fbx")


def test_vertex_colours_are_baked_as_for_every_format(tmp_path):
    # A COLLADA triangle with red, green and blue corners: its texture holds
    # all three, and the texel at each corner's UV is that corner's colour.
    path = tmp_path / "rgb.dae"
    path.write_text("""<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <asset><up_axis>Y_UP</up_axis></asset>
  <library_geometries><geometry id="g"><mesh>
    <source id="p"><float_array id="pa" count="9">0 0 0 1 0 0 0 1 0</float_array><technique_common>
      <accessor source="#pa" count="3" stride="3"><param name="X" type="float"/><param name="Y" type="float"/>
      <param name="Z" type="float"/></accessor></technique_common></source>
    <source id="c"><float_array id="ca" count="9">1 0 0 0 1 0 0 0 1</float_array><technique_common>
      <accessor source="#ca" count="3" stride="3"><param name="R" type="float"/><param name="G" type="float"/>
      <param name="B" type="float"/></accessor></technique_common></source>
    <vertices id="v"><input semantic="POSITION" source="#p"/></vertices>
    <triangles count="1"><input semantic="VERTEX" source="#v" offset="0"/>
      <input semantic="COLOR" source="#c" offset="0"/><p>0 1 2</p></triangles>
  </mesh></geometry></library_geometries>
  <library_visual_scenes><visual_scene id="s"><node id="n"><instance_geometry url="#g"/></node></visual_scene>
  </library_visual_scenes><scene><instance_visual_scene url="#s"/></scene>
</COLLADA>
""")
    model = load_model(path)
    [material] = model.materials
    assert material.name == "vertex-colours" and material.texture is not None
    texture = material.texture
    h, w, _ = texture.shape
    for corner, expected in zip(range(3), np.eye(3)):
        u, v = model.uvs[model.faces[0][corner]]
        texel = texture[min(int(v * h), h - 1), min(int(u * w), w - 1)]
        assert np.allclose(texel, expected, atol=0.02), (corner, texel)


def test_texture_paths_resolve_leniently_and_a_missing_one_is_a_warning(tmp_path):
    from exchange_files import write_textured_dae

    (tmp_path / "textures").mkdir()
    Image.new("RGB", (2, 2), (255, 0, 0)).save(tmp_path / "textures" / "bricks.png")
    # Written on another system: a backslash and another case.
    model = load_model(write_textured_dae(tmp_path / "wall.dae", "textures\\Bricks.PNG"))
    [material] = model.materials
    assert material.name == "painted" and material.texture is not None
    assert np.allclose(material.texture, [1.0, 0.0, 0.0])
    assert lines(model.warnings) == []
    lost = load_model(write_textured_dae(tmp_path / "lost.dae", "textures/nowhere.png"))
    assert lost.materials[0].texture is None
    assert lines(lost.warnings) == [
        f"{tmp_path / 'lost.dae'}: cannot find 'textures/nowhere.png'; rendering without it"
    ]


def test_latin1_names_in_an_fbx_come_through(tmp_path):
    # Exporters on Windows write names in the local code page.
    path = write_fbx(tmp_path / "m.fbx", scale_cm=100.0, turn_y_degrees=90.0)
    path.write_bytes(
        path.read_bytes()
        .replace(b"Model::shape", b"Model::Terraind\xe6k")
        .replace(b"AnimStack::spin", b"AnimStack::dr\xe9j")
    )
    imported = ImportedModel(path, ReadLimits())
    assert "Terraindæk" in [n["name"] for n in imported.raw["nodes"]]
    assert [c.name for c in imported.clips] == ["dréj"]
    assert len(load_model(path).faces) == 3
