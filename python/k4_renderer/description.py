"""Object descriptions: TOML files saying what a command line cannot say
well (several models, their placement, a material map, lights, views).

    name = "house"                  # default: the file's stem
    units_per_tile = 1.0            # world units per tile, passed to the renderer
    metres_per_tile = 2.0           # needed by models given in metres
    dither = "floyd-steinberg"      # none, floyd-steinberg, bayer, blue-noise
    stability = 1.0
    fit = false                     # auto-fit the object to 1.5 tiles
    max_texture_size = 4096         # textures with more texels than this squared are scaled down
    lights = "default"              # a preset name, or [[lights]] tables:
                                    #   type = "hemi" | "diffuse" | "specular",
                                    #   intensity, direction = [x, y, z], shadow

    [views]
    count = 4                       # or angles = [0, 45, ...] in degrees
    tilt = 0.0                      # degrees, top towards the viewer
    silhouette = true

    [[model]]
    file = "house.obj"              # relative to this file
    up = "y"                        # or "z"
    scale = 1.0                     # world units per model unit, or:
    # metres = 0.01                 # metres per model unit
    offset = [0.0, 0.0, 0.0]        # world units
    rotate = 0.0                    # degrees about the vertical axis
    mesh = "normal"                 # normal, ghost or mask
    [model.materials.Glass]         # per model, overrides [materials]

    [materials.Roof]                # by the model's material name
    region = 2                      # palette region, 0..7
    flags = ["remappable"]          # see FLAG_BITS
    mesh = "ghost"                  # send these faces to a ghost or mask mesh
    color = [0.8, 0.2, 0.1]         # sRGB 0..1, replaces the file's colour
    specular = 0.3
    exponent = 16.0
    ambient = 0.03
"""

from __future__ import annotations

import math
import tomllib
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any

from k4_renderer.errors import InputError
from k4_renderer.files import DEFAULT_MAX_TEXTURE_SIZE, MAX_DESCRIPTION_BYTES, is_regular_file, read_regular_file
from k4_renderer.lights import LIGHT_TYPES, PRESETS, Light
from k4_renderer.materials import FLAG_BITS, MESH_KINDS, MaterialMapping
from k4_renderer.models import MODEL_SUFFIXES, UP_MATRICES, is_model_file
from k4_renderer.task import DITHER_NAMES, ModelSpec, ObjectTask
from k4_renderer.views import ViewSet, even_angles, normalized_angles


# The palette has this many regions (the low bits of a material's region).
PALETTE_REGIONS = 8

TEXTURE_SIZE_RANGE = (16, 65535)


_FLOAT32_MAX = 3.4028234663852886e38


@dataclass(frozen=True)
class Overrides:
    """Settings given on the command line; None leaves the file's (or the default)."""

    up: str | None = None
    scale: float | None = None
    upt: float | None = None
    views: int | None = None
    angles: tuple[float, ...] | None = None
    silhouette: bool | None = None
    dither: str | None = None
    fit: bool | None = None


class _Reader:
    """Typed access to a TOML table that refuses unknown keys and wrong types."""

    def __init__(self, path: Path, table: dict[str, Any], prefix: str = "") -> None:
        self.path, self.table, self.prefix = path, table, prefix
        self.seen: set[str] = set()

    def key(self, name: str) -> str:
        return f"{self.prefix}{name}"

    def fail(self, name: str, expected: str) -> InputError:
        value = self.table.get(name)
        return InputError(self.path, f"{self.key(name)}: expected {expected}, got {_show(value)}")

    def raw(self, name: str) -> Any:
        self.seen.add(name)
        return self.table.get(name)

    def string(self, name: str, choices: tuple[str, ...] | None = None) -> str | None:
        value = self.raw(name)
        if value is None:
            return None
        expected = "one of " + ", ".join(f'"{c}"' for c in choices) if choices else "a string"
        if not isinstance(value, str) or (choices is not None and value not in choices):
            raise self.fail(name, expected)
        return value

    def number(self, name: str, positive: bool = False) -> float | None:
        """A finite number; `positive` excludes zero and below."""
        value = self.raw(name)
        if value is None:
            return None
        problem = _number_problem(value, positive)
        if problem is not None:
            raise self.fail(name, problem)
        return float(value)

    def integer(self, name: str, low: int, high: int) -> int | None:
        value = self.raw(name)
        if value is None:
            return None
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise self.fail(name, f"a whole number from {low} to {high}")
        return value

    def boolean(self, name: str) -> bool | None:
        value = self.raw(name)
        if value is None:
            return None
        if not isinstance(value, bool):
            raise self.fail(name, "true or false")
        return value

    def vector(self, name: str) -> tuple[float, float, float] | None:
        value = self.raw(name)
        if value is None:
            return None
        if not (isinstance(value, list) and len(value) == 3 and all(_is_number(v) for v in value)):
            raise self.fail(name, "a list of 3 numbers")
        if not all(_number_problem(v, False) is None for v in value):
            raise self.fail(name, "a list of 3 finite numbers")
        return (float(value[0]), float(value[1]), float(value[2]))

    def table_of(self, name: str) -> dict[str, Any] | None:
        value = self.raw(name)
        if value is None:
            return None
        if not isinstance(value, dict):
            raise self.fail(name, "a table")
        return value

    def done(self) -> None:
        unknown = sorted(set(self.table) - self.seen)
        if unknown:
            allowed = ", ".join(sorted(self.seen))
            raise InputError(self.path, f"{self.key(unknown[0])}: unknown key (allowed here: {allowed})")


def _is_number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _number_problem(value: Any, positive: bool) -> str | None:
    """What a number from a description was expected to be, if it is not;
    None if it is fine. TOML allows inf and nan, and integers of any size,
    which the renderer's 32-bit floats cannot hold."""
    expected = "a positive number" if positive else "a number"
    if not _is_number(value) or (positive and not value > 0):
        return expected
    if not math.isfinite(value) or abs(value) > _FLOAT32_MAX:
        return f"a finite {expected.removeprefix('a ')}"
    return None


def _show(value: Any) -> str:
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return "a list" if len(repr(value)) > 40 else repr(value)
    return repr(value)


def read_toml(path: Path) -> dict[str, Any]:
    data = read_regular_file(path, MAX_DESCRIPTION_BYTES, "description")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise InputError(path, f"not UTF-8 text (byte {e.start})") from None
    if not text.strip():
        raise InputError(path, "file is empty")
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise InputError(path, f"not valid TOML: {e}") from None
    except RecursionError:
        raise InputError(path, "not valid TOML: lists or tables are nested too deeply") from None
    except ValueError:
        # Integers of thousands of digits.
        raise InputError(path, "not valid TOML: a number is too long") from None


def _material_map(path: Path, table: dict[str, Any], prefix: str) -> dict[str, MaterialMapping]:
    result = {}
    for name, entry in table.items():
        key = f"{prefix}{name}"
        if not isinstance(entry, dict):
            raise InputError(path, f"{key}: expected a table, got {_show(entry)}")
        r = _Reader(path, entry, key + ".")
        flags = r.raw("flags")
        if flags is not None and (
            not isinstance(flags, list) or not all(isinstance(f, str) and f in FLAG_BITS for f in flags)
        ):
            raise r.fail("flags", "a list of " + ", ".join(f'"{f}"' for f in FLAG_BITS))
        color = r.vector("color")
        if color is not None and not all(0.0 <= c <= 1.0 for c in color):
            raise r.fail("color", "3 sRGB components from 0 to 1")
        result[name] = MaterialMapping(
            region=r.integer("region", 0, PALETTE_REGIONS - 1),
            flags=frozenset(flags or ()),
            mesh=r.string("mesh", tuple(MESH_KINDS)),
            color=color,
            specular=r.number("specular"),
            exponent=r.number("exponent", positive=True),
            ambient=r.number("ambient"),
        )
        r.done()
    return result


def _lights(path: Path, value: Any) -> tuple[Light, ...]:
    if isinstance(value, str):
        if value not in PRESETS:
            raise InputError(path, f"lights: expected one of {', '.join(PRESETS)} or [[lights]] tables, got {value!r}")
        return PRESETS[value]
    if not isinstance(value, list) or not all(isinstance(v, dict) for v in value):
        raise InputError(path, f"lights: expected a preset name or [[lights]] tables, got {_show(value)}")
    lights = []
    for i, entry in enumerate(value):
        r = _Reader(path, entry, f"lights[{i}].")
        kind = r.string("type", tuple(LIGHT_TYPES))
        intensity = r.number("intensity")
        direction = r.vector("direction")
        shadow = r.boolean("shadow")
        r.done()
        if kind is None or intensity is None or direction is None:
            missing = "type" if kind is None else "intensity" if intensity is None else "direction"
            raise InputError(path, f"lights[{i}].{missing}: missing")
        if direction == (0.0, 0.0, 0.0):
            raise InputError(path, f"lights[{i}].direction: expected a non-zero vector")
        lights.append(Light(kind, intensity, direction, bool(shadow)))
    return tuple(lights)


def _model(path: Path, entry: Any, index: int, metres_per_tile: float | None, upt: float) -> ModelSpec:
    prefix = f"model[{index}]."
    if not isinstance(entry, dict):
        raise InputError(path, f"model[{index}]: expected a table, got {_show(entry)}")
    r = _Reader(path, entry, prefix)
    file = r.string("file")
    if file is None:
        raise InputError(path, f"{prefix}file: missing")
    model_path = path.parent / file
    if not is_model_file(model_path):
        raise InputError(path, f"{prefix}file: expected a model file ({', '.join(sorted(MODEL_SUFFIXES))}), "
                               f"got {file!r}")
    if not is_regular_file(model_path):
        if model_path.is_dir():
            raise InputError(path, f"{prefix}file: {str(model_path)!r} is a folder, not a model file")
        if model_path.exists():
            raise InputError(path, f"{prefix}file: {str(model_path)!r} is a device, pipe or socket, not a file")
        raise InputError(path, f"{prefix}file: no such file {str(model_path)!r}")
    scale = r.number("scale", positive=True)
    metres = r.number("metres", positive=True)
    if scale is not None and metres is not None:
        raise InputError(path, f"{prefix}metres: give either scale or metres, not both")
    if metres is not None:
        if metres_per_tile is None:
            raise InputError(path, f"{prefix}metres: needs metres_per_tile at the top of the file")
        scale = metres / metres_per_tile * upt
        if _number_problem(scale, True) is not None:
            raise InputError(path, f"{prefix}metres: gives a scale of {scale:g} world units per model unit, "
                                   "which cannot be rendered")
    materials = r.table_of("materials")
    spec = ModelSpec(
        path=model_path,
        up=r.string("up", tuple(UP_MATRICES)) or "y",
        scale=1.0 if scale is None else scale,
        offset=r.vector("offset") or (0.0, 0.0, 0.0),
        rotate=r.number("rotate") or 0.0,
        mesh=r.string("mesh", tuple(MESH_KINDS)) or "normal",
        materials=_material_map(path, materials, f"{prefix}materials.") if materials is not None else {},
    )
    r.done()
    return spec


def _views(path: Path, table: dict[str, Any] | None, over: Overrides) -> ViewSet:
    r = _Reader(path, table or {}, "views.")
    count = r.integer("count", 1, 4096)
    angles_value = r.raw("angles")
    tilt = r.number("tilt")
    silhouette = r.boolean("silhouette")
    r.done()
    if tilt is not None and not -90.0 <= tilt <= 90.0:
        raise r.fail("tilt", "degrees from -90 to 90")
    angles: tuple[float, ...] | None = None
    if angles_value is not None:
        if count is not None:
            raise InputError(path, "views.angles: give either count or angles, not both")
        if not isinstance(angles_value, list) or not angles_value or not all(_is_number(a) for a in angles_value):
            raise r.fail("angles", "a non-empty list of numbers (degrees)")
        if not all(_number_problem(a, False) is None for a in angles_value):
            raise r.fail("angles", "a list of finite numbers (degrees)")
        try:
            angles = normalized_angles(angles_value)
        except ValueError as e:
            raise InputError(path, f"views.angles: {e}") from None
    if over.angles is not None:
        angles = over.angles
    elif over.views is not None:
        angles = even_angles(over.views)
    elif angles is None:
        angles = even_angles(count or 4)
    return ViewSet(angles, tilt or 0.0, bool(silhouette) if over.silhouette is None else over.silhouette)


def task_from_description(path: Path, over: Overrides) -> ObjectTask:
    """An ObjectTask from a description file; command-line settings win."""
    data = read_toml(path)
    r = _Reader(path, data)
    name = r.string("name")
    upt = r.number("units_per_tile", positive=True)
    upt = over.upt if over.upt is not None else (upt or 1.0)
    metres_per_tile = r.number("metres_per_tile", positive=True)
    dither = r.string("dither", DITHER_NAMES)
    stability = r.number("stability", positive=True)
    fit = r.boolean("fit")
    max_texture_size = r.integer("max_texture_size", *TEXTURE_SIZE_RANGE)
    lights_value = r.raw("lights")
    lights = PRESETS["default"] if lights_value is None else _lights(path, lights_value)
    views = _views(path, r.table_of("views"), over)
    materials_table = r.table_of("materials")
    materials = _material_map(path, materials_table, "materials.") if materials_table is not None else {}
    models_value = r.raw("model")
    r.done()
    if not isinstance(models_value, list) or not models_value:
        raise InputError(path, "model: expected one or more [[model]] tables")
    models = tuple(_model(path, m, i, metres_per_tile, upt) for i, m in enumerate(models_value))
    if over.up is not None or over.scale is not None:
        models = tuple(
            replace(m, up=over.up or m.up, scale=m.scale if over.scale is None else over.scale) for m in models
        )
    return ObjectTask(
        name=name or path.stem,
        source=path,
        models=models,
        materials=materials,
        lights=lights,
        dither=over.dither or dither or "floyd-steinberg",
        stability=stability or 1.0,
        upt=upt,
        views=views,
        fit=over.fit if over.fit is not None else bool(fit),
        max_texture_size=max_texture_size or DEFAULT_MAX_TEXTURE_SIZE,
    )


def task_from_model(path: Path, over: Overrides) -> ObjectTask:
    """An ObjectTask for a bare model file and the command-line settings."""
    angles = over.angles if over.angles is not None else even_angles(over.views or 4)
    return ObjectTask(
        name=path.stem,
        source=path,
        models=(ModelSpec(path, up=over.up or "y", scale=1.0 if over.scale is None else over.scale),),
        dither=over.dither or "floyd-steinberg",
        upt=1.0 if over.upt is None else over.upt,
        views=ViewSet(angles, 0.0, bool(over.silhouette)),
        fit=bool(over.fit),
    )
