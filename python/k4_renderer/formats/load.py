"""Loading model files into the arrays and materials the renderer takes,
each format by its reader in one table (READERS), each giving a
LoadedModel: OBJ and STL by the importer's exact text readers,
PLY with numpy, glTF / GLB 2, FBX, COLLADA and 3DS by the importer on the
Open Asset Import Library (glTF after checks of its JSON that say what is
wrong in a user's words)."""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from k4_renderer.core.defaults import MAX_MODEL_BYTES
from k4_renderer.core.errors import GltfInvalid, InputError, quoted
from k4_renderer.core.files import read_regular_file
from k4_renderer.core.limits import ReadLimits
from k4_renderer.core.notes import note
from k4_renderer.formats.assets import AssetResolver, recording_reads
from k4_renderer.formats.gltf.accessors import geometry_problem
from k4_renderer.formats.gltf.checks import (
    NOT_GLTF,
    Unshown,
    buffer_bytes,
    buffer_uris,
    check_buffer_sizes,
    glb_parts,
    gltf_check,
    gltf_image_warnings,
    gltf_unshown,
    parse_json,
)
from k4_renderer.formats.importer import ImportedModel, unshown_notes
from k4_renderer.formats.kinds import MODEL_SUFFIXES
from k4_renderer.formats.loaded import LoadedModel
from k4_renderer.formats.model_data import LARGEST_COORDINATE, ModelData, concatenate_parts
from k4_renderer.formats.obj import load_obj
from k4_renderer.formats.painted import VERTEX_COLOUR_MATERIAL as VERTEX_COLOUR_MATERIAL
from k4_renderer.formats.painted import paint
from k4_renderer.formats.ply import load_ply
from k4_renderer.formats.stl import load_stl
from k4_renderer.formats.textures import Textures


def load(path: Path, limits: ReadLimits = ReadLimits()) -> LoadedModel:
    """Reads a model file by the reader of its suffix; InputError for
    anything that keeps it from rendering, warnings for textures and
    libraries it renders without. Textures with more than `limits.max_texture_size`
    squared texels are scaled down."""
    file_type = MODEL_SUFFIXES.get(path.suffix.lower())
    if file_type is None:
        raise InputError(path, f"not a model file (expected one of {', '.join(sorted(MODEL_SUFFIXES))})")
    with recording_reads() as read:
        loaded = READERS[file_type](path, limits)
    loaded.inputs = tuple(dict.fromkeys([os.path.realpath(path), *read.resolved]))
    loaded.opened = tuple(dict.fromkeys([os.path.abspath(path), *read.opened]))
    return loaded


def load_model(path: Path, limits: ReadLimits = ReadLimits()) -> ModelData:
    """The model in its rest pose, as `load` reads it."""
    return load(path, limits).model


def _read_obj(path: Path, limits: ReadLimits) -> LoadedModel:
    textures = Textures(path, limits)
    model, resolver, glowing = load_obj(path, _model_bytes(path), textures)
    _add_warnings(model, path, resolver, textures, Unshown(emissive=glowing))
    return LoadedModel(model)


def _read_ply(path: Path, limits: ReadLimits) -> LoadedModel:
    textures = Textures(path, limits)
    part, resolver = load_ply(path, _model_bytes(path), textures)
    paint([part], textures)
    model = concatenate_parts([part.model], path)
    _add_warnings(model, path, resolver, textures, Unshown())
    return LoadedModel(model)


def _read_stl(path: Path, limits: ReadLimits) -> LoadedModel:
    return LoadedModel(load_stl(path, _model_bytes(path)))


def _read_imported(path: Path, limits: ReadLimits) -> LoadedModel:
    """FBX, COLLADA and 3DS: read by the importer alone, with no checks of their own."""
    return _posed(ImportedModel(path, limits))


def _read_gltf(path: Path, limits: ReadLimits) -> LoadedModel:
    file_type = MODEL_SUFFIXES[path.suffix.lower()]
    model, imported = _gltf_still(path, file_type, _model_bytes(path), limits)
    return LoadedModel(model, imported if model.animated else None, imported.clips)


def _posed(imported: ImportedModel) -> LoadedModel:
    rest = imported.pose()
    rest.animated = bool(imported.animated_clips)
    return LoadedModel(rest, imported if rest.animated else None, imported.clips)


Reader = Callable[[Path, ReadLimits], LoadedModel]

# The one table of readers, by the format names of MODEL_SUFFIXES.
READERS: dict[str, Reader] = {
    "obj": _read_obj,
    "ply": _read_ply,
    "stl": _read_stl,
    "gltf": _read_gltf,
    "glb": _read_gltf,
    "fbx": _read_imported,
    "dae": _read_imported,
    "3ds": _read_imported,
}


def _model_bytes(path: Path) -> bytes:
    data = read_regular_file(path, MAX_MODEL_BYTES, "model file")
    if not data or data.isspace():
        raise InputError(path, "file is empty")
    return data


@dataclass
class _GltfSource:
    """A glTF file's JSON, checked, and what its buffers are fetched by."""

    resolver: AssetResolver
    gltf: Any
    glb_binary: bytes | None


def _gltf_source(path: Path, file_type: str, data: bytes, confine_references: bool) -> _GltfSource:
    binary = None
    if file_type == "gltf":
        try:
            json_text = data.decode("utf-8-sig")
        except UnicodeDecodeError as e:
            raise InputError(path, f"not UTF-8 text (byte {e.start})") from None
    else:
        json_text, binary = glb_parts(path, data)
    try:
        tree = parse_json(json_text)
        gltf_check(tree, file_type == "glb", None if binary is None else len(binary))
        uris = buffer_uris(tree)
    except GltfInvalid as e:
        raise InputError(path, f"{NOT_GLTF[file_type]} ({e})") from None
    return _GltfSource(AssetResolver(path, buffer_names=uris, confine_references=confine_references), tree, binary)


def _gltf_still(path: Path, file_type: str, data: bytes, limits: ReadLimits) -> tuple[ModelData, ImportedModel]:
    """A glTF or GLB file read by the importer, after the checks of its JSON
    and its buffers that put what is wrong in a user's words."""
    source = _gltf_source(path, file_type, data, limits.confine_references)
    resolver = source.resolver
    for name in sorted(resolver.record.buffer_names):
        if name.startswith("data:"):
            continue
        try:
            resolver.get(name)
        except FileNotFoundError:
            if name in resolver.refused:
                raise InputError(
                    path, f"buffer {quoted(name)} (referenced by the model) {resolver.refused[name]}"
                ) from None
            raise InputError(path, f"cannot find buffer {quoted(name)} (referenced by the model)") from None
    try:
        check_buffer_sizes(source.gltf, source.glb_binary, resolver.record.buffers)
    except GltfInvalid as e:
        raise InputError(path, f"{NOT_GLTF[file_type]} ({e})") from None
    problem = geometry_problem(
        source.gltf, buffer_bytes(source.gltf, source.glb_binary, resolver.record.buffers), LARGEST_COORDINATE
    )
    if problem is not None:
        words, of_a_face = problem
        raise InputError(path, f"{NOT_GLTF[file_type]} ({words})" if of_a_face else words)
    imported = ImportedModel(path, limits, tree=(source.gltf, source.glb_binary))
    model = imported.pose()
    unshown = gltf_unshown(source.gltf)
    model.warnings = (
        imported.warnings
        + gltf_image_warnings(path, source.gltf, source.glb_binary, resolver.record.buffers)
        + imported.texture_warnings
        + imported.pose_warnings
        + unshown_notes(path, unshown)
    )
    model.animated = bool(imported.animated_clips)
    return model, imported


def _add_warnings(model: ModelData, path: Path, resolver: AssetResolver, textures: Textures, unshown: Unshown) -> None:
    """What the model renders without, in the order a user meets it."""
    model.warnings = [note(path, "missing", name) for name in resolver.missing]
    model.warnings += [
        note(path, "refused", name, detail=why, subject=resolver.kind(name)) for name, why in resolver.refused.items()
    ]
    model.warnings += textures.warnings
    model.warnings += unshown_notes(path, unshown)
    model.animated = unshown.animated
