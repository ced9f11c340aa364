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
from model_files import gltf_tree, lines, write_gltf, write_obj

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
    assert lines(model.warnings) == [f"{path}: texture 'skin.png' {NOT_A_FILE}; rendering without it"]
    assert model.materials[0].name == "paint" and model.materials[0].texture is None


def test_texture_naming_a_device_by_absolute_path_is_a_warning(tmp_path):
    path = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["paint"], "newmtl paint\nmap_Kd /dev/zero\n", QUAD_UV)
    model = load_model(path)
    assert lines(model.warnings) == [f"{path}: texture '/dev/zero' {NOT_A_FILE}; rendering without it"]


def test_material_library_that_is_a_pipe_is_a_warning(tmp_path):
    path = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["paint"], "")
    (tmp_path / "m.mtl").unlink()
    os.mkfifo(tmp_path / "m.mtl")
    model = load_model(path)
    assert lines(model.warnings) == [f"{path}: material library 'm.mtl' {NOT_A_FILE}; rendering without it"]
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


def _ring(corners):
    t = np.linspace(0, 2 * np.pi, corners, endpoint=False)
    return np.stack([np.cos(t), np.zeros(corners), np.sin(t)], axis=1)


@pytest.mark.parametrize("corners", [4096, 4097])
@pytest.mark.parametrize("suffix", [".obj", ".ply"])
def test_a_polygon_past_the_corner_limit_is_one_line_and_one_at_it_is_cut(tmp_path, suffix, corners):
    # Cutting is quadratic in the corners: 32768 took 20 s, and Ctrl-C waited.
    ring = _ring(corners)
    path = tmp_path / f"disc{suffix}"
    if suffix == ".obj":
        write_obj(path, ring, [list(range(corners))])
    else:
        rows = [" ".join(map(repr, v)) for v in ring.tolist()] + [" ".join(map(str, [corners, *range(corners)]))]
        head = ["ply", "format ascii 1.0", f"element vertex {corners}"]
        head += [f"property float {a}" for a in "xyz"] + ["element face 1", "property list int int vertex_indices"]
        path.write_text("\n".join([*head, "end_header", *rows]) + "\n")
    if corners == 4096:
        assert len(load_model(path).faces) == corners - 2
        return
    with pytest.raises(InputError) as info:
        load_model(path)
    where = "line 4098: face has" if suffix == ".obj" else "a face has"
    assert str(info.value) == f"{path}: {where} 4097 corners; at most 4096 are cut into triangles"


def test_a_reference_longer_than_the_file_system_allows_is_a_warning(tmp_path):
    # ENAMETOOLONG was a traceback; the name is shown cut, with its length.
    name = "t" * 5000 + ".png"
    path = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["paint"], f"newmtl paint\nmap_Kd {name}\n", QUAD_UV)
    model = load_model(path)
    assert lines(model.warnings) == [
        f"{path}: texture '{'t' * 2048}...' (5004 characters) cannot be looked for (File name too long); "
        "rendering without it"
    ]


def test_one_file_named_by_many_spellings_is_read_and_decoded_once(tmp_path):
    # Ten materials naming one 4096 x 4096 texture decoded it ten times (4 GB).
    from PIL import Image

    from k4_renderer.formats.assets import AssetResolver

    (tmp_path / "tex").mkdir()
    Image.new("RGB", (64, 64), (10, 200, 30)).save(tmp_path / "tex" / "skin.png")
    spellings = [
        "tex/skin.png",
        "./tex/skin.png",
        "tex/./skin.png",
        "TEX/SKIN.PNG",
        "tex\\skin.png",
        "tex/../tex/skin.png",
    ]
    mtl = "".join(f"newmtl m{k}\nmap_Kd {s}\n" for k, s in enumerate(spellings))
    faces = [(0, 1, 2, 3)] * len(spellings)
    path = write_obj(tmp_path / "m.obj", QUAD, faces, [f"m{k}" for k in range(len(spellings))], mtl, QUAD_UV)
    model = load_model(path)
    textures = [m.texture for m in model.materials]
    assert len(textures) == len(spellings) and all(t is textures[0] for t in textures)
    resolver = AssetResolver(path, confine_references=False)
    for s in spellings:
        resolver.get(s)
    assert len(resolver.record.files) == 1 and resolver.record.total == (tmp_path / "tex" / "skin.png").stat().st_size


def test_the_importer_reads_one_file_named_by_many_spellings_once(tmp_path):
    # A glTF naming one buffer by many spellings counts it once against its
    # budget: past the budget it would be refused.
    import json

    import _k4_import

    blob = np.asarray(QUAD, np.float32).tobytes() + np.asarray([0, 1, 2, 0, 2, 3], np.uint16).tobytes()
    (tmp_path / "b.bin").write_bytes(blob)
    names = ["b.bin", "./b.bin", "././b.bin", "./././b.bin"]
    tree = gltf_tree(QUAD, [0, 1, 2, 0, 2, 3])[0]
    tree["buffers"] = [{"uri": n, "byteLength": len(blob)} for n in names]
    tree["bufferViews"] = [
        {"buffer": 0, "byteOffset": 0, "byteLength": 48},
        {"buffer": len(names) - 1, "byteOffset": 48, "byteLength": 12},
    ]
    path = tmp_path / "m.gltf"
    path.write_text(json.dumps(tree))
    # Room for the file once (and the model's own JSON), not twice.
    budget = len(blob) + path.stat().st_size
    record = _k4_import.read_scene(str(path), max_file_bytes=budget, max_total_bytes=budget)
    assert record["refused"] == [] and len(record["meshes"][0]["faces"]) == 2


def test_a_reader_message_holding_bytes_that_are_not_utf8_is_one_line(tmp_path):
    # The importer quotes the file's bytes; they were a UnicodeDecodeError.
    path = tmp_path / "m.stl"
    path.write_bytes(b"solid x\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 \xff\xfe\n")
    with pytest.raises(InputError) as info:
        load_model(path)
    # Shown as Latin-1, as names from such files are.
    assert str(info.value) == f"{path}: cannot read STL data: line 4: vertex coordinates '0 0 \xff\xfe' are not numbers"
