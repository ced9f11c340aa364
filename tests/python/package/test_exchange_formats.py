"""FBX, COLLADA and 3DS files, read by the native importer: their polygons,
units and up axes, their animations, and their failures in a user's words."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest

from exchange_files import PENTAGON, PENTAGON_AREA, write_3ds, write_dae, write_fbx
from k4_renderer.errors import InputError
from k4_renderer.imported import ImportedModel
from k4_renderer.models import load_model


def triangle_area(model):
    corners = model.vertices[model.faces].astype(np.float64)
    return float(np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1).sum()
                 / 2)


def points(vertices):
    return np.unique(np.round(np.asarray(vertices, np.float64), 5), axis=0)


@pytest.mark.parametrize("write", [write_fbx, write_dae], ids=["fbx", "dae"])
def test_a_concave_polygon_keeps_its_notch(tmp_path, write):
    model = load_model(write(tmp_path / f"p.{write.__name__[6:]}", scale_cm=100.0) if write is write_fbx
                       else write(tmp_path / "p.dae"))
    # Triangles over the notch would add area; missing ones would take it away.
    assert triangle_area(model) == pytest.approx(PENTAGON_AREA, rel=1e-6)
    assert np.allclose(points(model.vertices), points(PENTAGON), atol=1e-6)


# (x, y, z) -> (x, z, -y) turns a Z-up file Y-up.
ZUP = np.array([[1, 0, 0], [0, 0, 1], [0, -1, 0]], float)


@pytest.mark.parametrize("path, write, expected", [
    ("cm.fbx", lambda p: write_fbx(p, scale_cm=1.0), np.asarray(PENTAGON) * 0.01),
    ("m.fbx", lambda p: write_fbx(p, scale_cm=100.0), np.asarray(PENTAGON)),
    ("zup.fbx", lambda p: write_fbx(p, scale_cm=100.0, z_up=True), np.asarray(PENTAGON) @ ZUP.T),
    ("cm.dae", lambda p: write_dae(p, metres_per_unit=0.01), np.asarray(PENTAGON) * 0.01),
    ("zup.dae", lambda p: write_dae(p, z_up=True), np.asarray(PENTAGON) @ ZUP.T),
    ("box.3ds", lambda p: write_3ds(p, PENTAGON[:3] + PENTAGON[4:], [(0, 1, 2), (0, 2, 3)]),
     np.asarray(PENTAGON[:3] + PENTAGON[4:]) @ ZUP.T),
])
def test_units_and_up_axes_come_out_in_metres_and_y_up(tmp_path, path, write, expected):
    model = load_model(write(tmp_path / path))
    assert np.allclose(points(model.vertices), points(expected), atol=1e-6)


def test_an_fbx_clip_turns_its_model(tmp_path):
    path = write_fbx(tmp_path / "spin.fbx", scale_cm=100.0, turn_y_degrees=90.0)
    model = ImportedModel(path, 4096)
    [clip] = model.clips
    assert clip.duration == pytest.approx(1.0)
    a = np.radians(45.0)
    turn = np.array([[np.cos(a), 0, np.sin(a)], [0, 1, 0], [-np.sin(a), 0, np.cos(a)]])
    assert np.allclose(points(model.pose(clip, 0.5).vertices), points(np.asarray(PENTAGON) @ turn.T), atol=1e-5)
    assert load_model(path).animated


@pytest.mark.parametrize("name, data, reason", [
    ("broken.fbx", b"; FBX 7.4.0 project file\nObjects:  {\n\tGeometry: 1, \"x\" {\n", "cannot read FBX data"),
    ("broken.dae", b"<?xml version='1.0'?><COLLADA><library_geometries>", "cannot read DAE data"),
    ("broken.3ds", b"MM\x06", "cannot read 3DS data"),
])
def test_a_broken_file_is_one_line_naming_it(tmp_path, name, data, reason):
    (tmp_path / name).write_bytes(data)
    with pytest.raises(InputError) as error:
        load_model(tmp_path / name)
    assert str(error.value).startswith(f"{tmp_path / name}: {reason}")
    assert "\n" not in str(error.value)
    r = subprocess.run([sys.executable, "-m", "k4_renderer.cli", name, "--views", "1"], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 2 and "Traceback" not in r.stderr
    assert f"k4-render: error: {name}: {reason}" in r.stderr


def test_the_importer_reads_only_regular_files(tmp_path):
    import os

    os.mkfifo(tmp_path / "pipe.fbx")
    with pytest.raises(InputError, match="not a regular file"):
        load_model(tmp_path / "pipe.fbx")
