"""The model formats by file suffix: the one table of them, cheap to import
(the readers themselves load only when a model is read)."""

from __future__ import annotations

from pathlib import Path

MODEL_SUFFIXES = {
    ".obj": "obj",
    ".glb": "glb",
    ".gltf": "gltf",
    ".ply": "ply",
    ".stl": "stl",
    ".fbx": "fbx",
    ".dae": "dae",
    ".3ds": "3ds",
}


def is_model_file(path: Path) -> bool:
    return path.suffix.lower() in MODEL_SUFFIXES
