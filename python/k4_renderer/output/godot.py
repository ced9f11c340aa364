"""Godot 3's own files for an object's sheet, so that an engine project
imports the sprites as animations without code of its own:

- NAME.tres, a SpriteFrames resource: an animation per (clip, direction)
  row (per view for a still object), each frame an AtlasTexture cut from
  NAME.png whose margin puts it on the object's shared canvas, so every
  frame of every animation has one size and one anchor;
- NAME.tscn, an AnimatedSprite using it, its offset the tile point, so the
  node's position is the world origin's place on the map;
- NAME.png.import, import settings for pixel art (no filtering, mipmaps or
  compression), written only when the project has none for the sheet, so
  that settings made in the editor are kept.

Paths in the files are relative to themselves, so the output folder can sit
anywhere in the project.
"""

from __future__ import annotations

from dataclasses import dataclass

from k4_renderer.output.sheet import Animation, Canvas
from k4_renderer.scene.result import ObjectResult, SpriteResult

# The formats --export knows.
EXPORT_FORMATS = ("godot3",)

# A first comment marking the files as ours, so that a later run without
# --export godot3 removes them rather than leave them describing an old sheet.
MARK = "; written by k4-render: rendering again overwrites this file"

# What the editor's import of a pixel-art sheet needs; the rest it fills in.
IMPORT_SETTINGS = """[remap]

importer="texture"
type="StreamTexture"

[params]

compress/mode=0
flags/repeat=0
flags/filter=false
flags/mipmaps=false
process/fix_alpha_border=false
process/premult_alpha=false
"""

# The speed of a one-frame animation, which never advances: Godot's default.
_STILL_SPEED = 5.0


def godot_problem(name: str) -> str | None:
    """Why Godot 3 cannot import an object of this name's files, or None."""
    if '"' in name:
        # Its editor writes the name unquoted into the sheet's .import file and cannot read it back.
        return "Godot 3 cannot import a file whose name holds '\"'"
    return None


def _string(text: str) -> str:
    """A quoted string as Godot's text resources read it back."""
    out = []
    for c in text:
        if c in '"\\':
            out.append("\\" + c)
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append(f"\\u{ord(c):04x}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def _node_name(name: str) -> str:
    # Node names cannot hold these; the resource keeps the object's name whole.
    return "".join("_" if c in '.:@/"%' else c for c in name)


@dataclass(frozen=True)
class GodotFiles:
    frames: str  # NAME.tres
    scene: str  # NAME.tscn


def godot_files(
    result: ObjectResult,
    sheet_name: str,
    frames_name: str,
    positions: list[tuple[int, int]],
    canvas: Canvas,
    animation: Animation | None,
) -> GodotFiles:
    """The SpriteFrames resource and the scene for an object whose sprites
    lie in the sheet `sheet_name` at `positions`, placed on `canvas`."""
    ids = {s.name: k for k, s in enumerate(result.sprites, start=1)}
    lines = [
        f'[gd_resource type="SpriteFrames" load_steps={len(result.sprites) + 2} format=2]',
        MARK,
        "",
        f'[ext_resource path={_string(sheet_name)} type="Texture" id=1]',
        "",
    ]
    for s, (x, y) in zip(result.sprites, positions):
        lines += _atlas_texture(s, ids[s.name], x, y, canvas)
    rows = _rows(result, animation)
    animations = [
        "{\n"
        f'"frames": [ {", ".join(f"SubResource( {ids[n]} )" for n in names)} ],\n'
        '"loop": true,\n'
        f'"name": {_string(row)},\n'
        f'"speed": {speed!r}\n'
        "}"
        for row, names, speed in rows
    ]
    lines += ["[resource]", f"animations = [ {', '.join(animations)} ]", ""]
    return GodotFiles("\n".join(lines), _scene(result, frames_name, canvas, rows[0][0] if rows else "default"))


def _atlas_texture(s: SpriteResult, id_: int, x: int, y: int, canvas: Canvas) -> list[str]:
    at_x, at_y = canvas.place(s)
    return [
        f'[sub_resource type="AtlasTexture" id={id_}]',
        "atlas = ExtResource( 1 )",
        f"region = Rect2( {x}, {y}, {s.width}, {s.height} )",
        # The margin's position is where the frame sits on the canvas, its
        # size what the canvas adds: every frame draws canvas-sized.
        f"margin = Rect2( {at_x}, {at_y}, {canvas.width - s.width}, {canvas.height - s.height} )",
        "",
    ]


def _rows(result: ObjectResult, animation: Animation | None) -> list[tuple[str, list[str], float]]:
    """Each animation: its name, its frames and its speed in frames a second."""
    if animation is None:
        return [(s.name, [s.name], _STILL_SPEED) for s in result.sprites]
    rows = []
    for row, names in animation.rows.items():
        total_ms = sum(animation.durations_ms[n] for n in names)
        # Godot plays a row's frames evenly: its frames over its length.
        rows.append((row, names, len(names) * 1000.0 / total_ms))
    return rows


def _scene(result: ObjectResult, frames_name: str, canvas: Canvas, first: str) -> str:
    """The AnimatedSprite scene, anchored at the tile point, showing `first`."""
    return "\n".join(
        [
            "[gd_scene load_steps=2 format=2]",
            MARK,
            "",
            f'[ext_resource path={_string(frames_name)} type="SpriteFrames" id=1]',
            "",
            f'[node name={_string(_node_name(result.name))} type="AnimatedSprite"]',
            "frames = ExtResource( 1 )",
            f"animation = {_string(first)}",
            "centered = false",
            f"offset = Vector2( {-canvas.origin_x}, {-canvas.origin_y} )",
            "",
        ]
    )


def is_ours(head: bytes) -> bool:
    """Whether a file beginning with `head` was written here."""
    return MARK.encode() in head.split(b"\n", 2)[:2]
