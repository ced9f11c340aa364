"""Model files read by the Open Asset Import Library or by exact text readers, as numpy arrays and dicts."""

from typing import TypedDict, type_check_only

import numpy
import numpy.typing

BUILD_ID: str

class ReadError(ValueError): ...

# The records below describe the dicts read_scene and read_obj return; the
# module itself makes plain dicts. Matrices are row-major, for column vectors.
@type_check_only
class BoneRecord(TypedDict):
    name: str  # the node that moves it
    offset: numpy.typing.NDArray[numpy.float64]  # (4, 4) mesh space to bone space at bind time
    vertices: numpy.typing.NDArray[numpy.uint32]  # (W,) indices into the mesh's vertices
    weights: numpy.typing.NDArray[numpy.float32]  # (W,)

@type_check_only
class MorphRecord(TypedDict):
    name: str
    weight: float  # the default weight (a float32's value)
    # None where the target's vertex count is not the mesh's.
    positions: numpy.typing.NDArray[numpy.float32] | None  # (N, 3) absolute
    normals: numpy.typing.NDArray[numpy.float32] | None  # (N, 3)

@type_check_only
class MeshRecord(TypedDict):
    name: str
    material: int  # index into the scene's materials
    positions: numpy.typing.NDArray[numpy.float32]  # (N, 3)
    normals: numpy.typing.NDArray[numpy.float32] | None  # (N, 3)
    uvs: numpy.typing.NDArray[numpy.float32] | None  # (N, 2), v = 0 at the bottom of the image
    colors: numpy.typing.NDArray[numpy.float32] | None  # (N, 4) as the file gives them
    faces: numpy.typing.NDArray[numpy.uint32]  # (F, 3)
    bones: list[BoneRecord]
    morphs: list[MorphRecord]

@type_check_only
class NodeRecord(TypedDict):
    name: str
    parent: int  # index of an earlier node, or -1 for the root
    matrix: numpy.typing.NDArray[numpy.float64]  # (4, 4) local
    meshes: list[int]  # indices into the scene's meshes

@type_check_only
class MaterialRecord(TypedDict):
    name: str
    color: tuple[float, float, float, float] | None  # RGBA as the file states it (float32 values)
    texture: str  # as the file names it, "*N" for an embedded one, "" for none
    opacity_texture: str  # the same, for a texture of its opacity (FBX's transparency), "" for none
    emissive: bool  # the file states a colour it glows with

@type_check_only
class TextureRecord(TypedDict):
    name: str  # "*N", as materials name it
    format: str  # the file's hint: "png", "jpg", ...
    data: bytes  # the compressed image file

@type_check_only
class TrackRecord(TypedDict):
    times: numpy.typing.NDArray[numpy.float64]  # (K,) seconds
    # One value a key whatever the interpolation: no spline tangents.
    values: numpy.typing.NDArray[numpy.float64]  # (K, 3), or (K, 4) x, y, z, w rotations
    interpolation: str  # "STEP", "LINEAR" or "CUBICSPLINE"

@type_check_only
class ChannelRecord(TypedDict):
    node: str
    translation: TrackRecord
    rotation: TrackRecord
    scale: TrackRecord

@type_check_only
class MorphChannelRecord(TypedDict):
    mesh: str  # the mesh or node the file names
    times: numpy.typing.NDArray[numpy.float64]  # (K,) seconds
    targets: list[list[int]]  # each key's morph target indices
    weights: list[list[float]]  # each key's weights, one a target

@type_check_only
class AnimationRecord(TypedDict):
    name: str  # "animation_<index>" where the file names none
    duration: float  # seconds
    channels: list[ChannelRecord]
    morph_channels: list[MorphChannelRecord]

@type_check_only
class SceneRecord(TypedDict):
    format: str  # the file's extension, lower case without the dot
    meshes: list[MeshRecord]
    nodes: list[NodeRecord]  # parents before their children
    materials: list[MaterialRecord]
    textures: list[TextureRecord]  # the embedded compressed images
    animations: list[AnimationRecord]
    unit_scale: float  # file units to metres where the importer leaves them (FBX)
    missing: list[str]  # files the reader asked for and did not find
    opened: list[str]  # every file it read, resolved, once each
    refused: list[tuple[str, str]]  # (file, why) of the files it would not open, by name

@type_check_only
class ObjGroup(TypedDict):
    material: str | None  # None for faces before any usemtl
    positions: numpy.typing.NDArray[numpy.float64]  # (N, 3); never None, as every group has a triangle
    uvs: numpy.typing.NDArray[numpy.float64] | None  # (N, 2), where every corner names one that exists
    normals: numpy.typing.NDArray[numpy.float64] | None  # (N, 3), likewise
    colors: numpy.typing.NDArray[numpy.float64] | None  # (N, 3) 0..1, where every vertex line gives them
    faces: numpy.typing.NDArray[numpy.uint32]  # (F, 3); never None, likewise

@type_check_only
class ObjRecord(TypedDict):
    library: str | None  # the first mtllib named
    groups: list[ObjGroup]

MAX_POLYGON_CORNERS: int

def read_scene(
    path: str,
    *,
    max_file_bytes: int,
    max_total_bytes: int,
    substitute: bytes | None = None,
    confine_to: str = "",
) -> SceneRecord:
    """Reads a model file: meshes (triangles), nodes, materials, embedded textures and animations; substitute, when given, is read in place of the file's own bytes (the other files it names are still found beside it). A file named by several spellings is read and counted once. With confine_to (a resolved folder), files it names outside that folder are refused. ReadError says why a file cannot be read."""

def read_obj(text: bytes, *, largest: float) -> ObjRecord:
    """Reads UTF-8 OBJ text: its material library (the first named, or None) and its triangles in groups, one per material in use (the material used last first), as dicts of material, positions, uvs, normals, colors (None where absent) and faces. ReadError names the line of what cannot be used."""

def read_stl_text(text: bytes) -> list[numpy.typing.NDArray[numpy.float64]]:
    """Reads ASCII STL: each solid's triangle corners as a (3 F, 3) float64 array, solids without vertices left out. ReadError names the line of what cannot be used."""

def ear_clip(points: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.uint32]:
    """Triangles (corner indices, in the polygon's winding) covering a planar polygon, concave ones keeping their notches: the cut OBJ polygons get."""

def corner_normals(
    vertices: numpy.typing.ArrayLike, faces: numpy.typing.ArrayLike, *, crease_cos: float
) -> tuple[
    numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.uint32]
]:
    """Every face corner as its own vertex with a normal smoothed over the corners at its position, weighted by corner angle, unless its face turns further than crease_cos allows: (vertices, normals, faces) with corner k of face f at 3 f + k."""

def extensions() -> list[str]:
    """The file extensions the library reads, lower case with the dot."""
