"""PLY models, ASCII or binary: vertices, faces, normals, texture
coordinates, colours and the texture a `TextureFile` comment names, read
with numpy."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

import _k4_import
from k4_renderer.core.errors import InputError, PlyError
from k4_renderer.formats.assets import AssetResolver
from k4_renderer.formats.materials import SurfaceMaterial, unit_to_rgb8
from k4_renderer.formats.model_data import ModelData, check_vertices
from k4_renderer.formats.normals import corner_normals
from k4_renderer.formats.painted import Part, flat_colours
from k4_renderer.formats.textures import Textures

_TYPES = {
    "char": "i1",
    "int8": "i1",
    "uchar": "u1",
    "uint8": "u1",
    "short": "i2",
    "int16": "i2",
    "ushort": "u2",
    "uint16": "u2",
    "int": "i4",
    "int32": "i4",
    "uint": "u4",
    "uint32": "u4",
    "float": "f4",
    "float32": "f4",
    "double": "f8",
    "float64": "f8",
}

# Texture coordinates go by several names; the first pair a file has is taken.
UV_NAMES = (("texture_u", "texture_v"), ("u", "v"), ("s", "t"))
COLOUR_NAMES = ("red", "green", "blue")

# The material a texture named by the file makes.
TEXTURE_MATERIAL = "material_0"
TEXTURE_EXPONENT = 1.0


@dataclass
class Property:
    name: str
    type: np.dtype[Any]
    count_type: np.dtype[Any] | None = None  # set for a list


@dataclass
class Element:
    name: str
    count: int
    properties: list[Property] = field(default_factory=list)
    # Scalars as arrays; lists as a 2-D array when all have one length, else a list of arrays.
    data: dict[str, Any] = field(default_factory=dict)


def _header(data: bytes) -> tuple[str, list[Element], str | None, int]:
    end = data.find(b"end_header")
    if not data.startswith(b"ply") or end < 0:
        raise PlyError("not a PLY file (no ply ... end_header header)")
    newline = data.find(b"\n", end)
    body = len(data) if newline < 0 else newline + 1
    lines = data[:end].decode("latin-1").splitlines()
    words = lines[1].split() if len(lines) > 1 else []
    kind = words[1] if len(words) > 1 and words[0] == "format" else ""
    if kind not in ("ascii", "binary_little_endian", "binary_big_endian"):
        raise PlyError(f"unknown format {kind!r}")
    endian = ">" if kind == "binary_big_endian" else "<"
    elements: list[Element] = []
    texture = None
    for raw in lines[2:]:
        line = raw.split()
        if "texturefile" in raw.lower():
            texture = raw[raw.lower().index("texturefile") + 11 :].strip()
        if not line:
            continue
        try:
            if line[0] == "element":
                elements.append(Element(line[1], int(line[2])))
            elif line[0] == "property" and elements:
                if line[1] == "list":
                    elements[-1].properties.append(
                        Property(line[4], np.dtype(endian + _TYPES[line[3]]), np.dtype(endian + _TYPES[line[2]]))
                    )
                else:
                    elements[-1].properties.append(Property(line[2], np.dtype(endian + _TYPES[line[1]])))
        except (IndexError, KeyError, ValueError):
            raise PlyError(f"header line {raw.strip()!r} is not one PLY knows") from None
    return kind, elements, texture, body


def _ascii_body(text: bytes, elements: list[Element]) -> None:
    rows = text.decode("latin-1").splitlines()
    at = 0
    for element in elements:
        lines = rows[at : at + element.count]
        at += element.count
        if len(lines) < element.count:
            raise PlyError(f"the file ends inside element {element.name!r}")
        if not any(p.count_type is not None for p in element.properties):
            # Numbers are read as doubles, then kept as the header's type.
            table = np.array(" ".join(lines).split(), np.float64)
            width = len(element.properties)
            if len(table) != width * element.count:
                raise PlyError(f"element {element.name!r} has rows of other lengths than its header says")
            table = table.reshape(element.count, width)
            with np.errstate(invalid="ignore", over="ignore"):  # out-of-range values are refused by what reads them
                element.data = {p.name: table[:, k].astype(p.type) for k, p in enumerate(element.properties)}
            continue
        if _uniform_ascii(lines, element):
            continue
        columns: dict[str, list[Any]] = {p.name: [] for p in element.properties}
        for line in lines:
            values = np.array(line.split(), np.float64)
            k = 0
            for p in element.properties:
                with np.errstate(invalid="ignore", over="ignore"):
                    if p.count_type is None:
                        columns[p.name].append(values[k].astype(p.type))
                        k += 1
                    else:
                        n = int(values[k])
                        columns[p.name].append(values[k + 1 : k + 1 + n].astype(p.type))
                        k += 1 + n
            if k > len(values):
                raise PlyError(f"a row of element {element.name!r} is shorter than its lists say")
        element.data = {
            name: (values if _is_list(element, name) else np.array(values)) for name, values in columns.items()
        }


def _is_list(element: Element, name: str) -> bool:
    return any(p.name == name and p.count_type is not None for p in element.properties)


def _binary_body(data: memoryview, elements: list[Element]) -> None:
    at = 0
    for element in elements:
        uniform = _uniform_binary(data, at, element)
        if uniform is not None:
            at = uniform
            continue
        if not any(p.count_type is not None for p in element.properties):
            raise PlyError(f"the file ends inside element {element.name!r}")
        columns: dict[str, list[Any]] = {p.name: [] for p in element.properties}
        for _ in range(element.count):
            for p in element.properties:
                if p.count_type is None:
                    columns[p.name].append(np.frombuffer(data, p.type, 1, at)[0])
                    at += p.type.itemsize
                    continue
                n = int(np.frombuffer(data, p.count_type, 1, at)[0])
                if n < 0:
                    raise PlyError(f"a list of element {element.name!r} has {n} entries")
                at += p.count_type.itemsize
                columns[p.name].append(np.frombuffer(data, p.type, n, at).astype(p.type.newbyteorder("=")))
                at += n * p.type.itemsize
        element.data = {
            name: (values if _is_list(element, name) else np.array(values)) for name, values in columns.items()
        }


def _uniform_ascii(lines: list[str], element: Element) -> bool:
    """Reads an element whose rows all hold as many numbers (lists of one
    length each) at once; False, reading nothing, when they do not."""
    words = [line.split() for line in lines]
    width = len(words[0]) if words else 0
    if not words or any(len(w) != width for w in words):
        return False
    table = np.array(words, np.float64)
    data: dict[str, Any] = {}
    k = 0
    for p in element.properties:
        if p.count_type is None:
            data[p.name] = table[:, k].astype(p.type)
            k += 1
            continue
        n = int(table[0, k]) if k < width else -1
        if n < 0 or k + 1 + n > width or (table[:, k] != n).any():
            return False
        data[p.name] = table[:, k + 1 : k + 1 + n].astype(p.type)  # one row a list
        k += 1 + n
    if k != width:
        return False
    element.data = data
    return True


def _uniform_binary(data: memoryview, at: int, element: Element) -> int | None:
    """Reads at once an element whose lists all have the lengths of its
    first row's; returns where it ends, or None, reading nothing."""
    fields: list[tuple[str, np.dtype[Any]] | tuple[str, np.dtype[Any], tuple[int]]] = []
    offset = at
    for k, p in enumerate(element.properties):
        if p.count_type is None:
            fields.append((p.name, p.type))
            offset += p.type.itemsize
            continue
        if offset + p.count_type.itemsize > len(data):
            return None
        n = int(np.frombuffer(data, p.count_type, 1, offset)[0])
        if n < 0:
            return None
        fields += [(f"#{k}", p.count_type), (p.name, p.type, (n,))]
        offset += p.count_type.itemsize + n * p.type.itemsize
    row = np.dtype(fields)
    end = at + row.itemsize * element.count
    if end > len(data):
        return None
    table = np.frombuffer(data[at:end], row)
    for k, p in enumerate(element.properties):
        if p.count_type is not None and (table[f"#{k}"] != table[f"#{k}"][0]).any():
            return None
    # Lists come as one row each of a 2-D array.
    element.data = {p.name: table[p.name].astype(p.type.newbyteorder("=")) for p in element.properties}
    return end


def _sizes(lists: Any) -> npt.NDArray[np.int64]:
    if isinstance(lists, np.ndarray) and lists.ndim == 2:
        return np.full(len(lists), lists.shape[1], np.int64)
    return np.array([len(f) for f in lists], np.int64)


def _faces(lists: Any, points: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """The faces as triangles, in a fixed order the sprites depend on:
    triangles first, then the first halves of all quads, then their second
    halves; larger polygons cut by ear clipping. With them, the file's face
    each triangle comes from."""
    sizes = _sizes(lists)
    order = np.arange(len(sizes), dtype=np.int64)
    if len(sizes) and (sizes == sizes[0]).all() and sizes[0] in (3, 4):
        faces = np.array(lists, np.int64)
        if sizes[0] == 3:
            return faces, order
        return np.vstack((faces[:, [0, 1, 2]], faces[:, [2, 3, 0]])), np.concatenate([order, order])
    tri, quad = order[sizes == 3], order[sizes == 4]
    quads = np.array([lists[k] for k in quad], np.int64).reshape(-1, 4)
    poly = [
        (k, np.asarray(lists[k], np.int64)[t])
        for k in order[sizes > 4]
        for t in _k4_import.ear_clip(points[np.asarray(lists[k], np.int64)]).astype(np.int64)
    ]
    faces = np.vstack(
        [
            np.array([lists[k] for k in tri], np.int64).reshape(-1, 3),
            quads[:, [0, 1, 2]],
            quads[:, [2, 3, 0]],
            np.array([t for _, t in poly], np.int64).reshape(-1, 3),
        ]
    )
    return faces, np.concatenate([tri, quad, quad, np.array([k for k, _ in poly], np.int64)])


def _rgb8(columns: list[npt.NDArray[Any]]) -> npt.NDArray[np.uint8]:
    """Colours as 8-bit values: floats scaled from 0..1, other unsigned
    types from their range, bytes as they are."""
    c = np.column_stack(columns)
    if c.dtype.kind == "f":
        return unit_to_rgb8(c)
    if c.dtype.kind == "u" and c.dtype != np.uint8:
        return (c.astype(np.float64) * (255 / float(np.iinfo(c.dtype).max))).round().astype(np.uint8)
    return c.astype(np.uint8)


def load_ply(path: Path, data: bytes, textures: Textures) -> tuple[Part, AssetResolver]:
    """The model's one part (its vertex colours still to bake) and the
    resolver that fetched its texture."""
    elements, texture = _elements(path, data)
    vertex, face, points, lists = _geometry(path, elements)
    faces, origin = _faces(lists, points)
    if len(faces) == 0:
        raise InputError(path, "has no faces (only points, lines or nothing)")
    resolver = AssetResolver(path, confine_references=textures.limits.confine_references)
    uvs = _uvs(vertex, face, faces, lists)
    painted = None
    surfaces = [SurfaceMaterial("")]
    face_materials = np.zeros(len(faces), np.uint32)
    if uvs is not None:
        image = resolver.image(texture) if texture else None
        if image is not None:
            surfaces = [
                SurfaceMaterial(
                    TEXTURE_MATERIAL, texture=textures.texels(image, TEXTURE_MATERIAL), exponent=TEXTURE_EXPONENT
                )
            ]
    elif all(k in vertex.data for k in COLOUR_NAMES):
        painted = _rgb8([vertex.data[k] for k in COLOUR_NAMES])[faces]
    elif all(k in face.data for k in COLOUR_NAMES) and not any(_is_list(face, k) for k in COLOUR_NAMES):
        per_face = _rgb8([face.data[k] for k in COLOUR_NAMES])
        surfaces, face_materials = flat_colours(per_face[origin].astype(np.float64))
    corner_uvs = np.zeros((len(faces) * 3, 2), np.float32) if uvs is None else uvs
    return Part(_model(vertex, points, faces, corner_uvs, face_materials, surfaces), painted), resolver


def _elements(path: Path, data: bytes) -> tuple[list[Element], str | None]:
    """The file's elements with their data read, and the texture its header names."""
    try:
        kind, elements, texture, body = _header(data)
        if kind == "ascii":
            _ascii_body(data[body:], elements)
        else:
            _binary_body(memoryview(data)[body:], elements)
    except PlyError as e:
        raise InputError(path, f"cannot read PLY data: {e}") from None
    except (ValueError, IndexError, OverflowError, TypeError):
        # Rows shorter than their lists, counts that are no counts, data cut short.
        raise InputError(path, "cannot read PLY data: its rows do not match its header") from None
    return elements, texture


def _geometry(path: Path, elements: list[Element]) -> tuple[Element, Element, npt.NDArray[np.float64], Any]:
    """The vertex and face elements, the points and each face's corner list,
    checked: every index names a point, no face has too many corners."""
    by_name = {e.name: e for e in elements}
    vertex = by_name.get("vertex")
    face = by_name.get("face")
    if vertex is None or vertex.count == 0 or not all(k in vertex.data for k in "xyz"):
        raise InputError(path, "has no faces (only points, lines or nothing)")
    points = np.column_stack([vertex.data[k] for k in "xyz"]).astype(np.float64)
    index_name = next((n for n in ("vertex_index", "vertex_indices") if face is not None and n in face.data), None)
    if face is None or face.count == 0 or index_name is None:
        raise InputError(path, "has no faces (only points, lines or nothing)")
    lists = face.data[index_name]
    named = (
        lists.reshape(-1)
        if isinstance(lists, np.ndarray) and lists.ndim == 2
        else np.concatenate([np.zeros(0, np.int64), *lists])
    ).astype(np.int64)
    if len(named) and (named.min() < 0 or named.max() >= len(points)):
        bad = int(named.max()) if named.max() >= len(points) else int(named.min())
        raise InputError(path, f"a face refers to vertex index {bad}, but there are only {len(points)} vertices")
    check_vertices(path, points, "", "")
    largest = int(_sizes(lists).max(initial=0))
    if largest > _k4_import.MAX_POLYGON_CORNERS:
        raise InputError(
            path, f"a face has {largest} corners; at most {_k4_import.MAX_POLYGON_CORNERS} are cut into triangles"
        )
    return vertex, face, points, lists


def _model(
    vertex: Element,
    points: npt.NDArray[np.float64],
    faces: npt.NDArray[np.int64],
    corner_uvs: npt.NDArray[np.float32],
    face_materials: npt.NDArray[np.uint32],
    surfaces: list[SurfaceMaterial],
) -> ModelData:
    """The triangles with the file's normals where it gives finite ones, else smoothed corner normals."""
    vertices32 = points.astype(np.float32)
    if all(k in vertex.data for k in ("nx", "ny", "nz")):
        normals = np.column_stack([vertex.data[k] for k in ("nx", "ny", "nz")]).astype(np.float64)
        if np.isfinite(normals).all():
            corners = vertices32[faces].reshape(-1, 3)
            split = np.arange(3 * len(faces), dtype=np.uint32).reshape(-1, 3)
            turned = normals.astype(np.float32)[faces].reshape(-1, 3)
            return ModelData(corners, turned, corner_uvs, split, face_materials, surfaces)
    split_v, split_n, split_f = corner_normals(vertices32, faces.astype(np.uint32))
    return ModelData(split_v, split_n, corner_uvs, split_f, face_materials, surfaces)


def _uvs(vertex: Element, face: Element, faces: npt.NDArray[np.int64], lists: Any) -> npt.NDArray[np.float32] | None:
    """Each triangle corner's texture coordinates, v = 0 at the top of the
    image; None where the file gives none."""
    per_corner = None
    if _is_list(face, "texcoord"):
        sizes = set(_sizes(lists).tolist())
        coords = face.data["texcoord"]
        if sizes in ({3}, {4}) and (_sizes(coords) == 2 * _sizes(lists)).all():
            uv = np.array(coords, np.float64).reshape(len(lists), -1, 2)
            if sizes == {4}:
                uv = np.vstack((uv[:, [0, 1, 2]], uv[:, [2, 3, 0]]))
            per_corner = uv.reshape(-1, 2)
    if per_corner is None:
        for u, v in UV_NAMES:
            if u in vertex.data and v in vertex.data:
                per_corner = np.column_stack([vertex.data[u], vertex.data[v]]).astype(np.float64)[faces.reshape(-1)]
                break
    if per_corner is None:
        return None
    uv32 = per_corner.astype(np.float32)
    uv32[:, 1] = 1.0 - uv32[:, 1]
    uv32[~np.isfinite(uv32)] = 0.0
    return uv32
