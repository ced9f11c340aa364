"""Loading model files (OBJ + MTL, glTF / GLB 2, PLY, STL) into the arrays
and materials the renderer takes."""

from __future__ import annotations

import base64
import binascii
import io
import json
import logging
import math
import struct
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import numpy as np
import numpy.typing as npt
import trimesh
from PIL import Image

from k4_renderer.assets import AssetResolver, image_problem
from k4_renderer.errors import InputError
from k4_renderer.files import DEFAULT_MAX_TEXTURE_SIZE, MAX_MODEL_BYTES, MiB, as_utf8, decode_text, read_regular_file
from k4_renderer.materials import SurfaceMaterial, srgb8_to_linear
from k4_renderer.normals import corner_normals
from k4_renderer.triangulate import ObjTextError, obj_face_problem, obj_vertex_problem, triangulate_obj_text

FloatArray = npt.NDArray[np.float32]
IndexArray = npt.NDArray[np.uint32]

MODEL_SUFFIXES = {".obj": "obj", ".glb": "glb", ".gltf": "gltf", ".ply": "ply", ".stl": "stl"}

# Materials made from vertex or face colours all carry this name, so one
# material-map entry reaches them.
VERTEX_COLOUR_MATERIAL = "vertex-colours"

# Z-up to Y-up: (x, y, z) -> (x, z, -y).
UP_MATRICES: dict[str, FloatArray] = {
    "y": np.eye(3, dtype=np.float32),
    "z": np.array([[1, 0, 0], [0, 0, 1], [0, -1, 0]], np.float32),
}


@dataclass
class ModelData:
    """One model file as triangles in model units, with its materials."""

    vertices: FloatArray  # (N, 3)
    normals: FloatArray  # (N, 3)
    uvs: FloatArray  # (N, 2), v = 0 at the top of the texture
    faces: IndexArray  # (F, 3)
    face_materials: IndexArray  # (F,) index into materials
    materials: list[SurfaceMaterial]
    warnings: list[str] = field(default_factory=list)


def is_model_file(path: Path) -> bool:
    return path.suffix.lower() in MODEL_SUFFIXES


# Coordinates beyond this do not fit the renderer's 32-bit floats.
LARGEST_COORDINATE = float(np.finfo(np.float32).max)

# A texture with more than this many times the texels its size limit allows
# is not decoded at all: it is a mistake or an attack, not detail.
TEXTURE_REFUSE_FACTOR = 4


class _MeshProblem(Exception):
    """Geometry that cannot be rendered; `reason` says why in words."""

    def __init__(self, reason: str, kind: str = "") -> None:
        super().__init__(reason)
        self.reason = reason
        self.kind = kind  # "vertex", "face" or "" for the OBJ text to explain


class _GltfInvalid(Exception):
    """A glTF structure the loader cannot use; the message says what is wrong."""


@dataclass
class _Source:
    """A model file made ready for the mesh loader."""

    stream: io.BytesIO
    resolver: AssetResolver
    text: str | None = None  # OBJ text, to point at lines
    gltf: Any = None  # the parsed glTF JSON
    glb_binary: bytes | None = None


def load_model(path: Path, max_texture_size: int = DEFAULT_MAX_TEXTURE_SIZE) -> ModelData:
    """Reads a model file; InputError for anything that keeps it from
    rendering, warnings for textures and libraries it renders without.
    Textures with more than `max_texture_size` squared texels are scaled down."""
    file_type = MODEL_SUFFIXES.get(path.suffix.lower())
    if file_type is None:
        raise InputError(path, f"not a model file (expected one of {', '.join(sorted(MODEL_SUFFIXES))})")
    data = read_regular_file(path, MAX_MODEL_BYTES, "model file")
    if not data or data.isspace():
        raise InputError(path, "file is empty")
    source = _prepare(path, file_type, data)
    del data

    resolver = source.resolver
    logger = logging.getLogger("trimesh")
    level = logger.level
    logger.setLevel(logging.CRITICAL)  # what matters is reported below
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            scene = trimesh.load_scene(source.stream, file_type=file_type, resolver=resolver, process=False)
    except InputError:
        raise
    except Exception as e:  # the loader raises many kinds on broken files
        raise _load_failure(path, file_type, source, e) from None
    finally:
        logger.setLevel(level)

    textures = _Textures(path, max_texture_size)
    try:
        model = _scene_arrays(scene, path, textures)
    except _MeshProblem as e:
        raise _mesh_failure(path, file_type, source, e) from None
    except (ValueError, IndexError) as e:
        raise InputError(path, f"broken {file_type.upper()} data: {e}") from None
    model.warnings = [f"{path}: cannot find {name!r}; rendering without it" for name in resolver.missing]
    model.warnings += [f"{path}: {resolver.kind(name)} {name!r} {why}; rendering without it"
                       for name, why in resolver.refused.items()]
    if source.gltf is not None:
        model.warnings += _gltf_image_warnings(path, source)
    model.warnings += textures.warnings
    return model


def _prepare(path: Path, file_type: str, data: bytes) -> _Source:
    if file_type == "obj":
        text = decode_text(data)
        try:
            triangles = triangulate_obj_text(text)
        except ObjTextError as e:
            raise InputError(path, str(e)) from None
        return _Source(io.BytesIO(triangles.encode("utf-8")), AssetResolver(path, _mtl_names(triangles)), text)
    if file_type in ("gltf", "glb"):
        binary = None
        if file_type == "gltf":
            try:
                text = data.decode("utf-8-sig")
            except UnicodeDecodeError as e:
                raise InputError(path, f"not UTF-8 text (byte {e.start})") from None
            json_text = text
        else:
            json_text, binary = _glb_parts(path, data)
        try:
            tree = _parse_json(json_text)
            uris = _gltf_check(tree, file_type == "glb", None if binary is None else len(binary))
        except _GltfInvalid as e:
            raise InputError(path, f"{_NOT_GLTF[file_type]} ({e})") from None
        stream = io.BytesIO(text.encode("utf-8") if file_type == "gltf" else data)
        return _Source(stream, AssetResolver(path, buffer_names=uris), gltf=tree, glb_binary=binary)
    if file_type == "stl":
        return _Source(io.BytesIO(_stl_as_utf8(data)), AssetResolver(path))
    return _Source(io.BytesIO(_ply_as_utf8(data)), AssetResolver(path))


def _mtl_names(text: str) -> list[str]:
    """The material library the mesh loader asks for: the rest of the line
    after the first `mtllib` in the text, wherever it stands."""
    at = text.find("mtllib")
    if at < 0:
        return []
    end = text.find("\n", at)
    return [text[at + 6:end if end >= 0 else len(text)].strip()]


def _stl_as_utf8(data: bytes) -> bytes:
    # A binary file's length matches the triangle count in its header;
    # anything else is read as text, which may come in an 8-bit code page.
    if len(data) >= 84 and len(data) - 84 == int.from_bytes(data[80:84], "little") * 50:
        return data
    return as_utf8(data)


def _ply_as_utf8(data: bytes) -> bytes:
    # The header is text (comments may come in an 8-bit code page); the body
    # is text only in an ASCII file.
    at = data.find(b"end_header")
    if at < 0:
        return data
    newline = data.find(b"\n", at)
    split = len(data) if newline < 0 else newline + 1
    header, body = data[:split], data[split:]
    lines = header.split(b"\n", 2)
    ascii_body = len(lines) > 1 and b"ascii" in lines[1].lower()
    fixed_header = as_utf8(header)
    fixed_body = as_utf8(body) if ascii_body else body
    if fixed_header is header and fixed_body is body:
        return data
    return fixed_header + fixed_body


def _load_failure(path: Path, file_type: str, source: _Source, error: Exception) -> InputError:
    """The error for a file the mesh loader gave up on, in a user's words."""
    if source.text is not None:
        problem = obj_face_problem(source.text)
        if problem is not None:
            return InputError(path, problem)
    if source.gltf is not None:
        resolver = source.resolver
        for name in resolver.record.buffer_names:
            if name in resolver.missing:
                return InputError(path, f"cannot find buffer {name!r} (referenced by the model)")
            if name in resolver.refused:
                return InputError(path, f"buffer {name!r} (referenced by the model) {resolver.refused[name]}")
        try:
            _check_buffer_sizes(source)
        except _GltfInvalid as e:
            return InputError(path, f"{_NOT_GLTF[file_type]} ({e})")
        return InputError(path, f"{_NOT_GLTF[file_type]} ({_words(error)})")
    return InputError(path, f"cannot read {file_type.upper()} data: {_words(error)}")


def _mesh_failure(path: Path, file_type: str, source: _Source, error: _MeshProblem) -> InputError:
    if source.text is not None:
        if error.kind == "face":
            problem = obj_face_problem(source.text)
        else:
            problem = obj_vertex_problem(source.text, LARGEST_COORDINATE)
        if problem is not None:
            return InputError(path, problem)
    if source.gltf is not None and error.kind == "face":
        return InputError(path, f"{_NOT_GLTF[file_type]} ({error.reason})")
    return InputError(path, error.reason)


def _words(error: Exception) -> str:
    if isinstance(error, binascii.Error):
        return "data inside it is not valid base64"
    text = str(error).strip()
    # Lookups and assertions inside the loader say nothing a user can act on.
    if not text or isinstance(error, (AssertionError, KeyError, IndexError, TypeError, AttributeError)):
        return "its parts do not fit together"
    return text.splitlines()[0]


def _scene_arrays(scene: trimesh.Scene, path: Path, textures: _Textures) -> ModelData:
    parts: list[ModelData] = []
    nodes = list(scene.graph.nodes_geometry)
    for node in nodes:
        transform, name = scene.graph[node]
        mesh = scene.geometry.get(name)
        if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
            continue
        where = f"mesh {name!r}: " if len(nodes) > 1 else ""
        parts.append(_mesh_arrays(mesh, np.asarray(transform, np.float64), textures, where))
    if not parts:
        raise InputError(path, "has no faces (only points, lines or nothing)")
    return _concatenate(parts, path)


def _mesh_arrays(mesh: trimesh.Trimesh, transform: npt.NDArray[np.float64], textures: _Textures,
                 where: str) -> ModelData:
    vertices = np.asarray(mesh.vertices, np.float64)
    faces = np.asarray(mesh.faces, np.int64)
    _check_vertices(vertices, where, "")
    if not np.allclose(transform, np.eye(4)):
        if not np.isfinite(transform).all():
            raise _MeshProblem(f"{where}the node placing it holds a number that is not finite")
        vertices = vertices @ transform[:3, :3].T + transform[:3, 3]
        _check_vertices(vertices, where, " once placed in the scene")
    vertices32 = vertices.astype(np.float32)
    faces32 = faces.astype(np.uint32)
    if len(faces) and (faces.min() < 0 or faces.max() >= len(vertices)):
        bad = int(faces.max()) if faces.max() >= len(vertices) else int(faces.min())
        raise _MeshProblem(f"{where}a face refers to vertex index {bad}, but there are only {len(vertices)} "
                           "vertices", "face")

    uvs = _uvs(mesh)
    materials, face_materials = _materials(mesh, textures)

    # Normals the file carries are kept; otherwise they are computed here.
    if "vertex_normals" in mesh._cache.cache and len(mesh._cache.cache["vertex_normals"]) == len(vertices):
        normals = np.asarray(mesh._cache.cache["vertex_normals"], np.float64)
        if not np.allclose(transform, np.eye(4)):
            normals = normals @ transform[:3, :3].T
        if np.isfinite(normals).all():
            normals32 = normals.astype(np.float32)
            return ModelData(vertices32, normals32, uvs, faces32, face_materials, materials)
    split_v, split_n, split_f = corner_normals(vertices32, faces32)
    split_uv = uvs[faces32.reshape(-1)]
    return ModelData(split_v, split_n, split_uv, split_f, face_materials, materials)


def _check_vertices(vertices: npt.NDArray[np.float64], where: str, placed: str) -> None:
    finite = np.isfinite(vertices).all(axis=1)
    if not finite.all():
        k = int(np.argmin(finite))
        raise _MeshProblem(f"{where}vertex {k + 1} has a coordinate that is not a finite number{placed}", "vertex")
    large = (np.abs(vertices) > LARGEST_COORDINATE).any(axis=1)
    if large.any():
        k = int(np.argmax(large))
        raise _MeshProblem(f"{where}vertex {k + 1} has a coordinate too large to use{placed}", "vertex")


def _uvs(mesh: trimesh.Trimesh) -> FloatArray:
    uv = getattr(mesh.visual, "uv", None)
    if getattr(mesh.visual, "kind", None) != "texture" or uv is None or len(uv) != len(mesh.vertices):
        return np.zeros((len(mesh.vertices), 2), np.float32)
    uv = np.asarray(uv, np.float32).copy()
    uv[:, 1] = 1.0 - uv[:, 1]  # the loader puts v = 0 at the bottom of the image
    uv[~np.isfinite(uv)] = 0.0
    return uv


def _materials(mesh: trimesh.Trimesh, textures: _Textures) -> tuple[list[SurfaceMaterial], IndexArray]:
    visual: Any = mesh.visual
    count = len(mesh.faces)
    kind = getattr(visual, "kind", None)
    if kind in ("vertex", "face"):
        # One flat material per distinct face colour.
        if kind == "vertex":
            colours = np.asarray(visual.vertex_colors, np.float64)[:, :3][mesh.faces].mean(axis=1)
        else:
            colours = np.asarray(visual.face_colors, np.float64)[:, :3]
        rgb8 = np.clip(np.rint(colours), 0, 255).astype(np.uint8)
        unique, inverse = np.unique(rgb8, axis=0, return_inverse=True)
        linear = srgb8_to_linear(unique)
        materials = [SurfaceMaterial(VERTEX_COLOUR_MATERIAL, (float(r), float(g), float(b))) for r, g, b in linear]
        return materials, inverse.reshape(-1).astype(np.uint32)
    material = getattr(visual, "material", None)
    return [_surface(material, textures)], np.zeros(count, np.uint32)


def _surface(material: Any, textures: _Textures) -> SurfaceMaterial:
    if material is None:
        return SurfaceMaterial("")
    name = str(getattr(material, "name", "") or "")
    image = getattr(material, "image", None)
    if image is None:
        image = getattr(material, "baseColorTexture", None)
    colour = getattr(material, "diffuse", None)
    if colour is None:
        colour = getattr(material, "baseColorFactor", None)
    rgb = (
        srgb8_to_linear(np.asarray(colour, np.uint8)[:3])
        if colour is not None
        else np.array([0.45, 0.45, 0.45], np.float32)
    )
    texture = None if image is None else textures.texels(image, name)
    if texture is not None:
        if colour is not None and getattr(material, "baseColorFactor", None) is not None:
            texture = (texture * rgb).astype(np.float32)  # glTF multiplies the two
    specular = 0.0
    exponent = 16.0
    spec = getattr(material, "specular", None)
    if spec is not None and getattr(material, "kwargs", {}).get("ks") is not None:
        specular = float(np.mean(np.asarray(spec, np.float64)[:3]) / 255.0)
    glossiness = getattr(material, "glossiness", None)
    if glossiness is not None and math.isfinite(float(glossiness)):
        exponent = float(min(max(float(glossiness), 1.0), 256.0))
    return SurfaceMaterial(name, (float(rgb[0]), float(rgb[1]), float(rgb[2])), texture, specular, exponent)


def _concatenate(parts: list[ModelData], path: Path) -> ModelData:
    if len(parts) == 1:
        return parts[0]
    offsets = np.cumsum([0] + [len(p.vertices) for p in parts[:-1]])
    mat_offsets = np.cumsum([0] + [len(p.materials) for p in parts[:-1]])
    return ModelData(
        np.concatenate([p.vertices for p in parts]),
        np.concatenate([p.normals for p in parts]),
        np.concatenate([p.uvs for p in parts]),
        np.concatenate([p.faces + np.uint32(o) for p, o in zip(parts, offsets)]).astype(np.uint32),
        np.concatenate([p.face_materials + np.uint32(o) for p, o in zip(parts, mat_offsets)]).astype(np.uint32),
        [m for p in parts for m in p.materials],
    )


class _Textures:
    """Decodes a model's textures once each, within a texel budget, and
    says which it scaled down or could not use."""

    def __init__(self, path: Path, max_size: int) -> None:
        self.path = path
        self.max_size = max_size
        self.warnings: list[str] = []
        self._done: dict[int, tuple[Any, FloatArray | None]] = {}  # id -> (image, kept alive; texels)

    def texels(self, image: Any, material: str) -> FloatArray | None:
        done = self._done.get(id(image))
        if done is None:
            done = (image, self._decode(image, self._label(image, material)))
            self._done[id(image)] = done
        return done[1]

    @staticmethod
    def _label(image: Any, material: str) -> str:
        reference = getattr(image, "info", {}).get("file_path")
        if isinstance(reference, str) and reference:
            return f"texture {reference!r}"
        return f"the texture of material {material!r}" if material else "the model's texture"

    def _decode(self, image: Any, label: str) -> FloatArray | None:
        cap = self.max_size
        width, height = image.size
        count, limit = width * height, cap * cap
        if count > TEXTURE_REFUSE_FACTOR * limit:
            self.warnings.append(f"{self.path}: {label} is {width} x {height} texels, far more than the limit of "
                                 f"{cap} x {cap}; rendering without it")
            return None
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", Image.DecompressionBombWarning)
                if count > limit:
                    f = math.sqrt(limit / count)
                    size = (max(1, int(width * f)), max(1, int(height * f)))
                    rgb = image.convert("RGB").resize(size, Image.Resampling.BOX)
                else:
                    rgb = image.convert("RGB")
                pixels = np.asarray(rgb, np.uint8)
        except MemoryError:
            raise
        except Exception:  # the decoders raise many kinds on damaged data
            self.warnings.append(f"{self.path}: {label} is damaged or cut short; rendering without it")
            return None
        if count > limit:
            self.warnings.append(f"{self.path}: {label} is {width} x {height} texels, more than {cap} x {cap}; "
                                 f"scaled down to {pixels.shape[1]} x {pixels.shape[0]}")
        return srgb8_to_linear(pixels)


# glTF: the structure is checked before the mesh loader sees it, which
# otherwise fails with lookups and assertions, or allocates what a few bytes
# of JSON ask for.

_NOT_GLTF = {"gltf": "not a valid glTF file", "glb": "not a valid glTF binary (GLB) file"}

_COMPONENT_BYTES = {5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4}
_INDEX_COMPONENTS = (5121, 5123, 5125)
_TYPE_COMPONENTS = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT2": 4, "MAT3": 9, "MAT4": 16}
_ARRAYS = ("buffers", "bufferViews", "accessors", "meshes", "materials", "textures", "images", "nodes", "scenes",
           "cameras", "samplers")
_SINGULAR = {"buffers": "buffer", "bufferViews": "buffer view", "accessors": "accessor", "meshes": "mesh",
             "materials": "material", "textures": "texture", "images": "image", "nodes": "node", "scenes": "scene",
             "cameras": "camera", "samplers": "sampler"}
_TRIANGLES, _STRIP = 4, 5
_DRAWN_MODES = (0, 1, _TRIANGLES, _STRIP)  # points, lines, triangles, strips; the loader skips the rest

# Accessors without a buffer view stand for data this loader does not
# decode (compressed meshes) and are filled with zeros; so much and no more.
MAX_BLANK_ACCESSOR_BYTES = 64 * MiB

_GLB_MAGIC, _GLB_JSON, _GLB_BIN = 0x46546C67, 0x4E4F534A, 0x004E4942


def _glb_parts(path: Path, data: bytes) -> tuple[str, bytes | None]:
    """The JSON text and binary chunk of a GLB file."""

    def invalid(reason: str) -> InputError:
        return InputError(path, f"{_NOT_GLTF['glb']} ({reason})")

    if len(data) < 20 or struct.unpack_from("<I", data, 0)[0] != _GLB_MAGIC:
        raise invalid("it does not start with the glTF binary header")
    version, length = struct.unpack_from("<II", data, 4)
    if version != 2:
        raise invalid(f"version {version}; only glTF 2 is supported")
    if length > len(data):
        raise invalid(f"it is cut short: {len(data)} of {length} bytes")
    json_length, json_type = struct.unpack_from("<II", data, 12)
    if json_type != _GLB_JSON:
        raise invalid("its first chunk is not JSON")
    if 20 + json_length > length:
        raise invalid("its JSON chunk runs past the end of the file")
    try:
        text = data[20:20 + json_length].decode("utf-8")
    except UnicodeDecodeError as e:
        raise invalid(f"its JSON is not UTF-8 text (byte {20 + e.start})") from None
    at = 20 + json_length
    binary = None
    if at + 8 <= length:
        chunk_length, chunk_type = struct.unpack_from("<II", data, at)
        if chunk_type == _GLB_BIN:
            if at + 8 + chunk_length > length:
                raise invalid("its binary chunk runs past the end of the file")
            binary = data[at + 8:at + 8 + chunk_length]
    return text, binary


def _parse_json(text: str) -> Any:
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        raise _GltfInvalid(f"broken JSON at line {e.lineno}, column {e.colno}: {e.msg}") from None
    except RecursionError:
        raise _GltfInvalid("its JSON is nested too deeply") from None


def _is_int(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _is_number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _numbers(v: Any, sizes: tuple[int, ...]) -> bool:
    return isinstance(v, list) and len(v) in sizes and all(_is_number(x) for x in v)


def _major_version(version: Any) -> int | None:
    try:
        if isinstance(version, str):
            return int(version.split(".", 1)[0])
        if _is_number(version):
            return int(float(version))
    except ValueError:
        pass
    return None


def _gltf_check(tree: Any, glb: bool, binary_length: int | None) -> list[str]:
    """Raises _GltfInvalid for a structure the mesh loader cannot use;
    returns the buffer files the model refers to."""
    if not isinstance(tree, dict):
        raise _GltfInvalid("its JSON is not an object")
    asset = tree.get("asset", {})
    if not isinstance(asset, dict):
        raise _GltfInvalid("'asset' is not an object")
    version = asset.get("version", "2.0")
    major = _major_version(version)
    if major is None:
        raise _GltfInvalid(f"its version {version!r} is not a version number")
    if major != 2:
        raise _GltfInvalid(f"version {version}; only glTF 2 is supported")
    items: dict[str, list[dict[str, Any]]] = {}
    for key in _ARRAYS:
        value = tree.get(key, [])
        if not isinstance(value, list):
            raise _GltfInvalid(f"'{key}' is not a list")
        for i, item in enumerate(value):
            if not isinstance(item, dict):
                raise _GltfInvalid(f"{key}[{i}] is not an object")
        items[key] = value

    def index(obj: dict[str, Any], name: str, key: str, where: str, required: bool = False) -> int | None:
        if name not in obj:
            if required:
                raise _GltfInvalid(f"{where} has no '{name}'")
            return None
        return entry(obj[name], key, f"{where}.{name}")

    def entry(value: Any, key: str, where: str) -> int:
        n = len(items[key])
        if not _is_int(value) or not 0 <= value < n:
            there = "there are none" if n == 0 else f"there {'is' if n == 1 else 'are'} only {n}"
            raise _GltfInvalid(f"{where} refers to {_SINGULAR[key]} {value!r}, but {there}")
        return int(value)

    def size(obj: dict[str, Any], name: str, where: str, required: bool = False, least: int = 0) -> int:
        if name not in obj:
            if required:
                raise _GltfInvalid(f"{where} has no '{name}'")
            return 0
        value = obj[name]
        if not _is_int(value) or value < least:
            raise _GltfInvalid(f"{where}.{name} is {value!r}, not a whole number of at least {least}")
        return int(value)

    def name_of(obj: dict[str, Any], where: str) -> None:
        if "name" in obj and not isinstance(obj["name"], str):
            raise _GltfInvalid(f"{where}.name is not a string")

    uris: list[str] = []
    buffer_sizes: list[int] = []
    binary_used = False
    for i, buffer in enumerate(items["buffers"]):
        where = f"buffers[{i}]"
        length = size(buffer, "byteLength", where, required=True)
        uri = buffer.get("uri")
        if uri is None:
            if not glb or binary_used or binary_length is None:
                raise _GltfInvalid(f"{where} has no 'uri'" if not glb or binary_used
                                   else f"{where} has no 'uri' and the file has no binary chunk")
            binary_used = True
            if binary_length < length:
                raise _GltfInvalid(f"{where} is {length} bytes, but the binary chunk holds only {binary_length}")
        elif not isinstance(uri, str):
            raise _GltfInvalid(f"{where}.uri is not a string")
        elif uri.startswith("data:"):
            if "base64," not in uri:
                raise _GltfInvalid(f"{where}.uri is data that is not base64")
        else:
            uris.append(uri)
        buffer_sizes.append(length)

    view_lengths: list[int] = []
    for i, view in enumerate(items["bufferViews"]):
        where = f"bufferViews[{i}]"
        if "buffer" not in view:
            raise _GltfInvalid(f"{where} has no 'buffer'")
        b = entry(view["buffer"], "buffers", f"{where}.buffer")
        length = size(view, "byteLength", where, required=True)
        offset = size(view, "byteOffset", where)
        size(view, "byteStride", where, least=1)
        if offset + length > buffer_sizes[b]:
            raise _GltfInvalid(f"{where} runs past the end of buffers[{b}] (bytes {offset} to {offset + length} "
                               f"of {buffer_sizes[b]})")
        view_lengths.append(length)

    accessors: list[tuple[str, int, int]] = []  # (type, component type, count)
    blank = 0
    for i, accessor in enumerate(items["accessors"]):
        where = f"accessors[{i}]"
        component = accessor.get("componentType")
        if not _is_int(component) or component not in _COMPONENT_BYTES:
            raise _GltfInvalid(f"{where}.componentType is {component!r}, not a glTF component type")
        kind = accessor.get("type")
        if not isinstance(kind, str) or kind not in _TYPE_COMPONENTS:
            raise _GltfInvalid(f"{where}.type is {kind!r}, not one of {', '.join(_TYPE_COMPONENTS)}")
        count = size(accessor, "count", where, required=True)
        element = _COMPONENT_BYTES[component] * _TYPE_COMPONENTS[kind]
        offset = size(accessor, "byteOffset", where)
        v = index(accessor, "bufferView", "bufferViews", where)
        if v is None:
            blank += count * element
            if blank > MAX_BLANK_ACCESSOR_BYTES:
                raise _GltfInvalid(f"{where} holds no data but asks for {count} elements")
        elif count:
            stride = items["bufferViews"][v].get("byteStride", element)
            need = offset + (count - 1) * stride + element
            if need > view_lengths[v]:
                raise _GltfInvalid(f"{where} needs {need} bytes, but bufferViews[{v}] holds {view_lengths[v]}")
        accessors.append((kind, component, count))

    for i, mesh in enumerate(items["meshes"]):
        where = f"meshes[{i}]"
        name_of(mesh, where)
        primitives = mesh.get("primitives")
        if not isinstance(primitives, list) or not all(isinstance(p, dict) for p in primitives):
            raise _GltfInvalid(f"{where}.primitives is not a list of objects")
        for j, primitive in enumerate(primitives):
            _check_primitive(primitive, f"{where}.primitives[{j}]", accessors, index)

    # Broken texture references only cost the texture (see _gltf_image_warnings);
    # the loader gives up on broken material values.
    for i, material in enumerate(items["materials"]):
        where = f"materials[{i}]"
        pbr = material.get("pbrMetallicRoughness", {})
        if not isinstance(pbr, dict):
            raise _GltfInvalid(f"{where}.pbrMetallicRoughness is not an object")
        where_pbr = f"{where}.pbrMetallicRoughness"
        if "baseColorFactor" in pbr and not _numbers(pbr["baseColorFactor"], (3, 4)):
            raise _GltfInvalid(f"{where_pbr}.baseColorFactor is not 3 or 4 numbers")
        for key in ("metallicFactor", "roughnessFactor"):
            if key in pbr and not _is_number(pbr[key]):
                raise _GltfInvalid(f"{where_pbr}.{key} is not a number")
        if "emissiveFactor" in material and not (
                _numbers(material["emissiveFactor"], (3,)) and min(material["emissiveFactor"]) >= 0):
            raise _GltfInvalid(f"{where}.emissiveFactor is not 3 numbers of at least 0")
        if "alphaCutoff" in material and not _is_number(material["alphaCutoff"]):
            raise _GltfInvalid(f"{where}.alphaCutoff is not a number")
        if "alphaMode" in material and material["alphaMode"] not in ("OPAQUE", "MASK", "BLEND"):
            raise _GltfInvalid(f"{where}.alphaMode is {material['alphaMode']!r}, not OPAQUE, MASK or BLEND")

    for i, image in enumerate(items["images"]):
        where = f"images[{i}]"
        if "uri" in image and not isinstance(image["uri"], str):
            raise _GltfInvalid(f"{where}.uri is not a string")
        index(image, "bufferView", "bufferViews", where)

    for i, node in enumerate(items["nodes"]):
        where = f"nodes[{i}]"
        name_of(node, where)
        if "cameras" in tree:
            index(node, "camera", "cameras", where)
        children = node.get("children", [])
        if not isinstance(children, list):
            raise _GltfInvalid(f"{where}.children is not a list")
        for k, child in enumerate(children):
            entry(child, "nodes", f"{where}.children[{k}]")
        for key, sizes in (("matrix", (16,)), ("translation", (3,)), ("rotation", (4,)), ("scale", (3,))):
            if key in node and not _numbers(node[key], sizes):
                raise _GltfInvalid(f"{where}.{key} is not {sizes[0]} numbers")

    for i, scene in enumerate(items["scenes"]):
        roots = scene.get("nodes", [])
        if not isinstance(roots, list):
            raise _GltfInvalid(f"scenes[{i}].nodes is not a list")
        for k, root in enumerate(roots):
            entry(root, "nodes", f"scenes[{i}].nodes[{k}]")
    if "scenes" in tree:
        if not items["scenes"]:
            raise _GltfInvalid("'scenes' is empty")
        index(tree, "scene", "scenes", "the file")
    return uris


def _check_primitive(primitive: dict[str, Any], where: str, accessors: list[tuple[str, int, int]],
                     index: Callable[..., int | None]) -> None:
    mode = primitive.get("mode", _TRIANGLES)
    attributes = primitive.get("attributes")
    if not isinstance(attributes, dict):
        raise _GltfInvalid(f"{where} has no 'attributes' object")
    if mode not in _DRAWN_MODES:
        return  # skipped by the loader
    for name in attributes:
        # Colours are read leniently; these are not.
        if name in ("POSITION", "NORMAL", "TEXCOORD_0") or name.startswith("_"):
            index(attributes, name, "accessors", f"{where}.attributes")
    if "POSITION" not in attributes:
        raise _GltfInvalid(f"{where} has no POSITION attribute")
    for name, kind in (("POSITION", "VEC3"), ("NORMAL", "VEC3"), ("TEXCOORD_0", "VEC2")):
        if name in attributes and accessors[attributes[name]][0] != kind:
            raise _GltfInvalid(f"{where}.attributes.{name} is {accessors[attributes[name]][0]}, not {kind}")
    if mode not in (_TRIANGLES, _STRIP):
        return
    index(primitive, "material", "materials", where)
    indices = index(primitive, "indices", "accessors", where)
    if indices is not None:
        kind, component, count = accessors[indices]
        if kind != "SCALAR" or component not in _INDEX_COMPONENTS:
            raise _GltfInvalid(f"{where}.indices is not a list of whole numbers (unsigned SCALAR)")
    else:
        count = accessors[attributes["POSITION"]][2]
    if mode == _TRIANGLES and count % 3:
        raise _GltfInvalid(f"{where} has {count} corners, which is not a whole number of triangles")


def _buffer_bytes(source: _Source) -> list[bytes | None]:
    """The data of each glTF buffer as the loader got it; None where unknown."""
    result: list[bytes | None] = []
    binary_used = False
    for buffer in source.gltf.get("buffers", []):
        uri = buffer.get("uri")
        if uri is None:
            result.append(None if binary_used else source.glb_binary)
            binary_used = True
        elif uri.startswith("data:"):
            try:
                result.append(base64.b64decode(uri[uri.index("base64,") + 7:]))
            except (binascii.Error, ValueError):
                result.append(None)
        else:
            result.append(source.resolver.record.buffers.get(uri))
    return result


def _check_buffer_sizes(source: _Source) -> None:
    for i, (buffer, data) in enumerate(zip(source.gltf.get("buffers", []), _buffer_bytes(source))):
        if data is not None and len(data) < buffer["byteLength"]:
            name = f" ({buffer['uri']!r})" if "uri" in buffer and not buffer["uri"].startswith("data:") else ""
            raise _GltfInvalid(f"buffers[{i}]{name} holds {len(data)} bytes, fewer than the {buffer['byteLength']} "
                               "it is said to hold")


def _gltf_image_warnings(path: Path, source: _Source) -> list[str]:
    """Warnings for base-colour images inside the model that do not open:
    the mesh loader drops them without a word. Image files beside the model
    are checked as they are read."""
    tree = source.gltf
    images, textures = tree.get("images", []), tree.get("textures", [])
    buffers: list[bytes | None] | None = None
    result = []
    seen: set[int] = set()
    for i, material in enumerate(tree.get("materials", [])):
        name = f"material {material['name']!r}" if material.get("name") else f"materials[{i}]"
        texture = material.get("pbrMetallicRoughness", {}).get("baseColorTexture")
        if texture is None:
            continue
        t = texture.get("index") if isinstance(texture, dict) else None
        entry = textures[t] if isinstance(t, int) and not isinstance(t, bool) and 0 <= t < len(textures) else None
        if entry is not None and "extensions" in entry:
            continue  # the image comes by way of an extension
        j = entry.get("source") if entry is not None else None
        if not (isinstance(j, int) and not isinstance(j, bool) and 0 <= j < len(images)):
            result.append(f"{path}: the texture of {name} refers to an image that is not there; "
                          "rendering without it")
            continue
        if j in seen:
            continue
        seen.add(j)
        image = images[j]
        blob: bytes | None = None
        uri = image.get("uri")
        if isinstance(uri, str) and uri.startswith("data:") and "base64," in uri:
            try:
                blob = base64.b64decode(uri[uri.index("base64,") + 7:])
            except (binascii.Error, ValueError):
                blob = b""
        elif uri is None and "bufferView" in image:
            if buffers is None:
                buffers = _buffer_bytes(source)
            view = tree["bufferViews"][image["bufferView"]]
            data = buffers[view["buffer"]]
            if data is not None:
                start = view.get("byteOffset", 0)
                blob = data[start:start + view["byteLength"]]
        if blob is None:
            continue
        problem = image_problem(blob)
        if problem is not None:
            result.append(f"{path}: the texture of {name} (image {j}, inside the model) {problem}; "
                          "rendering without it")
    return result
