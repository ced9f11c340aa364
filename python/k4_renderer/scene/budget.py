"""What one object may take of the memory of the process that renders it:
its models as read, the meshes made of them and the renderer's copy, every
posed frame, every sprite. Worked out from sizes the plan already knows and
refused before it is spent, in one line, so that a file whose loader
stayed within its limits cannot then take the run's memory."""

from __future__ import annotations

from pathlib import Path

from k4_renderer.core.defaults import OBJECT_MEMORY, MiB
from k4_renderer.core.errors import InputError
from k4_renderer.formats.contained import machine_memory
from k4_renderer.formats.model_data import ModelData

# Measured: preparing a model holds about three copies of its arrays at once
# (as read, placed, and the meshes handed on); the renderer adds its own,
# and its ray-tracing structure takes about this much a triangle.
MESH_COPIES = 4
BYTES_PER_TRIANGLE = 64
# A posed frame is held as its meshes (the pose, then the placed copy).
POSED_COPIES = 2


# How many objects render at once on this machine (set in a run's worker processes).
_sharing = 1


def share_memory_among(jobs: int) -> None:
    global _sharing
    _sharing = max(1, jobs)


def object_memory() -> int:
    """The bytes one object may take here: at most OBJECT_MEMORY, and the
    objects rendering at once at most half the machine's memory."""
    return max(256 * MiB, min(OBJECT_MEMORY, machine_memory() // 2) // _sharing)


def model_bytes(model: ModelData) -> int:
    """The bytes of a model's arrays and textures."""
    arrays = [model.vertices, model.normals, model.uvs, model.faces, model.face_materials]
    textures = [a for m in model.materials for a in (m.texture, m.alpha) if a is not None]
    return sum(int(a.nbytes) for a in arrays + textures)


def mesh_memory(models: list[ModelData]) -> int:
    """What the models take through preparing and rendering."""
    data = sum(model_bytes(m) for m in models)
    triangles = sum(len(m.faces) for m in models)
    return data * MESH_COPIES + triangles * BYTES_PER_TRIANGLE


def posed_memory(data: int, frames: int) -> int:
    """What `frames` posed frames of models of `data` bytes take beside them."""
    return frames * data * POSED_COPIES


def check_memory(source: Path, need: int, budget: int, what: str) -> None:
    if need > budget:
        raise InputError(
            source,
            f"would take about {need // MiB} MiB of memory ({what}); an object may take {budget // MiB} MiB "
            "here; a simpler model, fewer frames or views, or fewer --jobs fit",
        )
