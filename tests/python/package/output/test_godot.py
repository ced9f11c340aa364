"""--export godot3, loaded by Godot itself (Debian's godot3-server, its
headless editor): the editor imports the sheet, then a script loads the
SpriteFrames resource and the scene and draws every frame as Godot sees it
(the atlas region placed by its margin) into a PNG that is compared with
the sprite files k4-render wrote."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from animated_files import spinning_square
from model_files import boxes, write_obj

GODOT = shutil.which("godot3-server")
pytestmark = pytest.mark.engine

# Objects the project holds: an animated square and a still tower whose
# name is more than letters.
ANIMATED, STILL = "spin", "tower 'é' 100%"

CHECK = """extends SceneTree

func _init():
    var seen = {}
    for name in %s:
        var frames = load("res://sprites/%%s.tres" %% name)
        var node = load("res://sprites/%%s.tscn" %% name).instance()
        var animations = {}
        for a in frames.get_animation_names():
            var drawn = []
            for i in range(frames.get_frame_count(a)):
                var t = frames.get_frame(a, i)
                var img = Image.new()
                img.create(t.get_width(), t.get_height(), false, Image.FORMAT_RGBA8)
                var sheet = t.atlas.get_data()
                sheet.convert(Image.FORMAT_RGBA8)
                img.blit_rect(sheet, t.region, t.margin.position)
                var file = "res://seen/%%s_%%s_%%d.png" %% [name.hash(), a, i]
                img.save_png(file)
                drawn.append(ProjectSettings.globalize_path(file))
            var speed = frames.get_animation_speed(a)
            animations[a] = {"drawn": drawn, "speed": speed, "loop": frames.get_animation_loop(a)}
        seen[name] = {
            "animations": animations,
            "node": node.get_class(),
            "name": node.name,
            "offset": [node.offset.x, node.offset.y],
            "centered": node.centered,
            "animation": node.animation,
            "same_frames": node.frames == frames,
        }
    var f = File.new()
    f.open("res://seen/seen.json", File.WRITE)
    f.store_string(to_json(seen))
    f.close()
    quit()
"""


def k4_render(*args: str, cwd: Path) -> None:
    r = subprocess.run(
        [sys.executable, "-m", "k4_renderer.cli", *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )
    assert r.returncode == 0, r.stderr


def godot(project: Path, *args: str, tries: int = 1) -> None:
    if GODOT is None:
        pytest.fail("the Godot tests need Debian's godot3-server (scripts/install-deps.sh --tests installs it)")
    for _ in range(tries):
        r = subprocess.run(
            [GODOT, "--path", str(project), *args],
            capture_output=True,
            text=True,
            timeout=120,
            stdin=subprocess.DEVNULL,
        )
        if r.returncode == 0:
            return
    raise AssertionError(r.stdout + r.stderr)


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    # The models stay outside the project: the editor would import them too.
    models, project = tmp_path_factory.mktemp("models"), tmp_path_factory.mktemp("godot")
    (project / "project.godot").write_text("config_version=4\n")
    spinning_square(models / f"{ANIMATED}.glb")
    vertices, faces = boxes(((-0.8, 0, -0.3), (0.8, 0.4, 0.3)), ((0.4, 0.4, -0.3), (0.8, 1.5, 0.1)))
    write_obj(models / f"{STILL}.obj", vertices, faces)
    args = ["--views", "4", "--fps", "12", "--dither", "none", "--export", "godot3", "--out", str(project / "sprites")]
    k4_render(f"{ANIMATED}.glb", f"{STILL}.obj", "--silhouette", *args, cwd=models)
    # Imports the sheets, as opening the project does. Godot 3.2's editor now
    # and then crashes on its way out after importing; a second start
    # finds the work done.
    godot(project, "--editor", "--quit", tries=3)
    (project / "seen").mkdir()
    (project / "check.gd").write_text(CHECK % json.dumps([ANIMATED, STILL]))
    godot(project, "-s", "res://check.gd")
    return models, project, json.loads((project / "seen" / "seen.json").read_text())


def rgba(path: Path) -> np.ndarray:
    return np.asarray(Image.open(path).convert("RGBA"))


def union_of(frames: dict) -> tuple[int, int, int, int]:
    """The canvas all frames share, placed by their offsets: width, height
    and the origin's pixel."""
    left = min(f["offset"]["x"] for f in frames.values())
    top = min(f["offset"]["y"] for f in frames.values())
    right = max(f["offset"]["x"] + f["frame"]["w"] for f in frames.values())
    bottom = max(f["offset"]["y"] + f["frame"]["h"] for f in frames.values())
    return right - left, bottom - top, -left, -top


def same_picture(godot_rgba: np.ndarray, ours: np.ndarray) -> bool:
    """The same shape, the same transparent pixels, the same colours where opaque."""
    if godot_rgba.shape != ours.shape:
        return False
    opaque = ours[..., 3] > 0
    return bool(
        np.array_equal(godot_rgba[..., 3] > 0, opaque) and np.array_equal(godot_rgba[opaque, :3], ours[opaque, :3])
    )


@pytest.mark.slow
def test_an_animated_object_loads_as_an_animation_per_clip_and_direction(project):
    _, root, seen = project
    meta = json.loads((root / "sprites" / f"{ANIMATED}.json").read_text())
    godot_sees = seen[ANIMATED]
    assert sorted(godot_sees["animations"]) == sorted(meta["animations"])
    for row, names in meta["animations"].items():
        animation = godot_sees["animations"][row]
        assert len(animation["drawn"]) == len(names) == 12
        # Godot plays a row evenly: its frames at `speed` last the clip.
        assert len(names) / animation["speed"] == pytest.approx(
            sum(meta["frames"][n]["duration"] for n in names) / 1000
        )
        assert animation["loop"]
        for drawn, name in zip(animation["drawn"], names):
            # Every frame is canvas-sized and shows the sprite file's pixels, which are on the canvas already.
            assert same_picture(rgba(Path(drawn)), rgba(root / "sprites" / ANIMATED / f"{name}.png")), name


def test_the_scene_places_the_world_origin_at_the_nodes_position(project):
    _, root, seen = project
    for name in (ANIMATED, STILL):
        meta = json.loads((root / "sprites" / f"{name}.json").read_text())
        node = seen[name]
        # A still object's sprites are trimmed; its Godot frames share the canvas all the same.
        _, _, origin_x, origin_y = union_of(meta["frames"])
        assert node["node"] == "AnimatedSprite" and node["same_frames"] and not node["centered"]
        assert node["offset"] == [-origin_x, -origin_y]
        assert node["animation"] in node["animations"]
        assert node["name"] == name.replace("%", "_")


def test_a_still_objects_views_are_frames_on_one_canvas(project):
    _, root, seen = project
    meta = json.loads((root / "sprites" / f"{STILL}.json").read_text())
    assert meta["meta"]["canvas"] == "trimmed"
    animations = seen[STILL]["animations"]
    assert (
        sorted(animations)
        == sorted(meta["frames"])
        == sorted(["silhouette"] + [f"view_{a:03d}" for a in (0, 90, 180, 270)])
    )
    width, height, origin_x, origin_y = union_of(meta["frames"])
    for name, animation in animations.items():
        [drawn] = animation["drawn"]
        sprite, offset = rgba(root / "sprites" / STILL / f"{name}.png"), meta["frames"][name]["offset"]
        ours = np.zeros((height, width, 4), np.uint8)
        x, y = origin_x + offset["x"], origin_y + offset["y"]
        ours[y : y + sprite.shape[0], x : x + sprite.shape[1]] = sprite
        assert same_picture(rgba(Path(drawn)), ours), name


def test_the_sheet_imports_as_pixel_art_and_the_editors_settings_are_kept(project, tmp_path):
    models, root = project[0], tmp_path / "project"
    shutil.copytree(project[1], root)
    settings = (root / "sprites" / f"{ANIMATED}.png.import").read_text()
    assert "flags/filter=false" in settings and "flags/mipmaps=false" in settings
    assert 'path="res://.import/' in settings  # the editor imported it, and rewrote the file
    before = settings
    again = [f"{ANIMATED}.glb", "--views", "4", "--frames", "2", "--out", str(root / "sprites")]
    k4_render(*again, "--export", "godot3", cwd=models)
    assert (root / "sprites" / f"{ANIMATED}.png.import").read_text() == before
    assert (root / "sprites" / f"{ANIMATED}.tres").read_text().count("[sub_resource") == 2 * 4  # the new sheet
    # Without --export the files that described the earlier sheet go; the import settings stay.
    (root / "sprites" / "mine.tres").write_text("[gd_resource]\n")
    k4_render(*again, cwd=models)
    assert not (root / "sprites" / f"{ANIMATED}.tres").exists()
    assert not (root / "sprites" / f"{ANIMATED}.tscn").exists()
    assert (root / "sprites" / f"{ANIMATED}.png.import").read_text() == before
    assert (root / "sprites" / "mine.tres").exists()


def test_a_name_godot_cannot_import_costs_only_its_godot_files(tmp_path):
    write_obj(tmp_path / 'say "hi".obj', *boxes(((0, 0, 0), (1, 1, 1))))
    r = subprocess.run(
        [sys.executable, "-m", "k4_renderer.cli", 'say "hi".obj', "--export", "godot3"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines() == [
        'k4-render: warning: say "hi".obj: no Godot files written: '
        "Godot 3 cannot import a file whose name holds '\"'; rename the object"
    ]
    assert (tmp_path / "sprites" / 'say "hi".json').exists()
    assert not list((tmp_path / "sprites").glob("*.tres"))
