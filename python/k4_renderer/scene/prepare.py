"""Building an object's scene from its task: loading the models, placing
and sizing them, and checking the size of its views. This runs where the
files are (the client, for a cluster); the result travels to a renderer."""

from __future__ import annotations

import os
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from functools import partial
from typing import Any

import numpy as np
import numpy.typing as npt

import _k4_renderer as k4
from k4_renderer.core.defaults import FIT_FOOTPRINT, FIT_HEIGHT
from k4_renderer.core.errors import InputError
from k4_renderer.core.fixed_order import det3, matmul, transform
from k4_renderer.core.names import MAX_FULL_NAME_CHARS
from k4_renderer.core.notes import Note, said
from k4_renderer.formats.contained import load_contained
from k4_renderer.formats.loaded import LoadedModel, Poser
from k4_renderer.formats.model_data import ModelData
from k4_renderer.formats.normals import flat_faces
from k4_renderer.inputs.material_map import MESH_KINDS, MaterialMapping, mapping_notes
from k4_renderer.inputs.task import UP_MATRICES, ModelSpec, ObjectTask
from k4_renderer.inputs.views import view_matrix
from k4_renderer.scene.budget import check_memory, mesh_memory, model_bytes, object_memory, posed_memory
from k4_renderer.scene.extent import (
    UNPLACEABLE,
    Bounds,
    Extent,
    advice,
    grow_advice,
    projection,
    view_extent,
    world_bounds,
)
from k4_renderer.scene.frames import (
    chosen_clips,
    clip_labels,
    frame_durations,
    left_out_notes,
    plan_clips,
    renamed_clips,
)
from k4_renderer.scene.materials import module_material
from k4_renderer.scene.result import ClipFrames


@dataclass
class SceneMesh:
    """The arguments of one add_mesh call."""

    vertices: npt.NDArray[np.float32]
    normals: npt.NDArray[np.float32]
    uvs: npt.NDArray[np.float32]
    faces: npt.NDArray[np.uint32]
    face_materials: npt.NDArray[np.uint32]
    materials: list[dict[str, Any]]
    matrix: npt.NDArray[np.float64]
    translation: npt.NDArray[np.float64]
    mask: int

    def world_vertices(self) -> npt.NDArray[np.float64]:
        return transform(self.matrix, self.vertices) + self.translation

    def placed_vertices(self) -> npt.NDArray[np.float32]:
        """The vertices where the renderer puts them, in its precision."""
        m, t = self.matrix.astype(np.float32), self.translation.astype(np.float32)
        v = np.asarray(self.vertices, np.float32)
        x, y, z = v[:, 0], v[:, 1], v[:, 2]
        with np.errstate(invalid="ignore", over="ignore"):
            # The renderer's order (y, then x, then z, then the offset), so
            # the bounds are its own to the last bit; keep it.
            return np.stack([((m[r, 1] * y + m[r, 0] * x) + m[r, 2] * z) + t[r] for r in range(3)], axis=1)

    def add_to(self, context: k4.Context) -> None:
        context.add_mesh(
            self.vertices,
            self.normals,
            self.uvs,
            self.faces,
            self.face_materials,
            self.materials,  # type: ignore[arg-type]
            self.matrix.astype(np.float32),
            self.translation.astype(np.float32),
            mask=self.mask,
        )


# Model files are right-handed (glTF, FBX, COLLADA, OBJ, 3DS, PLY, STL); the
# game's world, as the renderer projects it, is left-handed. Entering it a
# model's z is mirrored, so nothing renders as its mirror image, and its
# front (+z, once standing on y) faces the viewer's lower right in view_000.
TO_GAME_WORLD = np.diag([1.0, 1.0, -1.0])


def model_matrix(spec: ModelSpec) -> npt.NDArray[np.float64]:
    t = np.radians(spec.rotate)
    c, s = np.cos(t), np.sin(t)
    turn = np.round(np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]]), 12)
    return matmul(matmul(turn, TO_GAME_WORLD), UP_MATRICES[spec.up].astype(np.float64)) * spec.scale


def scene_meshes(spec: ModelSpec, model: ModelData, materials: dict[str, MaterialMapping]) -> list[SceneMesh]:
    """The model split into one mesh per kind (drawn, ghost, mask) that its
    materials map to."""
    mapping = [spec.materials.get(m.name, materials.get(m.name)) for m in model.materials]
    module_materials = [module_material(m, mp) for m, mp in zip(model.materials, mapping)]
    kinds = np.array([MESH_KINDS[(mp.mesh if mp and mp.mesh else spec.mesh)] for mp in mapping], np.int64)
    face_kind = kinds[model.face_materials]
    matrix = model_matrix(spec)
    # A mirroring matrix turns faces inside out: their corners go the other way round.
    mirrored = det3(matrix) < 0
    translation = np.asarray(spec.offset, np.float64)
    # The module only carries the flat-shaded flag: the faces get their face normals here.
    flat = np.array([bool(mp and "flat-shaded" in mp.flags) for mp in mapping], bool)
    all_vertices, all_normals, all_uvs, all_faces = flat_faces(
        model.vertices, model.normals, model.uvs, model.faces, flat[model.face_materials]
    )
    meshes = []
    for kind in np.unique(face_kind):
        selected = face_kind == kind
        if selected.all() and len(all_vertices) == len(model.vertices):
            vertices, normals, uvs, faces = all_vertices, all_normals, all_uvs, all_faces
        else:
            # Unused vertices would still widen the rendered bounds.
            used, faces_flat = np.unique(all_faces[selected], return_inverse=True)
            vertices, normals, uvs = all_vertices[used], all_normals[used], all_uvs[used]
            faces = faces_flat.reshape(-1, 3).astype(np.uint32)
        meshes.append(
            SceneMesh(
                vertices,
                normals,
                uvs,
                np.ascontiguousarray(faces[:, ::-1]) if mirrored else faces,
                model.face_materials[selected],
                module_materials,
                matrix,
                translation,
                int(kind),
            )
        )
    return meshes


# A box as (lowest, highest) corners.
DrawnBox = tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]


def drawn_bounds(meshes: list[SceneMesh]) -> DrawnBox:
    """The box around what is drawn (mask meshes only cut it away)."""
    drawn = [m.world_vertices() for m in meshes if m.mask != k4.MESH_MASK] or [m.world_vertices() for m in meshes]
    points = np.concatenate(drawn)
    return points.min(axis=0), points.max(axis=0)


# The scalings and moves that placed an object, in order, so that every
# frame of an animation gets the same ones as its rest pose.
Steps = list[tuple[float, npt.NDArray[np.float64]]]


def _transform(
    meshes: list[SceneMesh], scale: float, centre: npt.NDArray[np.float64], steps: Steps | None = None
) -> None:
    """Scales the placed meshes by `scale` about `centre`, which goes to the origin."""
    if steps is not None:
        steps.append((scale, centre))
    for m in meshes:
        m.matrix = m.matrix * scale
        m.translation = (m.translation - centre) * scale


def fit_meshes(meshes: list[SceneMesh], upt: float, steps: Steps | None = None) -> None:
    """Scales and moves the object to stand on the origin, FIT_FOOTPRINT tiles across."""
    lo, hi = drawn_bounds(meshes)
    size = np.maximum(hi - lo, 1e-9)
    s = min(FIT_FOOTPRINT / max(size[0], size[2]), FIT_HEIGHT / size[1]) * upt
    _transform(meshes, s, np.array([(lo[0] + hi[0]) / 2, lo[1], (lo[2] + hi[2]) / 2]), steps)


def tiles_scale(
    size: npt.NDArray[np.float64], upt: float, height_tiles: float | None, width_tiles: float | None
) -> float:
    """The scale that makes an object of this size stand `height_tiles` tiles
    tall or `width_tiles` across (the larger of its x and z sizes); with
    both, the one that keeps it within both."""
    scales = []
    if height_tiles is not None:
        scales.append(height_tiles * upt / max(float(size[1]), 1e-9))
    if width_tiles is not None:
        scales.append(width_tiles * upt / max(float(size[0]), float(size[2]), 1e-9))
    return min(scales)


def size_meshes(meshes: list[SceneMesh], task: ObjectTask, steps: Steps | None = None) -> None:
    """Applies the task's sizing (height_tiles / width_tiles, about the
    origin) and grounding (the lowest drawn point to height 0)."""
    if task.height_tiles is not None or task.width_tiles is not None:
        lo, hi = drawn_bounds(meshes)
        _transform(meshes, tiles_scale(hi - lo, task.upt, task.height_tiles, task.width_tiles), np.zeros(3), steps)
    if task.ground:
        lo, _ = drawn_bounds(meshes)
        _transform(meshes, 1.0, np.array([0.0, lo[1], 0.0]), steps)


def load_scene(task: ObjectTask) -> tuple[list[SceneMesh], list[Note]]:
    """Loads every model of the task into meshes (animated ones in their
    rest pose), and its warnings."""
    loaded = _load(task)
    return loaded.meshes, loaded.warnings


@dataclass
class Placed:
    """A task's models placed in the game's world, in their rest pose."""

    meshes: list[SceneMesh]
    warnings: list[Note]
    steps: Steps
    by_model: list[list[SceneMesh]]  # each model's placed meshes, in task.models order
    posers: list[Poser | None]  # what poses each model, when it has clips
    inputs: tuple[str, ...]  # every file read: the task's source, then each model's
    data: int = 0  # bytes of the models' arrays and textures, as read
    memory: int = 0  # what its meshes take through preparing and rendering


def load_models(task: ObjectTask) -> list[LoadedModel]:
    """Each model of the task as its reader gives it, read in the loader process."""
    return [load_contained(spec.path, task.read_limits) for spec in task.models]


def _flag_notes(task: ObjectTask, models: list[LoadedModel]) -> list[Note]:
    """Once each, what a material map says that has no effect where it is
    used: on the faces of the models that have the material."""
    notes: dict[str, None] = {}
    for spec, loaded in zip(task.models, models):
        present = {m.name for m in loaded.model.materials}
        for name, mapping in (task.materials | spec.materials).items():
            if name in present:
                for note in mapping_notes(name, mapping, spec.mesh):
                    notes[note] = None
    return [said(task.source, n) for n in notes]


def place(task: ObjectTask, models: list[LoadedModel]) -> Placed:
    """The task's models (as load_models reads them) placed, sized and
    grounded as the task says. The same models give the same meshes
    wherever this runs."""
    data = [loaded.model for loaded in models]
    memory = mesh_memory(data)
    check_memory(task.source, memory, object_memory(), "its meshes")
    meshes: list[SceneMesh] = []
    warnings: list[Note] = []
    names: set[str] = set()
    by_model: list[list[SceneMesh]] = []
    posers: list[Poser | None] = []
    inputs = [os.path.realpath(task.source)]
    for spec, loaded in zip(task.models, models):
        model, poser = loaded.model, loaded.poser
        warnings.extend(model.warnings)
        names.update(m.name for m in model.materials)
        by_model.append(scene_meshes(spec, model, task.materials))
        meshes.extend(by_model[-1])
        posers.append(poser)
        inputs.extend(loaded.inputs)
        for unused in sorted(set(spec.materials) - {m.name for m in model.materials}):
            warnings.append(said(task.source, f"model {spec.path} has no material {unused!r}"))
    for unused in sorted(set(task.materials) - names):
        warnings.append(said(task.source, f"no model has a material {unused!r}"))
    warnings.extend(_flag_notes(task, models))
    _check_mesh_count(task, meshes)
    moving = [p for p in posers if p is not None]
    if moving:
        warnings.extend(left_out_notes(task.source, task.animation, moving[0]))
    steps: Steps = []
    if meshes:
        if task.fit:
            fit_meshes(meshes, task.upt, steps)
        size_meshes(meshes, task, steps)
    size = sum(model_bytes(m) for m in data)
    return Placed(meshes, warnings, steps, by_model, posers, tuple(dict.fromkeys(inputs)), size, memory)


def _check_mesh_count(task: ObjectTask, meshes: list[SceneMesh]) -> None:
    """Refuses a scene the renderer cannot hold, before it is posed or rendered."""
    if len(meshes) > k4.MAX_SCENE_MESHES:
        raise InputError(
            task.source,
            f"its models make {len(meshes)} meshes (one for each of a model's drawn, ghost and mask parts), "
            f"more than the {k4.MAX_SCENE_MESHES} one scene holds; join models, or render them as separate objects",
        )


def _load(task: ObjectTask) -> Placed:
    return place(task, load_models(task))


@dataclass
class FramePose:
    """The meshes of one animation frame; sprites of it are named
    CLIP_VIEW_FRAME."""

    clip: str  # the clip's name as sprite names carry it
    index: int
    meshes: list[SceneMesh]


def pose_frames(
    task: ObjectTask, loaded: Placed, wanted: range | None = None
) -> tuple[list[FramePose], list[ClipFrames]]:
    """Every frame of every clip to render (or those of `wanted`, by their
    place in render order), placed as the rest pose was; and every clip."""
    posers = [p for p in loaded.posers if p is not None]
    if not posers:
        if task.animation.clips:
            raise InputError(task.source, "has no animation clips to render (--clip names one)")
        return [], []
    model = posers[0]
    plan = plan_clips(task.source, task.animation, chosen_clips(task.animation, model))
    labels = clip_labels([clip for clip, _ in plan], renamed_clips(task.source, task.animation, model))
    count = sum(len(times) for _, times in plan) if wanted is None else len(wanted)
    if count:
        need = loaded.memory + posed_memory(loaded.data, count)
        check_memory(task.source, need, object_memory(), f"its meshes and {count} posed frames")
    frames: list[FramePose] = []
    clips: list[ClipFrames] = []
    n = -1  # the frame's place in render order
    for (clip, times), label in zip(plan, labels):
        full_name = clip.name[:MAX_FULL_NAME_CHARS]
        durations = frame_durations(times, clip.duration)
        clips.append(ClipFrames(label, clip.duration, times, durations, full_name=full_name))
        for index, t in enumerate(times):
            n += 1
            if wanted is not None and n not in wanted:
                continue
            meshes: list[SceneMesh] = []
            for spec, placed, poser in zip(task.models, loaded.by_model, loaded.posers):
                if poser is None:
                    meshes.extend(placed)  # a model that does not move is the same in every frame
                    continue
                own = next((c for c in poser.clips if c.name == clip.name), None)
                # Each clip's frames are timed from its first key.
                posed = scene_meshes(spec, poser.pose(own, t if own is None else own.start + t), task.materials)
                for scale, centre in loaded.steps:
                    _transform(posed, scale, centre)
                meshes.extend(posed)
            frames.append(FramePose(label, index, meshes))
    return frames, clips


@dataclass
class PreparedObject:
    """A task with its models loaded: everything a renderer needs, and
    nothing that refers to files, so it can travel to another machine."""

    task: ObjectTask
    meshes: list[SceneMesh]
    warnings: list[Note]
    load_seconds: float
    frames: list[FramePose] = field(default_factory=list)  # an animated object's, in render order
    clips: list[ClipFrames] = field(default_factory=list)
    inputs: tuple[str, ...] = ()  # every file read for it, resolved: its source first


def scene_bounds(meshes: list[SceneMesh], frames: list[FramePose] | None = None) -> Bounds | None:
    """The box around the meshes and the frames' meshes where the renderer puts them."""
    everything = meshes + [m for f in frames or [] for m in f.meshes]
    return world_bounds([m.placed_vertices() for m in everything])


def view_extents(task: ObjectTask, bounds: Bounds | None) -> list[Extent]:
    """Every view's frame of a scene with these bounds."""
    return [view_extent(bounds, view_matrix(angle, task.views.tilt), task.upt) for angle in task.views.angles]


# An object none of whose views covers more pixels a side than this was
# most likely made in other units (centimetres): it is said, with advice.
TINY_SIDE = 4


def tiny_warning(task: ObjectTask, extents: list[Extent]) -> Note | None:
    """A warning for an object whose views (of these extents) are too small
    to show, unless its size was asked for."""
    if not extents or task.fit or task.height_tiles is not None or task.width_tiles is not None:
        return None
    largest = max(extents, key=lambda e: e.side)
    if largest.side - 3 >= TINY_SIDE:  # the frame has a pixel of margin and one of rounding
        return None
    scale = task.models[0].scale if len(task.models) == 1 else None
    return said(
        task.source,
        f"every view is at most {largest.width - 2} x {largest.height - 2} px, so small the model "
        f"may be in other units (centimetres?); {grow_advice(largest, scale, task.upt)}",
    )


def check_extent(task: ObjectTask, drawn: Callable[[], DrawnBox], max_size: int, extents: list[Extent]) -> None:
    """Refuses an object whose views (of these extents) would be larger than
    `max_size` pixels on a side, before anything is rendered, saying what
    would fit; `drawn` gives the box around its drawn rest pose, for the advice."""
    for extent in extents:
        if extent == UNPLACEABLE:
            # No number of ours can say how much smaller: the size is past
            # single precision. --fit places it from the model's own size,
            # unless the tile's size is what overflows.
            fix = (
                f"try an --upt nearer 1 (it is {task.upt:g})"
                if task.fit or not np.isfinite(projection(task.upt)).all()
                else "try --fit"
            )
            raise InputError(
                task.source, f"a view would be larger than single precision can place (past 3.4e+38); {fix}"
            )
        if extent.side > max_size:
            scale = task.models[0].scale if len(task.models) == 1 else None
            lo, hi = drawn()
            tiles = ((hi[1] - lo[1]) / task.upt, max(hi[0] - lo[0], hi[2] - lo[2]) / task.upt)
            raise InputError(
                task.source,
                f"a view would be {extent.width} x {extent.height} px "
                f"(limit {max_size}); "
                f"{advice(extent, max_size, scale, task.upt, task.fit, tiles)}",
            )


def prepare(task: ObjectTask, max_size: int | None = None) -> PreparedObject:
    """Loads the task's models. Raises InputError for unusable inputs, and
    for views larger than `max_size` pixels a side when that is given."""
    start = time.perf_counter()
    loaded = _load(task)
    frames, clips = pose_frames(task, loaded)
    # Every view's frame, worked out once for both checks.
    extents = view_extents(task, scene_bounds(loaded.meshes, frames)) if loaded.meshes else []
    if max_size is not None:
        check_extent(task, partial(drawn_bounds, loaded.meshes), max_size, extents)
    tiny = tiny_warning(task, extents)
    warnings = loaded.warnings + ([tiny] if tiny is not None else [])
    return PreparedObject(task, loaded.meshes, warnings, time.perf_counter() - start, frames, clips, loaded.inputs)
