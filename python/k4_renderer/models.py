"""Loading model files (OBJ + MTL, glTF / GLB 2, PLY, STL) into the arrays
and materials the renderer takes."""

from __future__ import annotations

import io
import logging
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import trimesh

from k4_renderer.assets import AssetResolver
from k4_renderer.errors import InputError
from k4_renderer.materials import SurfaceMaterial, srgb8_to_linear
from k4_renderer.normals import corner_normals
from k4_renderer.triangulate import triangulate_obj_text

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


def load_model(path: Path) -> ModelData:
    """Reads a model file; InputError for anything that keeps it from rendering."""
    file_type = MODEL_SUFFIXES.get(path.suffix.lower())
    if file_type is None:
        raise InputError(path, f"not a model file (expected one of {', '.join(sorted(MODEL_SUFFIXES))})")
    data = _read_bytes(path)
    if not data.strip():
        raise InputError(path, "file is empty")
    stream: io.BytesIO
    if file_type in ("obj", "gltf"):
        try:
            text = data.decode("utf-8-sig")
        except UnicodeDecodeError as e:
            raise InputError(path, f"not UTF-8 text (byte {e.start})") from None
        if file_type == "obj":
            try:
                text = triangulate_obj_text(text)
            except (ValueError, IndexError) as e:
                raise InputError(path, f"broken OBJ data ({e})") from None
        stream = io.BytesIO(text.encode("utf-8"))
    else:
        stream = io.BytesIO(data)

    resolver = AssetResolver(path)
    logger = logging.getLogger("trimesh")
    level = logger.level
    logger.setLevel(logging.CRITICAL)  # what matters is reported below
    try:
        scene = trimesh.load_scene(stream, file_type=file_type, resolver=resolver, process=False)
    except InputError:
        raise
    except Exception as e:  # the loader raises many kinds on broken files
        reason = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise InputError(path, f"cannot read {file_type.upper()} data: {reason}") from None
    finally:
        logger.setLevel(level)

    try:
        model = _scene_arrays(scene, path)
    except (ValueError, IndexError) as e:
        raise InputError(path, f"broken {file_type.upper()} data: {e}") from None
    model.warnings = [f"{path}: cannot find {name!r}; rendering without it" for name in resolver.missing]
    return model


def _read_bytes(path: Path) -> bytes:
    if not path.exists():
        raise InputError(path, "no such file")
    if path.is_dir():
        raise InputError(path, "is a folder, not a model file")
    try:
        return path.read_bytes()
    except OSError as e:
        raise InputError(path, f"cannot read: {e.strerror or e}") from None


def _scene_arrays(scene: trimesh.Scene, path: Path) -> ModelData:
    parts: list[ModelData] = []
    for node in scene.graph.nodes_geometry:
        transform, name = scene.graph[node]
        mesh = scene.geometry.get(name)
        if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
            continue
        parts.append(_mesh_arrays(mesh, np.asarray(transform, np.float64)))
    if not parts:
        raise InputError(path, "has no faces (only points, lines or nothing)")
    return _concatenate(parts, path)


def _mesh_arrays(mesh: trimesh.Trimesh, transform: npt.NDArray[np.float64]) -> ModelData:
    vertices = np.asarray(mesh.vertices, np.float64)
    faces = np.asarray(mesh.faces, np.int64)
    if not np.allclose(transform, np.eye(4)):
        vertices = vertices @ transform[:3, :3].T + transform[:3, 3]
    vertices32 = vertices.astype(np.float32)
    faces32 = faces.astype(np.uint32)
    if len(faces) and (faces.min() < 0 or faces.max() >= len(vertices)):
        raise ValueError("face refers to a missing vertex")

    uvs = _uvs(mesh)
    materials, face_materials = _materials(mesh)

    # Normals the file carries are kept; otherwise they are computed here.
    if "vertex_normals" in mesh._cache.cache and len(mesh._cache.cache["vertex_normals"]) == len(vertices):
        normals = np.asarray(mesh._cache.cache["vertex_normals"], np.float64)
        if not np.allclose(transform, np.eye(4)):
            normals = normals @ transform[:3, :3].T
        normals32 = normals.astype(np.float32)
        return ModelData(vertices32, normals32, uvs, faces32, face_materials, materials)
    split_v, split_n, split_f = corner_normals(vertices32, faces32)
    split_uv = uvs[faces32.reshape(-1)]
    return ModelData(split_v, split_n, split_uv, split_f, face_materials, materials)


def _uvs(mesh: trimesh.Trimesh) -> FloatArray:
    uv = getattr(mesh.visual, "uv", None)
    if getattr(mesh.visual, "kind", None) != "texture" or uv is None or len(uv) != len(mesh.vertices):
        return np.zeros((len(mesh.vertices), 2), np.float32)
    uv = np.asarray(uv, np.float32).copy()
    uv[:, 1] = 1.0 - uv[:, 1]  # the loader puts v = 0 at the bottom of the image
    return uv


def _materials(mesh: trimesh.Trimesh) -> tuple[list[SurfaceMaterial], IndexArray]:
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
    return [_surface(material)], np.zeros(count, np.uint32)


def _surface(material: Any) -> SurfaceMaterial:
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
    texture = None
    if image is not None:
        texture = srgb8_to_linear(np.asarray(image.convert("RGB"), np.uint8))
        if colour is not None and getattr(material, "baseColorFactor", None) is not None:
            texture = (texture * rgb).astype(np.float32)  # glTF multiplies the two
    specular = 0.0
    exponent = 16.0
    spec = getattr(material, "specular", None)
    if spec is not None and getattr(material, "kwargs", {}).get("ks") is not None:
        specular = float(np.mean(np.asarray(spec, np.float64)[:3]) / 255.0)
    glossiness = getattr(material, "glossiness", None)
    if glossiness is not None:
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
