"""The checks of a glTF tree's structure, called directly: which buffer
files a model names, and which of two problems is the one reported."""

import pytest

from k4_renderer.formats.gltf.checks import GltfInvalid, buffer_uris, gltf_check
from model_files import gltf_tree

TRIANGLE = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 0.0, 1.0)]
DATA = "data:application/octet-stream;base64,AAAA"


def _tree(buffers):
    tree, _ = gltf_tree(TRIANGLE, [0, 1, 2])
    tree["buffers"] = [{**b, "byteLength": 64} for b in buffers]
    return tree


@pytest.mark.parametrize(
    "buffers, glb, uris",
    [
        ([{"uri": "tri.bin"}], False, ["tri.bin"]),
        # The binary chunk and data URIs are no files to fetch.
        ([{}, {"uri": DATA}, {"uri": "a.bin"}], True, ["a.bin"]),
        ([{"uri": DATA}], False, []),
        # In the file's order, and as often as named: buffers[i] is the i-th.
        ([{"uri": "b.bin"}, {"uri": "a.bin"}, {"uri": "b.bin"}], False, ["b.bin", "a.bin", "b.bin"]),
    ],
)
def test_buffer_uris_are_the_files_the_buffers_name(buffers, glb, uris):
    tree = _tree(buffers)
    gltf_check(tree, glb, 64 if glb else None)
    assert buffer_uris(tree) == uris


def test_a_tree_without_buffers_names_no_files():
    tree = {"asset": {"version": "2.0"}}
    gltf_check(tree, False, None)
    assert buffer_uris(tree) == []


def _skin_and_node_skin(t):
    t["skins"] = [{"joints": [7]}]
    t["nodes"][0]["skin"] = 3


def _later_node_and_node_skin(t):
    t["nodes"] = [{"mesh": 0, "skin": 3}, {"matrix": [1]}]


def _scene_and_cycle(t):
    t["nodes"] = [{"mesh": 0, "children": [0]}]
    t["scenes"][0]["nodes"] = [4]


def _view_and_accessor(t):
    t["bufferViews"][1]["byteLength"] = 999
    t["accessors"][0]["type"] = "VEC9"


def _material_and_primitive(t):
    t["materials"] = [{"alphaMode": "SOMETIMES"}]
    del t["meshes"][0]["primitives"][0]["attributes"]


def _image_and_node(t):
    t["images"] = [{"bufferView": 9}]
    t["nodes"][0]["scale"] = [1, 1]


@pytest.mark.parametrize(
    "spoil, words",
    [
        # The skins are checked before the nodes' references to them...
        (_skin_and_node_skin, "skins[0].joints[0] refers to node 7, but there is only 1"),
        # ...and those after everything else about every node.
        (_later_node_and_node_skin, "nodes[1].matrix is not 16 numbers"),
        (_scene_and_cycle, "scenes[0].nodes[0] refers to node 4, but there is only 1"),
        (_view_and_accessor, "bufferViews[1] runs past the end of buffers[0] (bytes 36 to 1035 of 44)"),
        (_material_and_primitive, "meshes[0].primitives[0] has no 'attributes' object"),
        (_image_and_node, "images[0].bufferView refers to buffer view 9, but there are only 2"),
    ],
)
def test_of_two_problems_the_one_checked_first_is_reported(spoil, words):
    tree, blob = gltf_tree(TRIANGLE, [0, 1, 2])
    spoil(tree)
    with pytest.raises(GltfInvalid) as info:
        gltf_check(tree, True, len(blob))
    assert str(info.value) == words
