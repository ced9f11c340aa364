"""A run may forbid what a model names outside its own folder (a render
service must: a model could name /etc/passwd as a buffer and have it read).
Without the policy, references go where the exporting tool meant them."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from k4_renderer.core.errors import InputError
from k4_renderer.core.limits import ReadLimits
from k4_renderer.formats.contained import load_contained
from k4_renderer.formats.load import load_model
from model_files import gltf_tree, lines, write_gltf, write_obj

CONFINED = ReadLimits(confine_references=True)
QUAD = [(-1, 0, -1), (1, 0, -1), (1, 0, 1), (-1, 0, 1)]
QUAD_UV = [(0, 0), (1, 0), (1, 1), (0, 1)]
LEAF = Path(__file__).parents[2] / "fixtures" / "blender" / "leaf.dae"
OUTSIDE = "is outside the model's folder (this run refuses such references)"


@pytest.fixture
def textured(tmp_path):
    """A model in model/ whose library and texture are in its parent, one by a link."""
    from PIL import Image

    Image.new("RGB", (4, 4), (200, 30, 30)).save(tmp_path / "skin.png")
    (tmp_path / "model").mkdir()
    (tmp_path / "model" / "linked.png").symlink_to(tmp_path / "skin.png")
    (tmp_path / "lib.mtl").write_text("newmtl a\nmap_Kd ../skin.png\nnewmtl b\nmap_Kd linked.png\n")
    path = write_obj(tmp_path / "model" / "m.obj", QUAD, [(0, 1, 2, 3), (0, 1, 2, 3)], ["a", "b"], None, QUAD_UV)
    path.write_text("mtllib ../lib.mtl\n" + path.read_text())
    return path


def test_references_out_of_the_folder_are_followed_by_default(textured):
    model = load_model(textured)
    assert lines(model.warnings) == [] and all(m.texture is not None for m in model.materials)


def test_confined_references_out_of_the_folder_are_refused_links_too(textured):
    model = load_model(textured, CONFINED)
    assert lines(model.warnings) == [f"{textured}: material library '../lib.mtl' {OUTSIDE}; rendering without it"]
    # Inside the folder but a link out of it: refused as well.
    (textured.parent / "lib.mtl").write_text("newmtl b\nmap_Kd linked.png\n")
    textured.write_text(textured.read_text().replace("../lib.mtl", "lib.mtl"))
    model = load_contained(textured, CONFINED)
    assert lines(model.warnings) == [f"{textured}: texture 'linked.png' {OUTSIDE}; rendering without it"]


@pytest.mark.parametrize("uri", ["../b.bin", "/proc/self/environ"])
def test_a_confined_gltf_buffer_out_of_the_folder_is_one_line(tmp_path, uri):
    (tmp_path / "model").mkdir()
    tree, blob = gltf_tree(QUAD, [0, 1, 2, 0, 2, 3], uri)
    (tmp_path / "b.bin").write_bytes(blob)
    path = write_gltf(tmp_path / "model" / "m.gltf", tree)
    if uri == "../b.bin":
        assert len(load_contained(path).model.faces) == 2
    with pytest.raises(InputError) as info:
        load_contained(path, CONFINED)
    assert str(info.value) == f"{path}: buffer '{uri}' (referenced by the model) {OUTSIDE}"


def test_the_importer_refuses_a_confined_texture_out_of_the_folder(tmp_path):
    (tmp_path / "model").mkdir()
    (tmp_path / "leaf.png").write_bytes((LEAF.parent / "leaf.png").read_bytes())
    path = tmp_path / "model" / "leaf.dae"
    path.write_text(LEAF.read_text().replace("<init_from>leaf.png</init_from>", "<init_from>../leaf.png</init_from>"))
    assert lines(load_contained(path).warnings) == []
    warnings = lines(load_contained(path, CONFINED).warnings)
    assert len(warnings) == 1 and warnings[0].startswith(f"{path}: ") and OUTSIDE in warnings[0], warnings


def test_cli_confines_descriptions_and_models(tmp_path):
    write_obj(tmp_path / "shared.obj", QUAD, [(0, 1, 2, 3)])
    (tmp_path / "objects").mkdir()
    (tmp_path / "objects" / "thing.toml").write_text('[[model]]\nfile = "../shared.obj"\n')

    def run(*args):
        return subprocess.run(
            [sys.executable, "-m", "k4_renderer.cli", "objects/thing.toml", "--views", "1", *args],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=300,
        )

    assert run().returncode == 0
    r = run("--confine-references", "--out", "confined")
    assert r.returncode == 2
    assert r.stderr.splitlines() == [
        "k4-render: error: objects/thing.toml: model[0].file: 'objects/../shared.obj' "
        "is outside the description's folder (this run refuses such references)"
    ]
    assert json.loads((tmp_path / "sprites" / "thing.json").read_text())["frames"]
