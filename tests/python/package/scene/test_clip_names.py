"""What an animated object's clips are called in its sprites and files: the
name Blender gives the action, the file's own name kept in the JSON, a
description's new names, and clips too short to be more than a pose."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

from animated_files import BAR, BAR_FACES, GltfBuilder, quarter_turn

FIXTURES = Path(__file__).resolve().parents[2] / "fixtures"


def run(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "k4_renderer.cli", *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )


def clips_file(path, clips):
    """A turning bar with a clip of each (name, seconds)."""
    g = GltfBuilder()
    g.node("spinner", mesh=g.mesh(BAR, BAR_FACES))
    for name, seconds in clips:
        g.animation(name, [(0, "rotation", [0.0, seconds], quarter_turn("y"), "LINEAR")])
    return g.write(path)


def rendered(tmp_path, *args, name):
    r = run(*args, "--views", "1", "--frames", "2", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    meta = json.loads((tmp_path / "sprites" / f"{name}.json").read_text())
    return r, meta


@pytest.mark.slow
@pytest.mark.parametrize(
    "names, labels",
    [
        (["Armature|Walk", "Armature|Run"], ["Walk", "Run"]),
        (["Human Armature|Walk"], ["Walk"]),
        (["Rig|walk", "Other|walk"], ["walk", "walk_2"]),
        (["walk", "Rig|walk"], ["walk", "walk_2"]),
        (["Rig|"], ["Rig_"]),  # nothing after the bar: the whole name
        (["a|b|Jump"], ["Jump"]),
        (["Tank_Forward"], ["Tank_Forward"]),  # an underscore is the artist's, not an exporter's
    ],
)
def test_sprites_carry_the_actions_name_and_the_json_the_files(tmp_path, names, labels):
    clips_file(tmp_path / "guy.glb", [(n, 1.0) for n in names])
    _, meta = rendered(tmp_path, "guy.glb", name="guy")
    assert [(c["name"], c["full_name"]) for c in meta["meta"]["clips"]] == list(zip(labels, names))
    assert list(meta["animations"]) == [f"{label}_view_000" for label in labels]
    sprites = sorted(p.stem for p in (tmp_path / "sprites" / "guy").iterdir())
    assert sprites == sorted(f"{label}_view_000_{k:03d}" for label in labels for k in range(2))


def test_a_real_fbx_characters_clips_are_named_as_in_blender(tmp_path):
    (tmp_path / "Slime.fbx").write_bytes((FIXTURES / "real" / "Slime.fbx").read_bytes())
    r, meta = rendered(tmp_path, "Slime.fbx", "--clip", "slime_walk", name="Slime")
    assert [(c["name"], c["full_name"]) for c in meta["meta"]["clips"]] == [("Slime_Walk", "Armature|Slime_Walk")]
    listed = run("--list-clips", "Slime.fbx", cwd=tmp_path)
    assert "Armature|Slime_Walk       0.833 s  13 channels  sprites: Slime_Walk" in listed.stdout.splitlines()


def describe(tmp_path, rename, clips=None):
    lines = ['name = "guy"', "[[model]]", 'file = "guy.glb"', "[animation]", f"rename = {rename}"]
    if clips:
        lines.append(f"clips = {json.dumps(clips)}")
    (tmp_path / "guy.toml").write_text("\n".join(lines) + "\n")


def test_a_description_renames_clips_and_the_rest_keep_theirs(tmp_path):
    clips_file(tmp_path / "guy.glb", [("Armature|Walk", 1.0), ("Armature|Run", 1.0), ("Armature|Idle", 1.0)])
    # The new name is found as --clip finds clips; a clip left alone cannot take it.
    describe(tmp_path, '{ walk = "Idle", "Armature|Idle" = "rest" }')
    _, meta = rendered(tmp_path, "guy.toml", name="guy")
    assert [(c["name"], c["full_name"]) for c in meta["meta"]["clips"]] == [
        ("Idle", "Armature|Walk"),
        ("Run", "Armature|Run"),
        ("rest", "Armature|Idle"),
    ]
    assert (tmp_path / "sprites" / "guy" / "Idle_view_000_001.png").is_file()


@pytest.mark.slow
@pytest.mark.parametrize(
    "rename, message",
    [
        ('{ Walk = "a/b" }', "guy.toml: animation.rename['Walk']: 'a/b' cannot name its sprites: it holds '/'"),
        ('{ Walk = ".hidden" }', "cannot name its sprites: it starts or ends with a space, or starts with a dot"),
        ('{ Walk = "" }', "cannot name its sprites: it is empty"),
        ("{ Walk = 3 }", "animation.rename['Walk']: 3 cannot name its sprites: it is not a string"),
        ('{ Walk = "x", Run = "X" }', "animation.rename['Run']: 'Walk' is renamed 'X' already"),
        ('"Walk"', "animation.rename: expected a table of clip names"),
        ('{ Jump = "hop" }', "has no clip 'Jump' (its clips: 'Armature|Walk', 'Armature|Run')"),
        ('{ Walk = "a", "Armature|Walk" = "b" }', "animation.rename: clip 'Armature|Walk' is given two names"),
    ],
)
def test_a_rename_that_cannot_be_is_one_line_naming_the_key(tmp_path, rename, message):
    clips_file(tmp_path / "guy.glb", [("Armature|Walk", 1.0), ("Armature|Run", 1.0)])
    describe(tmp_path, rename)
    r = run("guy.toml", "--views", "1", cwd=tmp_path)
    assert r.returncode == 2
    assert message in r.stderr and "Traceback" not in r.stderr
    assert len(r.stderr.strip().splitlines()) <= 2  # the error, and the summary line


@pytest.mark.slow
def test_a_clip_shorter_than_a_frame_is_left_out_with_a_note_unless_named(tmp_path):
    clips_file(tmp_path / "guy.glb", [("Armature|Walk", 1.0), ("Armature|Pose", 0.01)])
    r, meta = rendered(tmp_path, "guy.glb", name="guy")
    assert [c["full_name"] for c in meta["meta"]["clips"]] == ["Armature|Walk"]
    note = (
        "guy.glb: clip 'Armature|Pose' is 0.01 s long, shorter than one frame at 24 frames a second; "
        "left out (name it with --clip or a description's clips to render it)"
    )
    assert note in r.stderr and note in meta["meta"]["warnings"]
    # A rate asked for sets how long a frame is: at 200 frames a second 0.01 s is two.
    r = run("guy.glb", "--views", "1", "--fps", "200", "--out", "fast", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert [c["frames"] for c in json.loads((tmp_path / "fast" / "guy.json").read_text())["meta"]["clips"]] == [200, 2]
    r = run("guy.glb", "--views", "1", "--clip", "Pose", "--out", "named", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    named = json.loads((tmp_path / "named" / "guy.json").read_text())["meta"]
    assert [c["name"] for c in named["clips"]] == ["Pose"] and "warnings" not in named
    listed = run("--list-clips", "guy.glb", cwd=tmp_path).stdout.splitlines()
    assert listed[1].endswith("sprites: Pose  (shorter than a frame: rendered only when named)")


def test_an_object_whose_every_clip_is_a_pose_renders_still(tmp_path):
    clips_file(tmp_path / "guy.glb", [("Pose", 0.0)])
    r = run("guy.glb", "--views", "1", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    meta = json.loads((tmp_path / "sprites" / "guy.json").read_text())
    assert "clips" not in meta["meta"] and list(meta["frames"]) == ["view_000"]
