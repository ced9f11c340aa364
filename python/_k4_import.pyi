"""Model files read by the Open Asset Import Library or by exact text readers, as numpy arrays and dicts."""

from typing import Any

import numpy
import numpy.typing

class ReadError(ValueError): ...

def read_scene(path: str, *, max_file_bytes: int, max_total_bytes: int) -> dict[str, Any]:
    """Reads a model file: meshes (triangles), nodes, materials, embedded textures and animations. ReadError says why a file cannot be read."""

def read_obj(text: bytes, *, largest: float) -> dict[str, Any]:
    """Reads UTF-8 OBJ text: its material library (the first named, or None) and its triangles in groups, one per material in use (the material used last first), as dicts of material, positions, uvs, normals, colors (None where absent) and faces. ReadError names the line of what cannot be used."""

def read_stl_text(text: bytes) -> list[numpy.typing.NDArray[numpy.float64]]:
    """Reads ASCII STL: each solid's triangle corners as a (3 F, 3) float64 array, solids without vertices left out. ReadError names the line of what cannot be used."""

def ear_clip(points: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.uint32]:
    """Triangles (corner indices, in the polygon's winding) covering a planar polygon, concave ones keeping their notches: the cut OBJ polygons get."""

def corner_normals(vertices: numpy.typing.ArrayLike, faces: numpy.typing.ArrayLike, *, crease_cos: float) -> tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.uint32]]:
    """Every face corner as its own vertex with a normal smoothed over the corners at its position, weighted by corner angle, unless its face turns further than crease_cos allows: (vertices, normals, faces) with corner k of face f at 3 f + k."""

def extensions() -> list[str]:
    """The file extensions the library reads, lower case with the dot."""
