"""STL models, binary or ASCII: triangles with smoothed normals, numbers
read exactly (ASCII by the importer's text reader)."""

from __future__ import annotations

from pathlib import Path

import numpy as np

import _k4_import
from k4_renderer.core.errors import InputError
from k4_renderer.formats.materials import SurfaceMaterial
from k4_renderer.formats.model_data import ModelData, check_vertices, concatenate_parts
from k4_renderer.formats.normals import corner_normals

_HEADER = 84  # 80 bytes of anything, then the triangle count
_RECORD = np.dtype([("normal", "<f4", (3,)), ("corners", "<f4", (3, 3)), ("attributes", "<u2")])


def is_binary(data: bytes) -> bool:
    """A binary file's length matches the triangle count in its header;
    anything else is text (whose header words may be in any code page)."""
    return len(data) >= _HEADER and len(data) - _HEADER == int.from_bytes(data[80:84], "little") * _RECORD.itemsize


def load_stl(path: Path, data: bytes) -> ModelData:
    if is_binary(data):
        corners = np.frombuffer(data, _RECORD, offset=_HEADER)["corners"].reshape(-1, 3).astype(np.float64)
        solids = [corners] if len(corners) else []
    else:
        try:
            solids = _k4_import.read_stl_text(data)
        except _k4_import.ReadError as e:
            raise InputError(path, f"cannot read STL data: {e}") from None
    if not solids:
        raise InputError(path, "has no faces (only points, lines or nothing)")
    parts = []
    for k, corners in enumerate(solids):
        check_vertices(path, corners, f"solid {k + 1}: " if len(solids) > 1 else "", "")
        faces = np.arange(len(corners), dtype=np.uint32).reshape(-1, 3)
        vertices, normals, split = corner_normals(corners.astype(np.float32), faces)
        parts.append(
            ModelData(
                vertices,
                normals,
                np.zeros((len(vertices), 2), np.float32),
                split,
                np.zeros(len(split), np.uint32),
                [SurfaceMaterial("")],
            )
        )
    return concatenate_parts(parts, path)
