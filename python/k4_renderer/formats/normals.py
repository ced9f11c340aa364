"""Normals: smoothed ones for models that carry none (computed natively),
and the file's own under a node's matrix."""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

import _k4_import
from k4_renderer.core.arrays import FloatArray, IndexArray
from k4_renderer.core.fixed_order import det3, norm, transform

# Corners whose face turns further than this from the averaged normal keep
# the face normal, so hard edges stay hard.
CREASE_DEGREES = 45.0
CREASE_COS = math.cos(math.radians(CREASE_DEGREES))


def normalized(v: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Unit vectors along the last axis; zero where a vector is zero."""
    with np.errstate(over="ignore", invalid="ignore"):
        length = norm(v, axis=-1, keepdims=True)
        result: npt.NDArray[np.float64] = np.divide(v, length, out=np.zeros_like(v), where=length > 0)
    return result


def cofactor(linear: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The matrix normals go through, for one (3, 3) matrix or a stack of
    them: the inverse transpose times the determinant, which a flattening
    matrix has too."""
    m = linear
    result: npt.NDArray[np.float64] = np.stack(
        [
            np.cross(m[..., :, 1], m[..., :, 2]),
            np.cross(m[..., :, 2], m[..., :, 0]),
            np.cross(m[..., :, 0], m[..., :, 1]),
        ],
        axis=-1,
    )
    return result


def placed_normals(normals: npt.NDArray[np.float64], linear: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Normals under a node's matrix: through its cofactor matrix, turned
    back for a mirroring one, and made unit length again."""
    turn = cofactor(linear)
    if det3(linear) < 0:
        turn = -turn
    with np.errstate(over="ignore", invalid="ignore"):
        return normalized(transform(turn, normals))


def corner_normals(vertices: FloatArray, faces: IndexArray) -> tuple[FloatArray, FloatArray, IndexArray]:
    """Split every face corner into its own vertex with a smoothed normal.

    Corners at one position share the average of their faces' normals,
    weighted by the corner angles (so that how a face was cut into triangles
    does not matter), unless their face bends away more than CREASE_DEGREES.
    Returns (vertices, normals, faces) for the split mesh; corner k of face
    f becomes vertex 3 f + k. Computed natively, with an arc cosine of fixed
    operations, so that every machine gets the same normals.
    """
    return _k4_import.corner_normals(vertices, faces, crease_cos=CREASE_COS)


def flat_faces(
    vertices: FloatArray, normals: FloatArray, uvs: FloatArray, faces: IndexArray, selected: npt.NDArray[np.bool_]
) -> tuple[FloatArray, FloatArray, FloatArray, IndexArray]:
    """The mesh with each selected face on corners of its own that carry the
    face's normal, so nothing is smoothed across its edges. Other faces keep
    their vertices; degenerate faces keep their normals."""
    chosen = np.flatnonzero(selected)
    if len(chosen) == 0:
        return vertices, normals, uvs, faces
    corners = faces[chosen].reshape(-1)
    points = vertices[faces[chosen]].astype(np.float64)  # (S, 3, 3)
    face_n = normalized(np.cross(points[:, 1] - points[:, 0], points[:, 2] - points[:, 0]))
    corner_n = np.repeat(face_n, 3, axis=0)
    degenerate = ~np.any(corner_n != 0.0, axis=1)
    corner_n[degenerate] = normals[corners][degenerate]
    start = len(vertices)
    new_faces = faces.copy()
    new_faces[chosen] = np.arange(start, start + len(corners), dtype=np.uint32).reshape(-1, 3)
    return (
        np.concatenate([vertices, vertices[corners]]),
        np.concatenate([normals, corner_n.astype(np.float32)]),
        np.concatenate([uvs, uvs[corners]]),
        new_faces,
    )
