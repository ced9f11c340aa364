"""A model as the renderer takes it: triangles in model units, with their
materials."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import numpy.typing as npt

from k4_renderer.core.arrays import FloatArray, IndexArray
from k4_renderer.core.errors import InputError
from k4_renderer.core.notes import Note
from k4_renderer.formats.materials import SurfaceMaterial

# Coordinates beyond this do not fit the renderer's 32-bit floats.
LARGEST_COORDINATE = float(np.finfo(np.float32).max)


def check_vertices(path: Path, vertices: npt.NDArray[np.float64], where: str, placed: str) -> None:
    """InputError naming the first vertex (1-based) with a coordinate that
    is not finite or does not fit; `where` names the mesh, `placed` says
    whether the node's matrix put it there."""
    finite = np.isfinite(vertices).all(axis=1)
    if not finite.all():
        k = int(np.argmin(finite))
        raise InputError(path, f"{where}vertex {k + 1} has a coordinate that is not a finite number{placed}")
    large = (np.abs(vertices) > LARGEST_COORDINATE).any(axis=1)
    if large.any():
        k = int(np.argmax(large))
        raise InputError(path, f"{where}vertex {k + 1} has a coordinate too large to use{placed}")


@dataclass
class ModelData:
    """One model file as triangles in model units, with its materials."""

    vertices: FloatArray  # (N, 3)
    normals: FloatArray  # (N, 3)
    uvs: FloatArray  # (N, 2), v = 0 at the top of the texture
    faces: IndexArray  # (F, 3)
    face_materials: IndexArray  # (F,) index into materials
    materials: list[SurfaceMaterial]
    warnings: list[Note] = field(default_factory=list)
    animated: bool = False  # the file has animation clips


def concatenate_parts(parts: list[ModelData], path: Path) -> ModelData:
    if len(parts) == 1:
        return parts[0]
    offsets = np.cumsum([0] + [len(p.vertices) for p in parts[:-1]])
    # Parts that share a material object (the baked vertex colours) share its entry.
    materials: list[SurfaceMaterial] = []
    index: dict[int, int] = {}
    face_materials = []
    for p in parts:
        for m in p.materials:
            if id(m) not in index:
                index[id(m)] = len(materials)
                materials.append(m)
        remap = np.array([index[id(m)] for m in p.materials], np.uint32)
        face_materials.append(remap[p.face_materials] if len(remap) else p.face_materials)
    return ModelData(
        np.concatenate([p.vertices for p in parts]),
        np.concatenate([p.normals for p in parts]),
        np.concatenate([p.uvs for p in parts]),
        np.concatenate([p.faces + np.uint32(o) for p, o in zip(parts, offsets)]).astype(np.uint32),
        np.concatenate(face_materials).astype(np.uint32),
        materials,
    )
