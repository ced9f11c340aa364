"""Object descriptions: TOML files saying what a command line cannot say
well (several models, their placement, a material map, lights, views).

    name = "house"                  # default: the file's stem
    units_per_tile = 1.0            # world units per tile, passed to the renderer
    metres_per_tile = 2.0           # needed by models given in metres
    dither = "floyd-steinberg"      # none, floyd-steinberg, bayer, blue-noise
    stability = 1.0
    fit = false                     # auto-fit the object, as --fit
    height_tiles = 2.0              # or scale to stand this many tiles tall
    width_tiles = 1.0               # and / or to be this many tiles across
    ground = false                  # move the lowest point to height 0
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
    up = "y"                        # or "z", "x", "-x", "-y", "-z"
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

    [animation]                     # for a model with clips
    clips = ["walk"]                # default: every clip at least a frame long
    frames = 8                      # or fps = 12, or times = [0.0, 0.25]
    rename = { "Armature|Walk" = "walk" }  # the name a clip's sprites carry
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import _k4_renderer as k4
from k4_renderer.core.defaults import MAX_FRAMES, MAX_VIEWS, TEXTURE_SIZE_RANGE
from k4_renderer.core.errors import InputError
from k4_renderer.core.files import is_regular_file
from k4_renderer.core.names import part_problem
from k4_renderer.formats.kinds import MODEL_SUFFIXES, is_model_file
from k4_renderer.inputs.lights import LIGHT_TYPES, PRESETS, Light
from k4_renderer.inputs.material_map import FLAG_BITS, MESH_KINDS, MaterialMapping
from k4_renderer.inputs.settings import ModelEntry, Settings, build_task
from k4_renderer.inputs.task import DITHER_NAMES, UP_MATRICES, ObjectTask
from k4_renderer.inputs.toml_reader import TableReader, is_number, number_problem, read_toml, show
from k4_renderer.inputs.views import normalized_angles

# Settings from the command line; the same record as a file's.
Overrides = Settings

# The palette has this many regions (the low bits of a material's region).
PALETTE_REGIONS = 8


@dataclass(frozen=True)
class Description:
    """What a description file says, and nothing it leaves out."""

    path: Path
    name: str | None
    settings: Settings
    models: tuple[ModelEntry, ...]
    materials: dict[str, MaterialMapping] = field(default_factory=dict)
    lights: tuple[Light, ...] | None = None
    metres_per_tile: float | None = None


def _material_map(path: Path, table: dict[str, Any], prefix: str) -> dict[str, MaterialMapping]:
    result = {}
    for name, entry in table.items():
        key = f"{prefix}{name}"
        if not isinstance(entry, dict):
            raise InputError(path, f"{key}: expected a table, got {show(entry)}")
        r = TableReader(path, entry, key + ".")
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
        raise InputError(path, f"lights: expected a preset name or [[lights]] tables, got {show(value)}")
    lights = []
    for i, entry in enumerate(value):
        r = TableReader(path, entry, f"lights[{i}].")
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


def _model(path: Path, entry: Any, index: int, metres_per_tile: float | None) -> ModelEntry:
    prefix = f"model[{index}]."
    if not isinstance(entry, dict):
        raise InputError(path, f"model[{index}]: expected a table, got {show(entry)}")
    r = TableReader(path, entry, prefix)
    file = r.string("file")
    if file is None:
        raise InputError(path, f"{prefix}file: missing")
    model_path = path.parent / file
    if not is_model_file(model_path):
        raise InputError(
            path, f"{prefix}file: expected a model file ({', '.join(sorted(MODEL_SUFFIXES))}), got {file!r}"
        )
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
    if metres is not None and metres_per_tile is None:
        raise InputError(path, f"{prefix}metres: needs metres_per_tile at the top of the file")
    materials = r.table_of("materials")
    model = ModelEntry(
        path=model_path,
        up=r.string("up", tuple(UP_MATRICES)),
        scale=scale,
        metres=metres,
        offset=r.vector("offset"),
        rotate=r.number("rotate"),
        mesh=r.string("mesh", tuple(MESH_KINDS)),
        materials=_material_map(path, materials, f"{prefix}materials.") if materials is not None else {},
    )
    r.done()
    return model


def _views(path: Path, table: dict[str, Any] | None) -> Settings:
    r = TableReader(path, table or {}, "views.")
    count = r.integer("count", 1, MAX_VIEWS)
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
        if not isinstance(angles_value, list) or not angles_value or not all(is_number(a) for a in angles_value):
            raise r.fail("angles", "a non-empty list of numbers (degrees)")
        if not all(number_problem(a, False) is None for a in angles_value):
            raise r.fail("angles", "a list of finite numbers (degrees)")
        if len(angles_value) > MAX_VIEWS:
            raise r.fail("angles", f"at most {MAX_VIEWS} angles")
        try:
            angles = normalized_angles(angles_value)
        except ValueError as e:
            raise InputError(path, f"views.angles: {e}") from None
    return Settings(views=count, angles=angles, tilt=tilt, silhouette=silhouette)


def _animation(path: Path, table: dict[str, Any] | None) -> Settings:
    r = TableReader(path, table or {}, "animation.")
    clips_value = r.raw("clips")
    frames = r.integer("frames", 1, MAX_FRAMES)
    fps = r.number("fps", positive=True)
    times_value = r.raw("times")
    rename = _rename(r)
    r.done()
    clips: tuple[str, ...] | None = None
    if clips_value is not None:
        if not isinstance(clips_value, list) or not clips_value or not all(isinstance(c, str) for c in clips_value):
            raise r.fail("clips", "a non-empty list of clip names")
        clips = tuple(clips_value)
    times: tuple[float, ...] | None = None
    if times_value is not None:
        if (
            not isinstance(times_value, list)
            or not times_value
            or len(times_value) > MAX_FRAMES
            or not all(is_number(t) and number_problem(t, False) is None and t >= 0 for t in times_value)
        ):
            raise r.fail("times", f"a list of 1 to {MAX_FRAMES} times in seconds, none negative")
        times = tuple(float(t) for t in times_value)
    if sum(v is not None for v in (frames, fps, times)) > 1:
        raise InputError(path, "animation: give one of frames, fps and times")
    return Settings(clips=clips, frames=frames, fps=fps, times=times, rename=rename)


def _rename(r: TableReader) -> tuple[tuple[str, str], ...] | None:
    """`rename = { "Armature|Walk" = "walk" }`: the name a clip's sprites carry."""
    value = r.raw("rename")
    if value is None:
        return None
    if not isinstance(value, dict) or not value:
        raise r.fail("rename", 'a table of clip names, such as { "Armature|Walk" = "walk" }')
    taken: dict[str, str] = {}
    for old, new in value.items():
        key = f"{r.key('rename')}[{old!r}]"
        problem = part_problem(new) if isinstance(new, str) else "it is not a string"
        if problem is not None:
            raise InputError(r.path, f"{key}: {show(new)} cannot name its sprites: {problem}")
        if new.lower() in taken:
            raise InputError(r.path, f"{key}: {taken[new.lower()]!r} is renamed {new!r} already")
        taken[new.lower()] = old
    return tuple(value.items())


def read_description(path: Path) -> Description:
    """Reads a description; InputError naming the key for anything wrong in it."""
    data = read_toml(path)
    r = TableReader(path, data)
    name = r.string("name")
    top = Settings(
        upt=r.number("units_per_tile", positive=True),
        dither=r.string("dither", DITHER_NAMES),
        stability=r.number("stability", positive=True),
        fit=r.boolean("fit"),
        height_tiles=r.number("height_tiles", positive=True),
        width_tiles=r.number("width_tiles", positive=True),
        ground=r.boolean("ground"),
        max_texture_size=r.integer("max_texture_size", *TEXTURE_SIZE_RANGE),
    )
    metres_per_tile = r.number("metres_per_tile", positive=True)
    lights_value = r.raw("lights")
    lights = None if lights_value is None else _lights(path, lights_value)
    views = _views(path, r.table_of("views"))
    animation = _animation(path, r.table_of("animation"))
    materials_table = r.table_of("materials")
    materials = _material_map(path, materials_table, "materials.") if materials_table is not None else {}
    models_value = r.raw("model")
    r.done()
    if top.fit and (top.height_tiles is not None or top.width_tiles is not None):
        raise InputError(path, "fit: give either fit or height_tiles / width_tiles, not both")
    if not isinstance(models_value, list) or not models_value:
        raise InputError(path, "model: expected one or more [[model]] tables")
    if len(models_value) > k4.MAX_SCENE_MESHES:
        # Each model is at least one of the renderer's meshes: refused before any is read.
        raise InputError(
            path, f"model: {len(models_value)} models, more than the {k4.MAX_SCENE_MESHES} meshes one scene holds"
        )
    models = tuple(_model(path, m, i, metres_per_tile) for i, m in enumerate(models_value))
    return Description(path, name, top.then(views).then(animation), models, materials, lights, metres_per_tile)


def task_from_description(path: Path, over: Settings | None = None) -> ObjectTask:
    """An ObjectTask from a description file; `over`'s settings (the command
    line's) win over the file's."""
    over = Settings() if over is None else over
    d = read_description(path)
    return build_task(
        d.name or path.stem, path, d.models, d.settings.then(over), d.materials, d.lights, d.metres_per_tile
    )


def task_from_model(path: Path, over: Settings | None = None) -> ObjectTask:
    """An ObjectTask for a bare model file, with `over`'s settings (the
    command line's) and defaults for the rest."""
    return build_task(path.stem, path, (ModelEntry(path),), Settings() if over is None else over)
