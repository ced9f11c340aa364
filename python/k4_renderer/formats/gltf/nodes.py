"""A glTF file's nodes as a still places them: each node's matrix from the
file's own numbers in double precision (the importer keeps single), and the
order its meshes are drawn in."""

from __future__ import annotations

from collections import Counter
from typing import Any

import numpy as np
import numpy.typing as npt

from k4_renderer.core.fixed_order import dot, matmul

Matrix = npt.NDArray[np.float64]


def _rotation(xyzw: Any) -> Matrix:
    # Normalised first, so a rotation written with a few digits still turns
    # without scaling; the formula and its order are fixed (sprites depend
    # on the last bits).
    q = np.array([xyzw[3], xyzw[0], xyzw[1], xyzw[2]], dtype=np.float64)
    n = float(dot(q, q))
    if n < np.finfo(float).eps * 4.0:
        return np.identity(4)
    q *= np.sqrt(2.0 / n)
    q = q[None, :] * q[:, None]
    return np.array(
        [
            [1.0 - q[2, 2] - q[3, 3], q[1, 2] - q[3, 0], q[1, 3] + q[2, 0], 0.0],
            [q[1, 2] + q[3, 0], 1.0 - q[1, 1] - q[3, 3], q[2, 3] - q[1, 0], 0.0],
            [q[1, 3] - q[2, 0], q[2, 3] + q[1, 0], 1.0 - q[1, 1] - q[2, 2], 0.0],
            [0.0, 0.0, 0.0, 1.0],
        ]
    )


def local_matrix(node: dict[str, Any]) -> Matrix:
    """The node's matrix: its `matrix`, then times translation, rotation and scale."""
    m = np.array(node["matrix"], dtype=np.float64).reshape((4, 4)).T if "matrix" in node else np.identity(4)
    if "translation" in node:
        t = np.identity(4)
        t[:3, 3] = np.asarray(node["translation"], np.float64)[:3]
        m = matmul(m, t)
    if "rotation" in node:
        m = matmul(m, _rotation(node["rotation"]))
    if "scale" in node:
        m = matmul(m, np.diag(np.concatenate((np.asarray(node["scale"], np.float64)[:3], [1.0]))))
    return m


def draw_order(tree: dict[str, Any]) -> list[int]:
    """The nodes with meshes, in the order their meshes are drawn: depth
    first from the scene's roots, the last child first."""
    nodes = tree.get("nodes", [])
    scenes = tree.get("scenes", [])
    roots = scenes[int(tree.get("scene", 0))].get("nodes", []) if scenes else []
    queue: list[tuple[int | None, int]] = [(None, int(r)) for r in roots]
    seen: set[tuple[int | None, int]] = set()
    order: list[int] = []
    while queue:
        edge = queue.pop()
        if edge in seen:
            continue
        seen.add(edge)
        node = nodes[edge[1]]
        queue.extend((edge[1], int(c)) for c in node.get("children", []))
        if "mesh" in node:
            order.append(edge[1])
    return order


def importer_names(tree: dict[str, Any]) -> dict[str, int]:
    """File node index by the name the importer gives the node (its own, or
    nodes[i]), for names that one node alone has."""
    names = [n.get("name") or f"nodes[{i}]" for i, n in enumerate(tree.get("nodes", []))]
    counts = Counter(names)
    return {name: i for i, name in enumerate(names) if counts[name] == 1}


def _index(value: Any, count: int) -> int | None:
    return value if isinstance(value, int) and not isinstance(value, bool) and 0 <= value < count else None


def placed_nodes(tree: dict[str, Any], parents: list[int], names: list[str]) -> list[int | None]:
    """Each importer node's index among the file's nodes by its place in the
    tree, which the importer keeps (children in the file's order, one root
    above a scene of several), so that nodes of one name (two copies of a
    rig) are told apart; by its name where the trees differ, if one node
    alone has it."""
    file_nodes = tree.get("nodes", [])
    file_names = [n.get("name") or f"nodes[{i}]" for i, n in enumerate(file_nodes)]
    result: list[int | None] = [None] * len(parents)
    children: list[list[int]] = [[] for _ in parents]
    for k, parent in enumerate(parents):
        if 0 <= parent < len(parents):
            children[parent].append(k)
    taken: set[int] = set()

    def match(ours: list[int], theirs: list[Any]) -> None:
        found = [_index(j, len(file_nodes)) for j in theirs]
        if len(ours) != len(found) or len(set(found)) != len(found) or any(j is None or j in taken for j in found):
            return
        for k, j in zip(ours, found):
            if j is not None and file_names[j] == names[k]:
                taken.add(j)
                result[k] = j
                match(children[k], file_nodes[j].get("children", []))

    scenes = tree.get("scenes", [])
    scene = _index(tree.get("scene", 0), len(scenes))
    roots = scenes[scene].get("nodes", []) if scene is not None else []
    tops = [k for k, parent in enumerate(parents) if parent < 0]
    try:
        match(tops, roots)
        if len(tops) == 1 and result[tops[0]] is None:
            match(children[tops[0]], roots)
    except (AttributeError, TypeError, RecursionError):
        result, taken = [None] * len(parents), set()  # a tree too odd to follow: names alone
    by_name = importer_names(tree)
    for k, name in enumerate(names):
        if result[k] is None and by_name.get(name) not in taken:
            result[k] = by_name.get(name)
    return result
