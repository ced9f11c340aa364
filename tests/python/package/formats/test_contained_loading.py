"""Model files read in a loader process of their own: a file that crashes
the importer, recurses without end or asks for all memory costs its object
one line, and the loader is there for the next file."""

import json
import os
import pickle
import re
import subprocess
import sys
from pathlib import Path

import pytest

from k4_renderer.core.errors import InputError, ObjectBug
from k4_renderer.core.limits import ReadLimits
from k4_renderer.formats.contained import Loader, load_contained
from k4_renderer.formats.load import load
from model_files import gltf_tree, lines, write_gltf, write_obj

HOSTILE = Path(__file__).parents[2] / "fixtures" / "hostile"
HOUSE = Path(__file__).parents[4] / "examples" / "sample" / "house.obj"

# Each file, and the one line it gives, after the file's path.
REFUSED = {
    "face_index_int64_min.obj": "line 4: face refers to vertex -9223372036854775808, but only 3 are defined before it",
    "instance_node_cycle.dae": "node 'a' instances itself (a cycle of instance_node)",
    "doubling_instances.dae": "its scenes hold more than 100000 nodes, counting each instance",
    # The same with a byte no XML parser takes in a tag: the importer's reads
    # past it (found by fuzzing: it expanded the nodes until its CPU limit).
    "doubling_instances_damaged.dae": "its scenes hold more than 100000 nodes, counting each instance",
    "instance_node_cycle_damaged.dae": "node 'a' instances itself (a cycle of instance_node)",
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_hostile_file_is_one_line_naming_it(name):
    path = HOSTILE / name
    with pytest.raises(InputError) as info:
        load_contained(path)
    assert str(info.value) == f"{path}: {REFUSED[name]}"


CRASHED = r"the importer (crashed \(SIG[A-Z]+\)|ended \(exit status \d+\)) reading this file"


@pytest.mark.crashers
@pytest.mark.parametrize("path", sorted((HOSTILE / "crashers").iterdir()), ids=lambda p: p.name)
def test_a_file_that_crashes_the_importer_is_one_line_and_the_next_file_loads(path):
    # Found by tools/fuzz_readers.py: the importer segfaults or fails an
    # assertion on them; a newer importer may refuse them in words instead.
    with pytest.raises(InputError) as info:
        load_contained(path)
    assert re.fullmatch(rf"{re.escape(str(path))}: ({CRASHED}|cannot read DAE data: [^\n]+)", str(info.value))
    assert load_contained(HOUSE).model.vertices.size


def test_a_reference_holding_a_nul_is_a_file_that_cannot_be_found():
    # Found by fuzzing: waiting for the missing texture to appear asked the
    # file system about a name no file can have, and raised.
    path = HOSTILE / "texture_name_with_nul.obj"
    loaded = load_contained(path)
    assert lines(loaded.model.warnings) == [f"{path}: cannot find 'wo\\x00od.png'; rendering without it"]


def test_skin_without_inverse_bind_matrices_has_identity_ones():
    # The format's default; the importer dereferenced the missing accessor.
    loaded = load_contained(HOSTILE / "skin_without_inverse_bind_matrices.gltf")
    assert loaded.model.vertices.tolist() == [[0, 0, 0], [1, 0, 0], [0, 1, 0]]


@pytest.mark.parametrize(
    ("skins", "reason"),
    [
        ([{}], "skins[0].joints is not a list of nodes"),
        ([{"joints": [7]}], "skins[0].joints[0] refers to node 7, but there is only 1"),
        (
            [{"joints": [0], "inverseBindMatrices": 5}],
            "skins[0].inverseBindMatrices refers to accessor 5, but there are only 2",
        ),
    ],
)
def test_a_skin_the_importer_cannot_use_is_one_line(tmp_path, skins, reason):
    # Found by fuzzing: a skin without joints was a KeyError in the mending.
    tree, blob = gltf_tree([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [0, 1, 2], "m.bin")
    tree["skins"] = skins
    path = write_gltf(tmp_path / "m.gltf", tree, blob)
    with pytest.raises(InputError) as info:
        load_contained(path)
    assert str(info.value) == f"{path}: not a valid glTF file ({reason})"


def nested_collada(depth):
    triangle = (HOSTILE / "instance_node_cycle.dae").read_text().split("<library_nodes>")[0]
    nodes = "".join(f'<node id="n{i}">' for i in range(depth)) + '<instance_geometry url="#g"/>' + "</node>" * depth
    return (
        f'{triangle}<library_visual_scenes><visual_scene id="s">{nodes}</visual_scene></library_visual_scenes>'
        '<scene><instance_visual_scene url="#s"/></scene></COLLADA>\n'
    )


def gltf_chain(length):
    nodes = [{"children": [i + 1]} for i in range(length - 1)] + [{"mesh": 0}]
    return {
        "asset": {"version": "2.0"},
        "scenes": [{"nodes": [0]}],
        "nodes": nodes,
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
        "accessors": [{"count": 3, "type": "VEC3", "componentType": 5126, "min": [0, 0, 0], "max": [1, 1, 0]}],
    }


@pytest.mark.parametrize(
    ("name", "text", "reason"),
    [
        ("deep.dae", nested_collada(10_000), "its nodes are nested more than 1000 deep"),
        ("deep.gltf", gltf_chain(100_000), "not a valid glTF file (its nodes are nested more than 1000 deep)"),
        (
            "shared.gltf",
            {
                **gltf_chain(3),
                "nodes": [{"children": [2]}, {"children": [2]}, {"mesh": 0}],
                "scenes": [{"nodes": [0, 1]}],
            },
            "not a valid glTF file (nodes[2] is a child of both nodes[0] and nodes[1])",
        ),
        (
            "loop.gltf",
            {**gltf_chain(3), "nodes": [{"mesh": 0}, {"children": [2]}, {"children": [1]}]},
            "not a valid glTF file (nodes[1] is in or below a cycle of children)",
        ),
    ],
)
def test_nodes_the_importer_would_recurse_through_without_end_are_refused_first(tmp_path, name, text, reason):
    # The importer overflowed its stack on the deep ones and looped on the cycle.
    path = tmp_path / name
    path.write_text(text if isinstance(text, str) else json.dumps(text))
    with pytest.raises(InputError) as info:
        load_contained(path)
    assert str(info.value) == f"{path}: {reason}"


def _text(value: str) -> bytes:
    data = value.encode()
    return pickle.SHORT_BINUNICODE + bytes([len(data)]) + data


def _named(module: str, name: str) -> bytes:
    return _text(module) + _text(name) + pickle.STACK_GLOBAL


# ("ok", copyreg._reconstructor(Popen, Popen, ["touch", "ran"])), Popen reached
# through a package module's attribute: the reconstructor calls Popen.__init__.
_POPEN = _named("k4_renderer.formats.contained", "subprocess.Popen")
_STARTS_A_PROCESS = (
    pickle.PROTO + b"\x04" + _text("ok") + _named("copyreg", "_reconstructor") + _POPEN + _POPEN
    + pickle.EMPTY_LIST + pickle.MARK + _text("touch") + _text("ran") + pickle.APPENDS
    + pickle.TUPLE3 + pickle.REDUCE + pickle.TUPLE2 + pickle.STOP
)  # fmt: skip


def test_a_reply_cannot_reach_a_class_through_a_package_module_or_call_its_constructor(tmp_path, monkeypatch):
    from k4_renderer.formats.contained import _reply

    monkeypatch.chdir(tmp_path)
    with pytest.raises(ObjectBug, match="cannot be read") as info:
        _reply(HOUSE, [bytearray(_STARTS_A_PROCESS)])
    assert "subprocess.Popen" in info.value.details
    # A class the module defines passes the class check; building it through
    # its constructor is refused.
    direct = _STARTS_A_PROCESS.replace(_POPEN, _named("k4_renderer.formats.contained", "Loader"))
    with pytest.raises(ObjectBug, match="cannot be read") as info:
        _reply(HOUSE, [bytearray(direct)])
    assert "through a constructor" in info.value.details
    assert not (tmp_path / "ran").exists()
    pickle.loads(_STARTS_A_PROCESS)[1].wait()  # the plain unpickler would have run it
    assert (tmp_path / "ran").exists()


@pytest.mark.crashers  # a sanitizer's own handler would answer the signal
def test_a_loader_that_dies_is_one_line_naming_the_signal_and_the_next_file_loads():
    # The loader process is real; the signal is sent to it, as the files
    # that crashed it are now refused before the importer sees them.
    loader = Loader()
    try:
        loader.load(HOUSE)
        assert loader._process is not None
        os.kill(loader._process.pid, 11)
        # As if it died with the request on its way: a death seen before
        # the request is sent only starts a new loader.
        loader._process.poll = lambda: None
        with pytest.raises(InputError) as info:
            loader.load(HOUSE)
        assert str(info.value) == f"{HOUSE}: the importer crashed (SIGSEGV) reading this file"
        assert loader.load(HOUSE).model.vertices.size
    finally:
        loader.stop()


@pytest.mark.bounds
def test_a_file_that_needs_more_memory_than_the_loader_has_is_one_line(tmp_path):
    # A 16384 x 4096 texture decodes to 800 MB of texels, past a 600 MiB loader.
    from PIL import Image

    Image.new("RGB", (16384, 4096), (200, 10, 10)).save(tmp_path / "big.png")
    path = write_obj(
        tmp_path / "m.obj",
        [(0, 0, 0), (1, 0, 0), (0, 1, 0)],
        [(0, 1, 2)],
        ["big"],
        "newmtl big\nmap_Kd big.png\n",
        [(0, 0), (1, 0), (0, 1)],
    )
    loader = Loader(memory=600 * 1024 * 1024)
    try:
        with pytest.raises(InputError) as info:
            loader.load(path, ReadLimits(16384))
        assert str(info.value) == f"{path}: needs more than 600 MiB of memory to read"
        assert loader.load(HOUSE).model.vertices.size  # and it goes on
    finally:
        loader.stop()


MODELS = [
    HOUSE,
    *sorted(p for p in (HOSTILE.parent / "blender").iterdir() if p.suffix in {".obj", ".fbx", ".glb", ".dae"}),
]


@pytest.mark.parametrize("path", MODELS, ids=lambda p: p.name)
def test_a_model_loads_the_same_in_the_loader_as_here(path):
    here, there = load(path), load_contained(path)
    assert there.model.vertices.tobytes() == here.model.vertices.tobytes()
    assert there.model.faces.tobytes() == here.model.faces.tobytes()
    assert lines(there.warnings) == lines(here.warnings)
    assert [m.name for m in there.model.materials] == [m.name for m in here.model.materials]
    assert (there.poser is None) == (here.poser is None)
    if here.poser is not None:
        clip = here.poser.animated_clips[0]
        assert there.poser.pose(clip, 0.5).vertices.tobytes() == here.poser.pose(clip, 0.5).vertices.tobytes()


def test_a_relative_path_is_read_from_the_callers_folder_as_it_is_now(tmp_path, monkeypatch):
    # The loader process lives on while its caller changes folder: the same
    # name in two folders is two files.
    for height, folder in ((1, "one"), (3, "two")):
        (tmp_path / folder).mkdir()
        write_obj(tmp_path / folder / "box.obj", [(0, 0, 0), (1, 0, 0), (0, height, 0)], [(0, 1, 2)])
    heights = []
    for folder in ("one", "two"):
        monkeypatch.chdir(tmp_path / folder)
        loaded = load_contained(Path("box.obj"))
        heights.append(float(loaded.model.vertices[:, 1].max()))
        assert loaded.inputs[0] == str(tmp_path / folder / "box.obj")
    assert heights == [1.0, 3.0]


class _Runs:
    def __reduce__(self):
        return (os.system, ("touch ran",))


class _Constructs:
    # One of the package's own classes, called: its constructor reads and
    # parses a file, here in the run's own process.
    def __reduce__(self):
        from k4_renderer.formats.importer import ImportedModel

        return (ImportedModel, (HOUSE, ReadLimits()))


def test_a_reply_naming_anything_but_the_package_records_is_refused(tmp_path, monkeypatch):
    # A loader whose process a file took over must not run code here.
    from k4_renderer.formats.contained import _reply

    monkeypatch.chdir(tmp_path)
    data = pickle.dumps(("ok", _Runs()))
    with pytest.raises(ObjectBug, match="cannot be read"):
        _reply(HOUSE, [bytearray(data)])
    assert not (tmp_path / "ran").exists()
    assert pickle.loads(data) == ("ok", 0) and (tmp_path / "ran").exists()  # the pickle would have run it
    with pytest.raises(ObjectBug, match="cannot be read"):
        _reply(HOUSE, [bytearray(pickle.dumps(("ok", _Constructs())))])


@pytest.mark.crashers
def test_cli_renders_the_others_when_one_file_crashes_the_importer(tmp_path):
    # A folder with files that killed the whole run before: exit 2, one
    # line for each, the other object rendered; with one job and with two.
    (tmp_path / "in").mkdir()
    for name in ("crashers/float_array_without_count.dae", "face_index_int64_min.obj"):
        (tmp_path / "in" / Path(name).name).write_bytes((HOSTILE / name).read_bytes())
    write_obj(tmp_path / "in" / "ok.obj", [(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 1, 2)])
    for jobs in ("1", "2"):
        out = tmp_path / f"out{jobs}"
        r = subprocess.run(
            [sys.executable, "-m", "k4_renderer.cli", "in", "--out", out, "--jobs", jobs],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert r.returncode == 2, r.stderr
        errors = [line for line in r.stderr.splitlines() if "error:" in line]
        assert len(errors) == 2 and "Traceback" not in r.stderr and "ai_assert" not in r.stderr, r.stderr
        assert re.search(rf"float_array_without_count.dae: {CRASHED}", r.stderr), r.stderr
        assert (out / "ok.png").exists() and (out / "ok.json").exists()


def test_a_forked_child_starts_its_own_loader_and_leaves_its_parents_alone():
    # A multiprocessing worker forked after the parent loaded a model must
    # not write into the parent's loader.
    loader = Loader()
    try:
        first = loader.load(HOUSE)
        parent_loader = loader._process.pid
        pid = os.fork()
        if pid == 0:
            try:
                ok = loader.load(HOUSE).model.vertices.tobytes() == first.model.vertices.tobytes()
                os._exit(0 if ok and loader._process.pid != parent_loader else 1)
            except BaseException:
                os._exit(2)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert loader._process.pid == parent_loader and loader.load(HOUSE).model.vertices.size
    finally:
        loader.stop()


def test_a_reply_claiming_more_bytes_than_the_loader_has_is_not_allocated():
    # A loader a file took over could claim an exabyte: refused on the
    # lengths alone, before anything is allocated.
    import io as _io

    from k4_renderer.core.errors import MessageTooLarge
    from k4_renderer.formats.loader_protocol import HEADER, read_message, write_message

    claim = HEADER.pack(1) + HEADER.pack(1 << 60)
    with pytest.raises(MessageTooLarge):
        read_message(_io.BytesIO(claim), max_bytes=1 << 30)
    stream = _io.BytesIO()
    write_message(stream, ("ok", list(range(10))))
    stream.seek(0)
    parts = read_message(stream, max_bytes=1 << 30)
    assert parts is not None and pickle.loads(parts[0]) == ("ok", list(range(10)))
