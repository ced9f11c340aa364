"""One loader table: every model suffix has a reader, and every reader
gives the same LoadedModel, with what poses it exactly when it moves."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from animated_files import spinning_square
from exchange_files import PENTAGON, write_3ds, write_dae, write_fbx
from k4_renderer.core.errors import InputError
from k4_renderer.formats.kinds import MODEL_SUFFIXES
from k4_renderer.formats.load import READERS, load
from k4_renderer.formats.loaded import LoadedModel
from model_files import gltf_tree, lines, write_gltf, write_obj, write_ply

TRIANGLE = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]


def _stl(path: Path) -> Path:
    facet = "facet normal 0 0 1\nouter loop\n" + "".join(f"vertex {x} {y} {z}\n" for x, y, z in TRIANGLE)
    path.write_text(f"solid t\n{facet}endloop\nendfacet\nendsolid t\n")
    return path


WRITERS = {
    "t.obj": lambda p: write_obj(p, TRIANGLE, [(0, 1, 2)]),
    "t.ply": lambda p: write_ply(p, TRIANGLE, [(0, 1, 2)]),
    "t.stl": _stl,
    "t.gltf": lambda p: write_gltf(p, *gltf_tree(TRIANGLE, [0, 1, 2], buffer_uri="t.bin")),
    "t.glb": lambda p: write_gltf(p, *gltf_tree(TRIANGLE, [0, 1, 2])),
    "t.fbx": lambda p: write_fbx(p),
    "t.dae": lambda p: write_dae(p),
    "t.3ds": lambda p: write_3ds(p, PENTAGON[:3], [(0, 1, 2)]),
    "spin.fbx": lambda p: write_fbx(p, turn_y_degrees=90.0),
    "spin.gltf": spinning_square,
    "spin.glb": spinning_square,
}


def test_every_suffix_has_its_reader():
    assert set(READERS) == set(MODEL_SUFFIXES.values())
    assert {Path(name).suffix for name in WRITERS} == set(MODEL_SUFFIXES)


@pytest.mark.parametrize("name", sorted(WRITERS))
def test_every_reader_gives_one_shape_and_a_poser_only_for_what_moves(tmp_path, name):
    loaded = load(WRITERS[name](tmp_path / name))
    assert isinstance(loaded, LoadedModel)
    model = loaded.model
    assert model.vertices.dtype == np.float32 and model.vertices.shape[1] == 3
    assert model.faces.dtype == np.uint32 and len(model.faces) >= 1
    assert len(model.face_materials) == len(model.faces) and model.materials
    assert lines(loaded.warnings) == []
    if name.startswith("spin"):
        assert loaded.poser is not None and [c.name for c in loaded.poser.animated_clips] == ["spin"]
        assert not np.array_equal(loaded.poser.pose(loaded.poser.clips[0], 0.5).vertices, model.vertices)
    else:
        assert loaded.poser is None


def test_a_suffix_without_a_reader_is_one_line(tmp_path):
    with pytest.raises(InputError, match=r"x\.blend: not a model file \(expected one of \.3ds, \.dae"):
        load(tmp_path / "x.blend")
