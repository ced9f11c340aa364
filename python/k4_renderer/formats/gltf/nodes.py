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
