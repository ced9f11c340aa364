"""Reference renders by Blender through the game's camera: what a model
looks like to the artist who made it, for tests to hold sprites against.

Run inside Blender (Debian's `blender` package; /usr/bin first on PATH so
that it finds its own Python):

    blender -b MODEL.blend --python tools/blender_reference.py -- OUT [options]
    blender -b --python tools/blender_reference.py -- OUT --import MODEL.glb [options]

For each view angle A (and each frame of --action) it writes OUT_vAAA.png
(or OUT_ACTION_fK_vAAA.png): an RGBA image whose alpha is the silhouette
and whose colour is the surface's base colour (its material's colour or
texture, unlit; Workbench shows no vertex colours), W x H pixels with the world origin on the top-left
corner of pixel ((W-1)/2, (H-1)/2), as a sprite's origin pixel is.

The game's view: orthographic, from 30 degrees above, at azimuth 45
degrees; a world unit is 32 sqrt 2 px across the screen divided by the
units per tile. View A turns the model A degrees, so the camera turns the
other way. `render` is importable for the fixture scripts.
"""

from __future__ import annotations

import argparse
import math
import sys

import bpy

PIXELS_ACROSS_PER_UNIT = 32.0 * math.sqrt(2.0)


def _camera(width: int, upt: float) -> bpy.types.Object:
    data = bpy.data.cameras.new("game")
    data.type = "ORTHO"
    data.sensor_fit = "HORIZONTAL"
    data.ortho_scale = width * upt / PIXELS_ACROSS_PER_UNIT
    # Half a pixel so that the origin lands on a pixel's corner, as in a sprite.
    data.shift_x = 0.5 / width
    data.shift_y = -0.5 / width
    data.clip_start = 0.01
    data.clip_end = 10000.0
    camera = bpy.data.objects.new("game", data)
    bpy.context.scene.collection.objects.link(camera)
    return camera


def _aim(camera: bpy.types.Object, angle: float) -> None:
    """From far away along the view direction, looking at the origin."""
    elevation, azimuth = math.radians(30.0), math.radians(-45.0 + angle)
    camera.rotation_euler = (math.radians(60.0), 0.0, azimuth)
    distance = 1000.0
    camera.location = (
        distance * math.cos(elevation) * math.sin(azimuth),
        -distance * math.cos(elevation) * math.cos(azimuth),
        distance * math.sin(elevation),
    )


def make_scene(width: int, height: int, upt: float) -> bpy.types.Object:
    """Sets the current scene to unlit base colours with a clear film, and
    adds the game's camera; returns it."""
    scene = bpy.context.scene
    scene.render.engine = "BLENDER_WORKBENCH"
    scene.display.shading.light = "FLAT"
    scene.display.shading.color_type = "TEXTURE"
    scene.display.render_aa = "OFF"
    scene.display.shading.show_object_outline = False
    scene.display.shading.show_cavity = False
    scene.display.shading.show_shadows = False
    scene.render.film_transparent = True
    scene.view_settings.view_transform = "Standard"
    scene.view_settings.look = "None"
    scene.render.resolution_x = width
    scene.render.resolution_y = height
    scene.render.resolution_percentage = 100
    scene.render.image_settings.file_format = "PNG"
    scene.render.image_settings.color_mode = "RGBA"
    for name in dir(scene.render):  # no date or render time in the files: the same scene, the same bytes
        if name.startswith("use_stamp_"):
            setattr(scene.render, name, False)
    camera = _camera(width, upt)
    scene.camera = camera
    return camera


def _actions_for(name: str) -> tuple[float, float]:
    """Gives every object the action of this name that drives it: NAME
    itself, NAME_OBJECT (as Blender's glTF importer names an animation's
    part for one object) or one ending in NAME; returns their frame range."""
    ranges = []
    for obj in bpy.context.scene.objects:
        if obj.type not in ("MESH", "ARMATURE", "EMPTY"):
            continue  # the camera stays where it was put
        found = [a for a in bpy.data.actions if a.name in (name, f"{name}_{obj.name}")] or [
            a for a in bpy.data.actions if a.name.endswith(name)
        ]
        usable = [a for a in found if _drives(a, obj)]
        if usable:
            if obj.animation_data is None:
                obj.animation_data_create()
            obj.animation_data.action = usable[0]
            ranges.append(tuple(usable[0].frame_range))
    if not ranges:
        raise SystemExit(f"no action {name!r} (actions: {[a.name for a in bpy.data.actions]})")
    return min(r[0] for r in ranges), max(r[1] for r in ranges)


def _drives(action: bpy.types.Action, obj: bpy.types.Object) -> bool:
    """Whether the action's channels are this object's: bones it has, or
    an object's own transforms (not an armature's, whose actions pose bones)."""
    paths = [curve.data_path for curve in action.fcurves]
    bones = [p.split('"')[1] for p in paths if p.startswith("pose.bones[")]
    if bones:
        return obj.type == "ARMATURE" and all(b in obj.pose.bones for b in bones)
    if action.name.endswith(f"_{obj.name}"):
        return True
    return bool(paths) and obj.type != "ARMATURE" and obj.parent is None


def render(out: str, angles: list[float], upt: float, size: tuple[int, int], action: str | None, frames: int) -> None:
    width, height = size
    camera = make_scene(width, height, upt)
    scene = bpy.context.scene
    times: list[tuple[str, float]] = [("", float(scene.frame_current))]
    if action is not None:
        start, end = _actions_for(action)
        times = [(f"_{action}_f{k}", start + k * (end - start) / frames) for k in range(frames)]
    for label, frame in times:
        whole = math.floor(frame)
        scene.frame_set(int(whole), subframe=frame - whole)
        for angle in angles:
            _aim(camera, angle)
            scene.render.filepath = f"{out}{label}_v{round(angle) % 360:03d}.png"
            bpy.ops.render.render(write_still=True)


def _arguments(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="blender_reference")
    parser.add_argument("out", help="prefix of the images written")
    parser.add_argument("--import", dest="model", help="a model file to import first (glb, gltf, fbx, obj, dae)")
    parser.add_argument("--angles", default="0,90,180,270", help="view angles in degrees")
    parser.add_argument("--upt", type=float, default=1.0, help="world units per tile")
    parser.add_argument("--size", default="255x255", help="W x H, both odd")
    parser.add_argument("--action", help="render frames of this action")
    parser.add_argument("--frames", type=int, default=4, help="frames of the action, evenly over it")
    return parser.parse_args(argv)


def _import(model: str) -> None:
    bpy.ops.wm.read_factory_settings(use_empty=True)
    lower = model.lower()
    if lower.endswith((".glb", ".gltf")):
        import numpy

        numpy.bool = bool  # type: ignore[attr-defined]  # Debian 12's numpy and Blender's glTF importer
        bpy.ops.import_scene.gltf(filepath=model)
    elif lower.endswith(".fbx"):
        bpy.ops.import_scene.fbx(filepath=model)
    elif lower.endswith(".obj"):
        bpy.ops.wm.obj_import(filepath=model)
    elif lower.endswith(".dae"):
        bpy.ops.wm.collada_import(filepath=model)
    else:
        raise SystemExit(f"{model}: not a model Blender imports here")


def main() -> None:
    args = _arguments(sys.argv[sys.argv.index("--") + 1 :] if "--" in sys.argv else [])
    if args.model:
        _import(args.model)
    width, height = (int(v) for v in args.size.lower().split("x"))
    if width % 2 == 0 or height % 2 == 0:
        raise SystemExit("--size: W and H must be odd")
    angles = [float(a) for a in args.angles.split(",")]
    render(args.out, angles, args.upt, (width, height), args.action, args.frames)


if __name__ == "__main__":
    main()
