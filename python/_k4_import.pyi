"""Model files read by the Open Asset Import Library, as numpy arrays and dicts."""

from typing import Any

class ReadError(ValueError): ...

def read_scene(path: str, *, max_file_bytes: int, max_total_bytes: int) -> dict[str, Any]:
    """Reads a model file: meshes (triangles), nodes, materials, embedded textures and animations. ReadError says why a file cannot be read."""

def extensions() -> list[str]:
    """The file extensions the library reads, lower case with the dot."""
