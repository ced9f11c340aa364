"""Loading model files into the arrays and materials the renderer takes:
OBJ through the importer's exact OBJ reader; glTF / GLB 2, FBX, COLLADA and
3DS through the importer on the Open Asset Import Library (glTF after
checks of its JSON that say what is wrong in a user's words); STL by its own
exact reader; PLY through the mesh loader."""

from __future__ import annotations

import binascii
import io
import logging
import math
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import trimesh
from PIL import Image

from k4_renderer.assets import AssetResolver, quoted
from k4_renderer.errors import InputError
from k4_renderer.files import DEFAULT_MAX_TEXTURE_SIZE, MAX_MODEL_BYTES, read_regular_file
from k4_renderer.gltf_checks import MAX_BLANK_ACCESSOR_BYTES as MAX_BLANK_ACCESSOR_BYTES
from k4_renderer.gltf_checks import (NOT_GLTF, GltfInvalid, Unshown, buffer_bytes, check_buffer_sizes, glb_parts,
                                     gltf_check, gltf_image_warnings, gltf_unshown, parse_json)
from k4_renderer.imported import ImportedModel
from k4_renderer.materials import DEFAULT_COLOUR, SurfaceMaterial, srgb8_to_linear
from k4_renderer.gltf_accessors import geometry_problem
from k4_renderer.model_data import LARGEST_COORDINATE, ModelData, check_vertices, concatenate_parts
from k4_renderer.normals import corner_normals, placed_normals
from k4_renderer.obj_files import load_obj
from k4_renderer.painted import VERTEX_COLOUR_MATERIAL as VERTEX_COLOUR_MATERIAL
from k4_renderer.painted import Part, flat_colours, paint
from k4_renderer.ply_text import ply_as_utf8
from k4_renderer.stl_files import load_stl
from k4_renderer.textures import TEXTURE_REFUSE_FACTOR as TEXTURE_REFUSE_FACTOR
from k4_renderer.textures import Textures

FloatArray = npt.NDArray[np.float32]
IndexArray = npt.NDArray[np.uint32]

MODEL_SUFFIXES = {".obj": "obj", ".glb": "glb", ".gltf": "gltf", ".ply": "ply", ".stl": "stl", ".fbx": "fbx",
                  ".dae": "dae", ".3ds": "3ds"}
# Read by the importer alone, with no checks of their own.
IMPORTER_TYPES = {"fbx", "dae", "3ds"}

# Named materials a model uses that the renderer cannot show all of, at most
# this many in one warning.
NAMES_IN_A_WARNING = 3

# Z-up to Y-up: (x, y, z) -> (x, z, -y).
UP_MATRICES: dict[str, FloatArray] = {
    "y": np.eye(3, dtype=np.float32),
    "z": np.array([[1, 0, 0], [0, 0, 1], [0, -1, 0]], np.float32),
}


def is_model_file(path: Path) -> bool:
    return path.suffix.lower() in MODEL_SUFFIXES



class _MeshProblem(Exception):
    """Geometry that cannot be rendered; `reason` says why in words."""

    def __init__(self, reason: str, kind: str = "") -> None:
        super().__init__(reason)
        self.reason = reason
        self.kind = kind  # "vertex", "face" or ""


@dataclass
class _Source:
    """A model file made ready for the mesh loader."""

    stream: io.BytesIO
    resolver: AssetResolver
    gltf: Any = None  # the parsed glTF JSON
    glb_binary: bytes | None = None


def load_model(path: Path, max_texture_size: int = DEFAULT_MAX_TEXTURE_SIZE) -> ModelData:
    """Reads a model file; InputError for anything that keeps it from
    rendering, warnings for textures and libraries it renders without.
    Textures with more than `max_texture_size` squared texels are scaled down."""
    file_type = MODEL_SUFFIXES.get(path.suffix.lower())
    if file_type is None:
        raise InputError(path, f"not a model file (expected one of {', '.join(sorted(MODEL_SUFFIXES))})")
    if file_type in IMPORTER_TYPES:
        return _imported(path, max_texture_size)[0]
    data = read_regular_file(path, MAX_MODEL_BYTES, "model file")
    if not data or data.isspace():
        raise InputError(path, "file is empty")
    if file_type == "stl":
        return load_stl(path, data)
    if file_type == "obj":
        textures = Textures(path, max_texture_size)
        model, resolver, glowing = load_obj(path, data, textures)
        _add_warnings(model, path, resolver, textures, Unshown(emissive=glowing))
        return model
    source = _prepare(path, file_type, data)
    del data
    if source.gltf is not None:
        return _gltf_still(path, file_type, source, max_texture_size)[0]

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
        raise _load_failure(path, file_type, e) from None
    finally:
        logger.setLevel(level)

    textures = Textures(path, max_texture_size)
    try:
        model = _scene_arrays(scene, path, textures)
    except _MeshProblem as e:
        raise InputError(path, e.reason) from None
    except (ValueError, IndexError) as e:
        raise InputError(path, f"broken {file_type.upper()} data: {e}") from None
    _add_warnings(model, path, resolver, textures, Unshown())
    return model


def _add_warnings(model: ModelData, path: Path, resolver: AssetResolver, textures: Textures,
                  unshown: Unshown) -> None:
    """What the model renders without, in the order a user meets it."""
    model.warnings = [f"{path}: cannot find {quoted(name)}; rendering without it" for name in resolver.missing]
    model.warnings += [f"{path}: {resolver.kind(name)} {quoted(name)} {why}; rendering without it"
                       for name, why in resolver.refused.items()]
    model.warnings += textures.warnings
    model.warnings += _unshown_warnings(path, unshown)
    model.animated = unshown.animated


def _gltf_still(path: Path, file_type: str, source: _Source,
                max_texture_size: int) -> tuple[ModelData, ImportedModel]:
    """A glTF or GLB file read by the importer, after the checks of its JSON
    and its buffers that put what is wrong in a user's words."""
    resolver = source.resolver
    for name in sorted(resolver.record.buffer_names):
        if name.startswith("data:"):
            continue
        try:
            resolver.get(name)
        except FileNotFoundError:
            if name in resolver.refused:
                raise InputError(path, f"buffer {quoted(name)} (referenced by the model) {resolver.refused[name]}")
            raise InputError(path, f"cannot find buffer {quoted(name)} (referenced by the model)") from None
    try:
        check_buffer_sizes(source.gltf, source.glb_binary, resolver.record.buffers)
    except GltfInvalid as e:
        raise InputError(path, f"{NOT_GLTF[file_type]} ({e})") from None
    problem = geometry_problem(source.gltf, buffer_bytes(source.gltf, source.glb_binary, resolver.record.buffers),
                               LARGEST_COORDINATE)
    if problem is not None:
        words, of_a_face = problem
        raise InputError(path, f"{NOT_GLTF[file_type]} ({words})" if of_a_face else words)
    imported = ImportedModel(path, max_texture_size, tree=(source.gltf, source.glb_binary))
    model = imported.pose()
    unshown = gltf_unshown(source.gltf)
    model.warnings = (imported.warnings
                      + gltf_image_warnings(path, source.gltf, source.glb_binary, resolver.record.buffers)
                      + imported.texture_warnings + model.warnings[len(imported.warnings):]
                      + _unshown_warnings(path, unshown))
    model.animated = bool(imported.animated_clips)
    return model, imported


def _imported(path: Path, max_texture_size: int) -> tuple[ModelData, ImportedModel]:
    imported = ImportedModel(path, max_texture_size)
    rest = imported.pose()
    rest.animated = bool(imported.animated_clips)
    return rest, imported


def load_model_and_clips(path: Path, max_texture_size: int) -> tuple[ModelData, ImportedModel | None]:
    """The model as load_model gives it, and, when it has clips to render,
    the importer's reading of it to pose them; each file is read once."""
    file_type = MODEL_SUFFIXES.get(path.suffix.lower())
    if file_type in IMPORTER_TYPES:
        rest, imported = _imported(path, max_texture_size)
        return rest, imported if rest.animated else None
    if file_type in ("gltf", "glb"):
        data = read_regular_file(path, MAX_MODEL_BYTES, "model file")
        if not data or data.isspace():
            raise InputError(path, "file is empty")
        rest, imported = _gltf_still(path, file_type, _prepare(path, file_type, data), max_texture_size)
        return rest, imported if rest.animated else None
    return load_model(path, max_texture_size), None


def _prepare(path: Path, file_type: str, data: bytes) -> _Source:
    if file_type in ("gltf", "glb"):
        binary = None
        if file_type == "gltf":
            try:
                text = data.decode("utf-8-sig")
            except UnicodeDecodeError as e:
                raise InputError(path, f"not UTF-8 text (byte {e.start})") from None
            json_text = text
        else:
            json_text, binary = glb_parts(path, data)
        try:
            tree = parse_json(json_text)
            uris = gltf_check(tree, file_type == "glb", None if binary is None else len(binary))
        except GltfInvalid as e:
            raise InputError(path, f"{NOT_GLTF[file_type]} ({e})") from None
        # The importer reads the file itself; the tree is for the checks and the warnings.
        return _Source(io.BytesIO(), AssetResolver(path, buffer_names=uris), gltf=tree, glb_binary=binary)
    return _Source(io.BytesIO(ply_as_utf8(data)), AssetResolver(path))


def _load_failure(path: Path, file_type: str, error: Exception) -> InputError:
    """The error for a file the mesh loader gave up on, in a user's words."""
    return InputError(path, f"cannot read {file_type.upper()} data: {_words(error)}")


def _words(error: Exception) -> str:
    if isinstance(error, binascii.Error):
        return "data inside it is not valid base64"
    text = str(error).strip()
    # Lookups and assertions inside the loader say nothing a user can act on.
    if not text or isinstance(error, (AssertionError, KeyError, IndexError, TypeError, AttributeError)):
        return "its parts do not fit together"
    return text.splitlines()[0]


def _scene_arrays(scene: trimesh.Scene, path: Path, textures: Textures) -> ModelData:
    parts: list[Part] = []
    nodes = list(scene.graph.nodes_geometry)
    for node in nodes:
        transform, name = scene.graph[node]
        mesh = scene.geometry.get(name)
        if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
            continue
        where = f"mesh {name!r}: " if len(nodes) > 1 else ""
        parts.append(_mesh_arrays(path, mesh, np.asarray(transform, np.float64), textures, where))
    if not parts:
        raise InputError(path, "has no faces (only points, lines or nothing)")
    paint(parts, textures)
    return concatenate_parts([p.model for p in parts], path)


def _mesh_arrays(path: Path, mesh: trimesh.Trimesh, transform: npt.NDArray[np.float64], textures: Textures,
                 where: str) -> Part:
    vertices = np.asarray(mesh.vertices, np.float64)
    faces = np.asarray(mesh.faces, np.int64)
    check_vertices(path, vertices, where, "")
    placed = not np.allclose(transform, np.eye(4))
    linear = transform[:3, :3]
    if placed:
        if not np.isfinite(transform).all():
            raise _MeshProblem(f"{where}the node placing it holds a number that is not finite")
        vertices = vertices @ linear.T + transform[:3, 3]
        check_vertices(path, vertices, where, " once placed in the scene")
        if np.linalg.det(linear) < 0:
            # A mirroring node turns the faces inside out unless their corners turn too.
            faces = faces[:, ::-1]
    vertices32 = vertices.astype(np.float32)
    faces32 = faces.astype(np.uint32)
    if len(faces) and (faces.min() < 0 or faces.max() >= len(vertices)):
        bad = int(faces.max()) if faces.max() >= len(vertices) else int(faces.min())
        raise _MeshProblem(f"{where}a face refers to vertex index {bad}, but there are only {len(vertices)} "
                           "vertices", "face")

    uvs = _uvs(mesh)
    painted = None
    visual: Any = mesh.visual
    if getattr(visual, "kind", None) == "vertex":
        colours = np.asarray(visual.vertex_colors, np.float64)[:, :3]
        painted = np.clip(np.rint(colours), 0, 255).astype(np.uint8)[faces]
        materials: list[SurfaceMaterial] = []
        face_materials = np.zeros(len(faces), np.uint32)  # set when the colours are baked
    else:
        materials, face_materials = _materials(mesh, textures)

    # Normals the file carries are kept; otherwise they are computed here.
    if "vertex_normals" in mesh._cache.cache and len(mesh._cache.cache["vertex_normals"]) == len(vertices):
        normals = np.asarray(mesh._cache.cache["vertex_normals"], np.float64)
        if placed:
            normals = placed_normals(normals, linear)
        if np.isfinite(normals).all():
            normals32 = normals.astype(np.float32)
            return Part(ModelData(vertices32, normals32, uvs, faces32, face_materials, materials), painted)
    split_v, split_n, split_f = corner_normals(vertices32, faces32)
    split_uv = uvs[faces32.reshape(-1)]
    return Part(ModelData(split_v, split_n, split_uv, split_f, face_materials, materials), painted)


def _uvs(mesh: trimesh.Trimesh) -> FloatArray:
    uv = getattr(mesh.visual, "uv", None)
    if getattr(mesh.visual, "kind", None) != "texture" or uv is None or len(uv) != len(mesh.vertices):
        return np.zeros((len(mesh.vertices), 2), np.float32)
    uv = np.asarray(uv, np.float32).copy()
    uv[:, 1] = 1.0 - uv[:, 1]  # the loader puts v = 0 at the bottom of the image
    uv[~np.isfinite(uv)] = 0.0
    return uv


def _materials(mesh: trimesh.Trimesh, textures: Textures) -> tuple[list[SurfaceMaterial], IndexArray]:
    visual: Any = mesh.visual
    count = len(mesh.faces)
    if getattr(visual, "kind", None) == "face":
        return flat_colours(np.asarray(visual.face_colors, np.float64)[:, :3])
    material = getattr(visual, "material", None)
    return [_surface(material, textures)], np.zeros(count, np.uint32)


def _stand_in(material: Any) -> bool:
    """Whether `material` is the one the mesh loader makes up for a mesh
    with texture coordinates but no material: no values from a file, and a
    grey image that was never read from one."""
    if not isinstance(material, trimesh.visual.material.SimpleMaterial) or material.kwargs:
        return False
    return material.image is not None and getattr(material.image, "format", None) is None


def _surface(material: Any, textures: Textures) -> SurfaceMaterial:
    if not isinstance(material, trimesh.visual.material.SimpleMaterial) or _stand_in(material):
        return SurfaceMaterial("")
    name = str(getattr(material, "name", "") or "")
    image = getattr(material, "image", None)
    # The loader fills in a dark grey where the file gives no colour.
    colour = material.diffuse if material.kwargs.get("kd") is not None else None
    texture = None if image is None else textures.texels(image, name)
    rgb = DEFAULT_COLOUR
    if colour is not None:
        linear = srgb8_to_linear(np.asarray(colour, np.uint8)[:3])
        rgb = (float(linear[0]), float(linear[1]), float(linear[2]))
    specular = 0.0
    exponent = 16.0
    spec = getattr(material, "specular", None)
    if spec is not None and getattr(material, "kwargs", {}).get("ks") is not None:
        specular = float(np.mean(np.asarray(spec, np.float64)[:3]) / 255.0)
    glossiness = getattr(material, "glossiness", None)
    if glossiness is not None and math.isfinite(float(glossiness)):
        exponent = float(min(max(float(glossiness), 1.0), 256.0))
    return SurfaceMaterial(name, rgb, texture, specular, exponent)


def _unshown_warnings(path: Path, found: Unshown) -> list[str]:
    lines = []
    for names, what, instead in [
        (found.emissive, "emissive colours are not rendered yet", "rendering the base colour"),
        (found.texture_transform, "texture transforms (KHR_texture_transform) are not applied yet",
         "rendering the textures untransformed"),
        (found.specular_glossiness, "specular-glossiness materials (KHR_materials_pbrSpecularGlossiness) are not "
                                    "rendered yet", "rendering an approximation of the diffuse colour"),
    ]:
        if names:
            more = f" and {len(names) - NAMES_IN_A_WARNING} more" if len(names) > NAMES_IN_A_WARNING else ""
            listed = f"material{'s' if len(names) > 1 else ''} {', '.join(names[:NAMES_IN_A_WARNING])}{more}"
            lines.append(f"{path}: {what} ({listed}); {instead}")
    return lines


