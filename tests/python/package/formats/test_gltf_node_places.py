"""Matching the importer's nodes to a glTF file's by their place in the
tree: nodes of one name told apart, and a tree too odd to follow falling
back to names without an error."""

from __future__ import annotations

import pytest

from k4_renderer.formats.gltf.nodes import placed_nodes

# The importer's tree for two roots: its own root above them.
PARENTS, NAMES = [-1, 0, 1, 0], ["ROOT", "rig", "Bone", "rig"]


def tree(nodes, roots=(0, 2)):
    return {"scene": 0, "scenes": [{"nodes": list(roots)}], "nodes": nodes}


def test_two_rigs_of_one_name_are_told_apart():
    nodes = [{"name": "rig", "children": [1]}, {"name": "Bone"}, {"name": "rig"}]
    assert placed_nodes(tree(nodes), PARENTS, NAMES) == [None, 0, 1, 2]


@pytest.mark.parametrize(
    "nodes, roots",
    [
        ([{"name": "rig", "children": [0]}, {"name": "Bone"}, {"name": "rig"}], (0, 2)),  # a cycle
        ([{"name": "rig", "children": ["1"]}, {"name": "Bone"}, {"name": "rig"}], (0, 2)),
        ([{"name": "rig", "children": 7}, {"name": "Bone"}, {"name": "rig"}], (0, 2)),
        ([{"name": "rig", "children": [9]}, {"name": "Bone"}, {"name": "rig"}], (0, 2)),
        ([{"name": "rig", "children": [1]}, {"name": "Bone"}, {"name": "rig"}], (True, 2)),
        ([{"name": "rig", "children": [1]}, {"name": "Bone"}, {"name": "rig"}], (0, 0)),
        ([{"name": "other", "children": [1]}, {"name": "Bone"}, {"name": "rig"}], (0, 2)),
    ],
)
def test_a_tree_that_does_not_follow_falls_back_to_unique_names(nodes, roots):
    found = placed_nodes(tree(nodes, roots), PARENTS, NAMES)
    assert len(found) == 4 and found[0] is None
    assert found[2] in (None, 1)  # "Bone" is one node's name: found by it, or not at all
    assert all(j is None or 0 <= j < len(nodes) for j in found)
    assert len({j for j in found if j is not None}) == len([j for j in found if j is not None])


def test_a_chain_deeper_than_the_stack_is_matched_all_the_same():
    depth = 5000
    nodes = [{"name": f"n{i}", "children": [i + 1]} for i in range(depth - 1)] + [{"name": f"n{depth - 1}"}]
    parents = list(range(-1, depth - 1))
    found = placed_nodes(tree(nodes, (0,)), parents, [f"n{i}" for i in range(depth)])
    assert found == list(range(depth))
