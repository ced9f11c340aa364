"""Inputs that name pipes and devices, or are far larger than they should
be: refused or skipped with one line, never waited on or read whole."""

import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from k4_renderer.core.defaults import MAX_DESCRIPTION_BYTES, MAX_MODEL_BYTES
from k4_renderer.core.errors import InputError
from k4_renderer.formats.load import load_model
from k4_renderer.inputs.description import Overrides, task_from_description
from model_files import gltf_tree, write_gltf, write_obj

QUAD = [(-1, 0, -1), (1, 0, -1), (1, 0, 1), (-1, 0, 1)]
QUAD_UV = [(0, 0), (1, 0), (1, 1), (0, 1)]
NOT_A_FILE = "is a device, pipe or socket, not a file"

# Opening a pipe without a writer for reading blocks; these tests would
# hang, not fail, if a path were opened the ordinary way.


@pytest.mark.parametrize("name", ["pipe.obj", "pipe.gltf", "pipe.stl"])
def test_model_file_that_is_a_pipe_is_refused(tmp_path, name):
    path = tmp_path / name
    os.mkfifo(path)
    with pytest.raises(InputError) as info:
        load_model(path)
    assert str(info.value) == f"{path}: is not a regular file (a device, pipe or socket); expected a model file"


def test_model_file_that_is_a_device_is_refused(tmp_path):
    path = tmp_path / "zero.obj"
    path.symlink_to("/dev/zero")
    with pytest.raises(InputError, match="is not a regular file"):
        load_model(path)


@pytest.mark.parametrize("suffix", [".obj", ".toml"])
def test_file_over_the_size_limit_is_refused_before_it_is_read(tmp_path, suffix):
    # Sparse: large on paper, nothing on disk. Reading it would take long
    # and the memory it claims.
    limit = MAX_DESCRIPTION_BYTES if suffix == ".toml" else MAX_MODEL_BYTES
    path = tmp_path / f"big{suffix}"
    with open(path, "wb") as f:
        f.truncate(limit * 64)
    with pytest.raises(InputError) as info:
        task_from_description(path, Overrides()) if suffix == ".toml" else load_model(path)
    assert str(info.value).startswith(f"{path}: is ") and "more than the limit of" in str(info.value)


def test_texture_that_is_a_pipe_is_a_warning(tmp_path):
    os.mkfifo(tmp_path / "skin.png")
    path = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["paint"], "newmtl paint\nmap_Kd skin.png\n", QUAD_UV)
    model = load_model(path)
    assert model.warnings == [f"{path}: texture 'skin.png' {NOT_A_FILE}; rendering without it"]
    assert model.materials[0].name == "paint" and model.materials[0].texture is None


def test_texture_naming_a_device_by_absolute_path_is_a_warning(tmp_path):
    path = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["paint"], "newmtl paint\nmap_Kd /dev/zero\n", QUAD_UV)
    model = load_model(path)
    assert model.warnings == [f"{path}: texture '/dev/zero' {NOT_A_FILE}; rendering without it"]


def test_material_library_that_is_a_pipe_is_a_warning(tmp_path):
    path = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["paint"], "")
    (tmp_path / "m.mtl").unlink()
    os.mkfifo(tmp_path / "m.mtl")
    model = load_model(path)
    assert model.warnings == [f"{path}: material library 'm.mtl' {NOT_A_FILE}; rendering without it"]
    assert len(model.faces) == 2


def test_gltf_buffer_that_is_a_pipe_is_an_input_error(tmp_path):
    # Without its buffer a glTF has no geometry to render.
    tree, _ = gltf_tree([(0, 0, 0), (1, 0, 0), (0, 0, 1)], [0, 1, 2], "tri.bin")
    path = write_gltf(tmp_path / "m.gltf", tree)
    os.mkfifo(tmp_path / "tri.bin")
    with pytest.raises(InputError) as info:
        load_model(path)
    assert str(info.value) == f"{path}: buffer 'tri.bin' (referenced by the model) {NOT_A_FILE}"


def test_description_that_is_a_pipe_is_refused(tmp_path):
    path = tmp_path / "thing.toml"
    os.mkfifo(path)
    with pytest.raises(InputError) as info:
        task_from_description(path, Overrides())
    assert str(info.value) == f"{path}: is not a regular file (a device, pipe or socket); expected a description"


def test_description_naming_a_pipe_as_its_model_is_refused(tmp_path):
    os.mkfifo(tmp_path / "a.obj")
    path = tmp_path / "thing.toml"
    path.write_text('[[model]]\nfile = "a.obj"\n')
    with pytest.raises(InputError) as info:
        task_from_description(path, Overrides())
    assert str(info.value) == f"{path}: model[0].file: {str(tmp_path / 'a.obj')!r} {NOT_A_FILE}"


# OBJ text put together from the pieces real files are made of, in any
# order and broken anywhere: a model or one line naming the file, never a crash.
_OBJ_PIECES = [
    "v 0 0 0",
    "v 1 0 0",
    "v 0 1 1",
    "v 1e308 -1e308 0",
    "v nan 0 0",
    "v 1 2",
    "v 0 0 0 1 0.5 0",
    "vt 0.5 0.5",
    "vt 1",
    "vn 0 1 0",
    "vn",
    "f 1 2 3",
    "f 1/1 2/1 3/1",
    "f 1//1 2//1 3//1",
    "f 1/1/1 2/1/1 3/1/1 4/1/1",
    "f -1 -2 -3",
    "f 3 2 1 -1 -2",
    "f 1 2",
    "f",
    "f 1/ /2 3//",
    "f 99999999999999999999999 1 2",
    "f +1 +2 +3",
    "f 1/-9 2/-9 3/-9",
    "usemtl a",
    "usemtl",
    "mtllib",
    "mtllib missing.mtl",
    "o thing",
    "g",
    "s off",
    "# comment",
    "\\",
    "",
    "\t v\t0\t0\t1",
    "f 1 1 1 1 1 1",
    "v 1.5e-320 0 0",
    "l 1 2",
    "p 1",
]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.sampled_from(_OBJ_PIECES), max_size=25), st.sampled_from(["\n", "\r\n"]))
def test_any_obj_text_loads_or_is_one_line_naming_the_file(tmp_path, pieces, newline):
    path = tmp_path / "m.obj"
    path.write_bytes(newline.join(pieces).encode())
    try:
        model = load_model(path)
    except InputError as e:
        assert str(e).startswith(f"{path}: ") and "\n" not in str(e)
        return
    assert len(model.faces) > 0
    assert model.faces.max() < len(model.vertices)
    assert np.isfinite(model.vertices).all() and np.isfinite(model.normals).all()


_PLY = (
    "ply\nformat {fmt} 1.0\ncomment TextureFile t.png\nelement vertex 4\nproperty float x\nproperty float y\n"
    "property float z\nproperty float s\nproperty float t\nelement face 2\n"
    "property list uchar int vertex_indices\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
    "end_header\n"
)


def _ply_bytes(fmt):
    import struct

    points = [(0, 0, 0, 0, 0), (1, 0, 0, 1, 0), (1, 0, 1, 1, 1), (0, 0, 1, 0, 1)]
    faces = [[0, 1, 2, 3, 1], [0, 2, 1]]  # a pentagon too: cut by ear clipping
    head = _PLY.format(fmt=fmt).encode()
    if fmt == "ascii":
        return (
            head
            + "".join(" ".join(map(str, p)) + "\n" for p in points).encode()
            + "".join(f"{len(f)} {' '.join(map(str, f))} 9 9 9\n" for f in faces).encode()
        )
    return (
        head
        + b"".join(struct.pack("<5f", *p) for p in points)
        + b"".join(struct.pack(f"<B{len(f)}i3B", len(f), *f, 9, 9, 9) for f in faces)
    )


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    st.sampled_from(["ascii", "binary_little_endian"]), st.integers(0, 400), st.integers(0, 255), st.integers(0, 400)
)
def test_any_damaged_ply_loads_or_is_one_line_naming_the_file(tmp_path, fmt, at, byte, cut):
    data = bytearray(_ply_bytes(fmt))
    if at < len(data):
        data[at] = byte
    path = tmp_path / "m.ply"
    path.write_bytes(bytes(data[: max(1, len(data) - cut)]))
    try:
        model = load_model(path)
    except InputError as e:
        assert str(e).startswith(f"{path}: ") and "\n" not in str(e)
        return
    assert len(model.faces) > 0 and model.faces.max() < len(model.vertices)


def test_ply_polygon_naming_a_missing_vertex_is_one_line(tmp_path):
    path = tmp_path / "m.ply"
    path.write_bytes(_ply_bytes("ascii").replace(b"5 0 1 2 3 1 ", b"5 0 1 2 99 1 "))
    with pytest.raises(InputError) as info:
        load_model(path)
    assert str(info.value) == f"{path}: a face refers to vertex index 99, but there are only 4 vertices"
