"""Native renderer (Embree) for Tovrel-K4-Renderer."""

from collections.abc import Callable
from typing import NotRequired, Protocol, TypedDict, type_check_only

import numpy
import numpy.typing

__version__: str
BUILD_ID: str

MATERIAL_HAS_TEXTURE: int
MATERIAL_IS_REMAPPABLE: int
MATERIAL_IS_MASK: int
MATERIAL_NO_AO: int
MATERIAL_BACKGROUND_AA: int
MATERIAL_BACKGROUND_AA_DARK: int
MATERIAL_IS_VISIBLE_MASK: int
MATERIAL_NO_BLEED: int
MATERIAL_IS_FLAT_SHADED: int

MESH_MASK: int
MESH_GHOST: int

LIGHT_HEMI: int
LIGHT_DIFFUSE: int
LIGHT_SPECULAR: int

DITHER_NONE: int
DITHER_FLOYD_STEINBERG: int
DITHER_BAYER: int
DITHER_BLUE_NOISE: int

# Anything convertible to a float32 array of the documented shape.
_FloatArray = numpy.typing.ArrayLike
_UIntArray = numpy.typing.ArrayLike
_Vector3 = numpy.typing.ArrayLike

def palette_rgb() -> numpy.typing.NDArray[numpy.uint8]:
    """Return the native Vel2 palette as a (256, 3) uint8 array."""

# The instruction-set classes Embree can render with, lowest first, and the
# one a Context pins unless TOVREL_K4_EMBREE_ISA says otherwise.
ISA_CLASSES: tuple[str, ...]
DEFAULT_ISA: str

def isa() -> str:
    """The instruction-set class a Context created now renders with: "sse2", "sse4.2", "avx", "avx2" or
    "avx512" (TOVREL_K4_EMBREE_ISA, else avx2 or the CPU's best below it). ValueError for an unknown
    TOVREL_K4_EMBREE_ISA or one the CPU cannot run."""

@type_check_only
class PaletteRegion(TypedDict):
    ranges: list[tuple[int, int]]  # (first, last) palette indices
    remap: bool  # the game recolours these indices

def palette_regions() -> list[PaletteRegion]:
    """The palette's eight regions: for each, its index ranges as (first, last) and whether the game recolours (remaps) it."""

# The most meshes one scene holds (add_mesh calls between begin_render and finalize_render).
MAX_SCENE_MESHES: int

# Light, Material and RenderResult describe what the module reads and returns;
# the module itself takes and gives plain objects and dicts.
@type_check_only
class Light(Protocol):
    """Read by attribute when a Context is made."""

    @property
    def type(self) -> int: ...  # LIGHT_HEMI, LIGHT_DIFFUSE or LIGHT_SPECULAR; 0..65535
    @property
    def shadow(self) -> bool | float: ...  # taken as a truth value: cast shadow rays
    @property
    def intensity(self) -> float: ...
    @property
    def direction(self) -> _Vector3: ...  # (3,) towards the light, relative to the viewer

@type_check_only
class Material(TypedDict):
    flags: int  # MATERIAL_* bits
    region: int  # 0..255; the low 3 bits pick the palette region
    specular_exponent: float
    specular_color: _Vector3  # 3 floats, linear RGB
    ambient_color: _Vector3  # 3 floats, linear RGB
    color: NotRequired[_Vector3]  # 3 floats, linear RGB; read unless flags has MATERIAL_HAS_TEXTURE
    texture: NotRequired[_FloatArray]  # (H, W, 3) float32 linear RGB; read when flags has MATERIAL_HAS_TEXTURE
    alpha: NotRequired[_FloatArray]  # (H, W) float32 with the texture: a cut-out, every ray passes texels below
    alpha_cutoff: NotRequired[float]  # the cut-out's threshold (default 0.5)

@type_check_only
class RenderResult(TypedDict):
    width: int
    height: int
    x_offset: int  # screen position of the top-left pixel relative to the projected world origin
    y_offset: int
    pixels: numpy.typing.NDArray[numpy.uint8]  # (height, width) palette indices; 0 is empty

# pybind11_builtins.pybind11_type, the metaclass of every bound class, has no
# importable module.
@type_check_only
class _Pybind11Type(type): ...

class Context(metaclass=_Pybind11Type):
    def __init__(
        self, lights: list[Light], dither_mode: int, stability: float, upt: float, *, threads: int | None = None
    ) -> None: ...
    def begin_render(self) -> None: ...
    def add_mesh(
        self,
        vertices: _FloatArray,  # (N, 3)
        normals: _FloatArray,  # (N, 3)
        uvs: _FloatArray,  # (N, 2)
        faces: _UIntArray,  # (F, 3)
        face_materials: _UIntArray,  # (F,)
        materials: list[Material],
        matrix: _FloatArray,  # (3, 3)
        translation: _FloatArray,  # (3,)
        mask: int = 0,  # MESH_MASK, MESH_GHOST or 0
    ) -> None: ...
    def finalize_render(self) -> None: ...
    # progress(rows_done, rows_total) is called every 50 ms or so while rows
    # render, and once at the end; an exception it raises (or a signal
    # handler's, such as KeyboardInterrupt) stops the render and propagates.
    # draft=True: a quick preview, the same but for ambient occlusion, which
    # takes 4 rays a sub-sample instead of 32; never for sprites.
    def render_view(
        self, view: _FloatArray, *, progress: Callable[[int, int], object] | None = None, draft: bool = False
    ) -> RenderResult: ...
    def render_silhouette(
        self, view: _FloatArray, *, progress: Callable[[int, int], object] | None = None
    ) -> RenderResult: ...
    def end_render(self) -> None: ...
    @property
    def isa(self) -> str:
        """The instruction-set class this context's device renders with."""
