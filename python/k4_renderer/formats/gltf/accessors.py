"""glTF accessors read from the file's buffers, for what the importer does
not say in a user's words: vertices that are no numbers, corners naming
missing vertices, and the keys of step and spline samplers."""

from __future__ import annotations

from typing import Any

import numpy as np

# Component types by glTF code: the ones positions, indices and keys use.
_TYPES: dict[int, np.dtype[Any]] = {
    5121: np.dtype("<u1"),
    5123: np.dtype("<u2"),
    5125: np.dtype("<u4"),
    5126: np.dtype("<f4"),
}
_WIDTHS = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4}


def read_accessor(tree: dict[str, Any], buffers: list[bytes | None], index: int) -> np.ndarray | None:
    """An accessor's values as (count, components), floats as float64 and
    integers as int64; None for sparse ones, other types and anything that
    does not fit its buffer."""
    try:
        accessor = tree["accessors"][index]
        dtype = _TYPES.get(accessor.get("componentType"))
        width = _WIDTHS.get(accessor.get("type"))
        if dtype is None or width is None or accessor.get("sparse") is not None or "bufferView" not in accessor:
            return None
        count = int(accessor["count"])
        view = tree["bufferViews"][int(accessor["bufferView"])]
        data = buffers[int(view["buffer"])]
        if data is None:
            return None
        start = int(view.get("byteOffset", 0)) + int(accessor.get("byteOffset", 0))
        element = dtype.itemsize * width
        stride = int(view.get("byteStride", element)) or element
        end = start + stride * (count - 1) + element if count else start
        if start < 0 or end > len(data) or stride < element:
            return None
        rows = np.lib.stride_tricks.as_strided(
            np.frombuffer(data, np.uint8, end - start, start), (count, element), (stride, 1)
        )
        values: np.ndarray = np.ascontiguousarray(rows).view(dtype).reshape(count, width)
        with np.errstate(invalid="ignore", over="ignore"):  # damaged values are the callers' to refuse
            return values.astype(np.float64 if values.dtype.kind == "f" else np.int64)
    except (KeyError, IndexError, TypeError, ValueError, AttributeError):
        return None


def geometry_problem(tree: dict[str, Any], buffers: list[bytes | None], largest: float) -> tuple[str, bool] | None:
    """The first vertex that is not a finite number or lies beyond
    +-`largest`, or face corner naming no vertex, in words, and whether it
    is a face's; None when all is well or cannot be read."""
    primitives = [
        (m.get("name") or f"meshes[{i}]", p)
        for i, m in enumerate(tree.get("meshes", []))
        for p in m.get("primitives", [])
    ]
    for name, primitive in primitives:
        where = f"mesh {name!r}: " if len(primitives) > 1 else ""
        position = primitive.get("attributes", {}).get("POSITION")
        points = None if position is None else read_accessor(tree, buffers, int(position))
        if points is None:
            continue
        finite = np.isfinite(points).all(axis=1)
        if not finite.all():
            return f"{where}vertex {int(np.argmin(finite)) + 1} has a coordinate that is not a finite number", False
        large = (np.abs(points) > largest).any(axis=1)
        if large.any():
            return f"{where}vertex {int(np.argmax(large)) + 1} has a coordinate too large to use", False
        if "indices" in primitive:
            corners = read_accessor(tree, buffers, int(primitive["indices"]))
            if corners is not None and len(corners) and corners.max() >= len(points):
                return (
                    f"{where}a face refers to vertex index {int(corners.max())}, but there are only "
                    f"{len(points)} vertices"
                ), True
    return None
