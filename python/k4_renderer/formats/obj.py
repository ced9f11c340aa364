"""OBJ models (with their MTL libraries), read by the native importer's
exact OBJ reader: the same numbers and triangles whatever the machine."""

from __future__ import annotations

from pathlib import Path

import numpy as np

import _k4_import
from k4_renderer.core.arrays import FloatArray
from k4_renderer.core.errors import InputError
from k4_renderer.core.files import as_utf8
from k4_renderer.formats.assets import AssetResolver
from k4_renderer.formats.materials import SurfaceMaterial, unit_to_rgb8
from k4_renderer.formats.model_data import LARGEST_COORDINATE, ModelData, concatenate_parts
from k4_renderer.formats.mtl import LibraryMaterial, read_library, surface
from k4_renderer.formats.normals import corner_normals
from k4_renderer.formats.painted import Part, paint
from k4_renderer.formats.textures import Textures


def load_obj(path: Path, data: bytes, textures: Textures) -> tuple[ModelData, AssetResolver, list[str]]:
    """The model, the resolver that fetched its library and textures (with
    what it missed), and the quoted names of the materials in use that glow."""
    text = as_utf8(data)
    try:
        read = _k4_import.read_obj(text, largest=LARGEST_COORDINATE)
    except _k4_import.ReadError as e:
        raise InputError(path, str(e)) from None
    groups = read["groups"]
    if not groups:
        raise InputError(path, "has no faces (only points, lines or nothing)")
    library = read["library"]
    resolver = AssetResolver(
        path, [library] if library is not None else [], confine_references=textures.limits.confine_references
    )
    materials: dict[str, LibraryMaterial] = {}
    if library is not None:
        try:
            materials = read_library(resolver.get(library), resolver)
        except FileNotFoundError:
            pass  # the resolver has noted why
    parts = [_part(group, materials, textures) for group in groups]
    paint(parts, textures)
    model = concatenate_parts([p.model for p in parts], path)
    used = {str(g["material"]) for g in groups if g["material"] in materials}
    glowing = [repr(name) for name in sorted(used) if materials[name].glows]
    return model, resolver, glowing


def _part(group: _k4_import.ObjGroup, materials: dict[str, LibraryMaterial], textures: Textures) -> Part:
    vertices = np.asarray(group["positions"], np.float64).astype(np.float32)
    faces = np.asarray(group["faces"], np.uint32)
    count = len(vertices)
    uvs = np.zeros((count, 2), np.float32)
    painted = None
    material = materials.get(group["material"]) if group["material"] is not None else None
    if material is not None or group["uvs"] is not None:
        if group["uvs"] is not None:
            with np.errstate(over="ignore"):  # made 0 below, as every texture coordinate that is no number
                uvs = np.asarray(group["uvs"], np.float32).copy()
            uvs[:, 1] = 1.0 - uvs[:, 1]  # v = 0 is the bottom of the image in the file
            uvs[~np.isfinite(uvs)] = 0.0
        # A textured or library-coloured mesh shows that, not vertex colours.
        surfaces = [surface(material, textures) if material is not None else SurfaceMaterial("")]
    else:
        surfaces = [SurfaceMaterial("")]
        if group["colors"] is not None:
            painted = unit_to_rgb8(group["colors"])[faces]
    face_materials = np.zeros(len(faces), np.uint32)
    normals: FloatArray | None = None
    if group["normals"] is not None:
        with np.errstate(over="ignore"):  # a normal past single precision is as unusable as none
            normals = np.asarray(group["normals"], np.float64).astype(np.float32)
    if normals is not None and np.isfinite(normals).all():
        return Part(ModelData(vertices, normals, uvs, faces, face_materials, surfaces), painted)
    split_v, split_n, split_f = corner_normals(vertices, faces)
    return Part(ModelData(split_v, split_n, uvs[faces.reshape(-1)], split_f, face_materials, surfaces), painted)
