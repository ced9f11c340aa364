"""Animated models: clips evaluated at a time against closed-form answers,
and rendered as directions x frames with their play order and timing."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from animated_files import BAR, BAR_FACES, GltfBuilder, quarter_turn, spinning_square
from k4_renderer.core.defaults import DEFAULT_FRAMES, MAX_CLIPS, MAX_FRAMES
from k4_renderer.core.errors import InputError
from k4_renderer.core.limits import ReadLimits
from k4_renderer.formats.animation import Clip
from k4_renderer.formats.importer import ImportedModel
from k4_renderer.inputs.task import AnimationSpec
from k4_renderer.scene.frames import frame_durations, plan_clips


def posed(path, clip=None, t=0.0):
    model = ImportedModel(path, ReadLimits())
    return model.pose(model.clip(clip) if clip else None, t).vertices


def points(vertices):
    """The distinct points of a mesh, whatever its corners' order."""
    return np.unique(np.round(np.asarray(vertices, np.float64), 5), axis=0)


def turned_about_y(p, degrees):
    a = np.radians(degrees)
    rot = np.array([[np.cos(a), 0, np.sin(a)], [0, 1, 0], [-np.sin(a), 0, np.cos(a)]])
    return np.asarray(p, np.float64) @ rot.T


@pytest.mark.parametrize("suffix", [".gltf", ".glb"])
@pytest.mark.parametrize(
    "interpolation, t, degrees",
    [
        ("LINEAR", 0.5, 45.0),
        ("LINEAR", 0.25, 22.5),
        ("LINEAR", 1.0, 90.0),
        ("LINEAR", 3.0, 90.0),
        ("LINEAR", 0.0, 0.0),
        ("STEP", 0.5, 0.0),
        ("STEP", 1.0, 90.0),
    ],
)
def test_a_turning_node_is_where_its_keys_say(tmp_path, suffix, interpolation, t, degrees):
    path = spinning_square(tmp_path / f"s{suffix}", interpolation)
    assert np.allclose(points(posed(path, "spin", t)), points(turned_about_y(BAR, degrees)), atol=1e-5)


def test_cubic_spline_follows_its_tangents(tmp_path):
    # x from 0 to 1 in 1 s, leaving with slope 3 and arriving with slope 0:
    # the Hermite curve 3 s (1 - s)^2 + s^2 (3 - 2 s); at s = 1/2 that is 0.875.
    g = GltfBuilder()
    g.node("mover", mesh=g.mesh(BAR, BAR_FACES))
    g.animation(
        "move",
        [
            (
                0,
                "translation",
                [0.0, 1.0],
                [[0, 0, 0], [0, 0, 0], [3, 0, 0], [0, 0, 0], [1, 0, 0], [0, 0, 0]],
                "CUBICSPLINE",
            )
        ],
    )
    path = g.write(tmp_path / "c.gltf")
    for t, x in [(0.5, 0.875), (0.25, 3 * 0.25 * 0.75**2 + 0.25**2 * 2.5), (1.0, 1.0)]:
        assert np.allclose(points(posed(path, "move", t)), points(BAR + [x, 0, 0]), atol=1e-5), t


def test_a_child_turns_with_its_parent(tmp_path):
    g = GltfBuilder()
    child = len(g.tree["nodes"]) + 1
    g.node("parent", children=[child])
    g.node("child", root=False, translation=[2.0, 0.0, 0.0], mesh=g.mesh(BAR, BAR_FACES))
    g.animation("swing", [(0, "rotation", [0.0, 1.0], quarter_turn("y"), "LINEAR")])
    path = g.write(tmp_path / "h.gltf")
    assert np.allclose(points(posed(path, "swing", 1.0)), points(turned_about_y(BAR + [2, 0, 0], 90)), atol=1e-5)


def two_joint_bar(path):
    """A bar along x from 0 to 2: its left end on joint 0 at the origin, its
    right end on joint 1 at x = 1, its middle (x = 1.5) on both by half; joint
    1 turns 90 degrees about z in 1 s."""
    x = [0.0, 0.0, 1.5, 1.5, 2.0, 2.0]
    y = [0.0, 0.2, 0.0, 0.2, 0.0, 0.2]
    positions = np.stack([x, y, np.zeros(6)], axis=1)
    faces = [[0, 2, 3], [0, 3, 1], [2, 4, 5], [2, 5, 3]]
    joints = [[0, 0, 0, 0]] * 2 + [[0, 1, 0, 0]] * 2 + [[1, 0, 0, 0]] * 2
    weights = [[1, 0, 0, 0]] * 2 + [[0.5, 0.5, 0, 0]] * 2 + [[1, 0, 0, 0]] * 2
    g = GltfBuilder()
    mesh = g.mesh(positions, faces, JOINTS_0=joints, WEIGHTS_0=weights)
    g.node("bar", mesh=mesh, skin=0)
    g.node("root_joint", children=[2])
    g.node("elbow", root=False, translation=[1.0, 0.0, 0.0])
    inverse_binds = np.stack([np.eye(4), np.eye(4)])
    inverse_binds[1, 3, 0] = -1.0  # column-major: the translation is the last column, stored last
    g.tree["skins"] = [
        {"joints": [1, 2], "inverseBindMatrices": g.accessor(inverse_binds.reshape(2, 16), components=16)}
    ]
    g.animation("bend", [(2, "rotation", [0.0, 1.0], quarter_turn("z"), "LINEAR")])
    return g.write(path), positions


@pytest.mark.parametrize(
    "t, expected",
    [
        (0.0, [[0, 0], [0, 0.2], [1.5, 0], [1.5, 0.2], [2, 0], [2, 0.2]]),
        # Joint 1 maps p to (1, 0) + R90 (p - (1, 0)); the middle takes half of that and half of p.
        (1.0, [[0, 0], [0, 0.2], [1.25, 0.25], [1.15, 0.35], [1, 1], [0.8, 1]]),
    ],
)
def test_a_two_joint_skin_bends_as_its_joint_matrices_say(tmp_path, t, expected):
    path, _ = two_joint_bar(tmp_path / "bar.gltf")
    want = np.concatenate([np.asarray(expected, float), np.zeros((6, 1))], axis=1)
    assert np.allclose(points(posed(path, "bend", t)), points(want), atol=1e-5)


def _moved(path, clip, t):
    """Whether each half of the model's vertices (one copy each) moved at `t`."""
    rest, now = posed(path), posed(path, clip, t)
    half = len(rest) // 2
    return [not np.allclose(rest[:half], now[:half]), not np.allclose(rest[half:], now[half:])]


@pytest.mark.parametrize("driven", [[0], [1], [0, 1]])
def test_a_channel_drives_the_node_the_file_names_when_two_share_a_name(tmp_path, driven):
    # Two copies of one object: the name "bar" found the first, so a clip
    # of the second moved the first.
    g = GltfBuilder()
    mesh = g.mesh(BAR, BAR_FACES)
    g.node("bar", mesh=mesh, translation=[-2.0, 0.0, 0.0])
    g.node("bar", mesh=mesh, translation=[2.0, 0.0, 0.0])
    g.animation("spin", [(k, "rotation", [0.0, 1.0], quarter_turn("y"), "LINEAR") for k in driven])
    path = g.write(tmp_path / "two.glb")
    assert _moved(path, "spin", 1.0) == [0 in driven, 1 in driven]


def test_each_skin_takes_its_own_joints_when_two_rigs_share_bone_names(tmp_path):
    g = GltfBuilder()
    for copy in range(2):
        positions = BAR + np.float32([3.0 * copy, 0.0, 0.0])
        mesh = g.mesh(positions, BAR_FACES, JOINTS_0=[[0, 0, 0, 0]] * 4, WEIGHTS_0=[[1, 0, 0, 0]] * 4)
        joint = len(g.tree["nodes"]) + 1
        g.node("body", mesh=mesh, skin=copy)
        g.node("Bone", translation=[3.0 * copy, 0.0, 0.0])
        binds = np.eye(4)
        binds[3, 0] = -3.0 * copy  # column-major: the translation is stored last
        g.tree.setdefault("skins", []).append(
            {"joints": [joint], "inverseBindMatrices": g.accessor(binds.reshape(1, 16), components=16)}
        )
    g.animation("lift", [(3, "translation", [0.0, 1.0], [[3, 0, 0], [3, 1, 0]], "LINEAR")])
    path = g.write(tmp_path / "rigs.glb")
    assert _moved(path, "lift", 1.0) == [False, True]


def test_a_morph_weight_of_half_is_halfway(tmp_path):
    g = GltfBuilder()
    mesh = g.mesh(BAR, BAR_FACES, targets=[[[0, 0, 0], [0, 0, 0], [0, 1, 0], [0, 0, 0]]])
    g.tree["meshes"][mesh]["weights"] = [0.0]
    g.node("face", mesh=mesh)
    g.animation("smile", [(0, "weights", [0.0, 1.0], [0.0, 1.0], "LINEAR")])
    path = g.write(tmp_path / "m.gltf")
    moved = BAR.copy()
    for t, lift in [(0.0, 0.0), (0.5, 0.5), (1.0, 1.0)]:
        moved[2] = BAR[2] + [0, lift, 0]
        assert np.allclose(points(posed(path, "smile", t)), points(moved), atol=1e-5), t


def test_evaluation_is_the_same_on_every_run(tmp_path):
    path, _ = two_joint_bar(tmp_path / "bar.gltf")
    first = posed(path, "bend", 0.37)
    assert all(np.array_equal(first, posed(path, "bend", 0.37)) for _ in range(3))


def test_an_unknown_clip_names_the_ones_there_are(tmp_path):
    path = spinning_square(tmp_path / "s.gltf")
    with pytest.raises(InputError, match=r"s.gltf: has no clip 'walk' \(its clips: 'spin'\)"):
        ImportedModel(path, ReadLimits()).clip("walk")


def run(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "k4_renderer.cli", *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )


def test_list_clips_prints_name_duration_and_channels(tmp_path):
    g = GltfBuilder()
    g.node("a", mesh=g.mesh(BAR, BAR_FACES))
    g.node("b", mesh=g.mesh(BAR, BAR_FACES))
    g.animation(
        "walk",
        [
            (0, "rotation", [0.0, 1.5], quarter_turn("y"), "LINEAR"),
            (1, "translation", [0.0, 0.5], [[0, 0, 0], [1, 0, 0]], "LINEAR"),
        ],
    )
    g.animation("idle", [(0, "rotation", [0.0, 2.0], quarter_turn("x"), "STEP")])
    g.write(tmp_path / "guy.glb")
    r = run("--list-clips", "guy.glb", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["walk     1.500 s  2 channels", "idle     2.000 s  1 channel"]
    still = tmp_path / "still.gltf"
    still.write_text(json.dumps({"asset": {"version": "2.0"}}))
    spinning_square(tmp_path / "x.gltf")
    assert run("--list-clips", "nothing.glb", cwd=tmp_path).returncode == 2


def test_frames_are_listed_in_play_order_with_a_tag_per_clip_and_direction(tmp_path):
    # A sheet reader takes a range of frames (Aseprite's frameTags) as one
    # animation: the frames must be listed (clip, direction, frame), not
    # direction-major as they render.
    g = GltfBuilder()
    g.node("spinner", mesh=g.mesh(BAR, BAR_FACES))
    g.animation("walk", [(0, "rotation", [0.0, 1.0], quarter_turn("y"), "LINEAR")])
    g.animation("idle", [(0, "rotation", [0.0, 1.0], quarter_turn("x"), "LINEAR")])
    g.write(tmp_path / "guy.glb")
    r = run("guy.glb", "--views", "2", "--frames", "3", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    meta = json.loads((tmp_path / "sprites" / "guy.json").read_text())
    rows = [f"{c}_view_{v}" for c in ("walk", "idle") for v in ("000", "180")]
    assert list(meta["frames"]) == [f"{row}_{k:03d}" for row in rows for k in range(3)]
    assert meta["meta"]["frameTags"] == [
        {"name": row, "from": 3 * i, "to": 3 * i + 2, "direction": "forward"} for i, row in enumerate(rows)
    ]
    names = list(meta["frames"])
    for tag in meta["meta"]["frameTags"]:
        assert names[tag["from"] : tag["to"] + 1] == meta["animations"][tag["name"]]
    for frame in meta["frames"].values():
        assert frame["anchor"] == frame["pivot"]


def test_frames_render_as_rows_of_directions_with_play_order_and_timing(tmp_path):
    spinning_square(tmp_path / "s.glb")
    r = run("s.glb", "--views", "2", "--frames", "4", "--out", "out", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    meta = json.loads((tmp_path / "out" / "s.json").read_text())
    rows = {f"spin_view_{v}": [f"spin_view_{v}_{k:03d}" for k in range(4)] for v in ("000", "180")}
    assert meta["animations"] == rows
    assert meta["meta"]["clips"] == [{"name": "spin", "full_name": "spin", "duration": 1000, "frames": 4}]
    assert sorted(p.stem for p in (tmp_path / "out" / "s").glob("*.png")) == sorted(sum(rows.values(), []))
    for names in rows.values():
        frames = [meta["frames"][n] for n in names]
        assert all(f["duration"] == 250 for f in frames)
        # A row's frames stand side by side; the second row lies below the first.
        assert len({f["frame"]["y"] for f in frames}) == 1
        assert [f["frame"]["x"] for f in frames] == sorted(f["frame"]["x"] for f in frames)
    first = meta["frames"]["spin_view_000_000"]["frame"]
    second = meta["frames"]["spin_view_180_000"]["frame"]
    assert second["y"] >= first["y"] + first["h"]
    # Frames of a turning square differ; the sheet holds each trimmed, where
    # the JSON says, and each sprite file is the same frame on the canvas.
    sheet = np.asarray(Image.open(tmp_path / "out" / "s.png"))
    for name in rows["spin_view_000"]:
        f, at = meta["frames"][name]["frame"], meta["frames"][name]["spriteSourceSize"]
        sprite = np.asarray(Image.open(tmp_path / "out" / "s" / f"{name}.png"))
        packed = sheet[f["y"] : f["y"] + f["h"], f["x"] : f["x"] + f["w"]]
        assert np.array_equal(sprite[at["y"] : at["y"] + at["h"], at["x"] : at["x"] + at["w"]], packed)
        assert sprite.sum() == packed.sum()
    assert len({(tmp_path / "out" / "s" / f"{n}.png").read_bytes() for n in rows["spin_view_000"]}) == 4


@pytest.mark.parametrize("canvas, equal", [(None, True), ("shared", True), ("trimmed", False)])
def test_an_animated_objects_frames_share_one_canvas_unless_asked_to_trim(tmp_path, canvas, equal):
    # An engine groups frames into an animation only when they are the same
    # size; a turning square's frames are not, trimmed.
    spinning_square(tmp_path / "s.glb")
    args = ["s.glb", "--views", "2", "--frames", "4", "--dither", "none"]
    r = run(*args, *(["--canvas", canvas] if canvas else []), cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    meta = json.loads((tmp_path / "sprites" / "s.json").read_text())
    sizes = {(f["sourceSize"]["w"], f["sourceSize"]["h"]) for f in meta["frames"].values()}
    files = {Image.open(p).size for p in (tmp_path / "sprites" / "s").glob("*.png")}
    assert (len(sizes) == 1, len(files) == 1) == (equal, equal)
    assert meta["meta"]["canvas"] == ("shared" if equal else "trimmed")
    anchors = {(f["anchor"]["x"], f["anchor"]["y"]) for f in meta["frames"].values()}
    assert (len(anchors) == 1) == equal


@pytest.mark.parametrize(
    "args, error",
    [
        (["--clip", "walk"], "s.glb: has no clip 'walk' (its clips: 'spin')"),
        (["--frames", "2", "--fps", "3"], "argument --fps: not allowed with argument --frames"),
        # A rate is held to the frame limit as a count is, before a frame is posed.
        (["--fps", "4097"], "s.glb: clip 'spin' at 4097 frames a second would be more than 4096 frames (1 s)"),
        (["--fps", "1e300"], "s.glb: clip 'spin' at 1e+300 frames a second would be more than 4096 frames (1 s)"),
    ],
)
def test_clip_option_errors_are_one_line(tmp_path, args, error):
    spinning_square(tmp_path / "s.glb")
    r = run("s.glb", "--views", "1", *args, cwd=tmp_path)
    assert r.returncode == 2
    assert error in r.stderr and "Traceback" not in r.stderr


def test_fps_and_explicit_times_choose_the_frames(tmp_path):
    spinning_square(tmp_path / "s.glb")
    (tmp_path / "s.toml").write_text(
        'name = "timed"\n[[model]]\nfile = "s.glb"\n[animation]\nclips = ["spin"]\n'
        "times = [0.0, 0.5, 0.75]\n[views]\ncount = 1\n"
    )
    assert run("s.glb", "--views", "1", "--fps", "3", "--out", "a", cwd=tmp_path).returncode == 0
    meta = json.loads((tmp_path / "a" / "s.json").read_text())
    assert meta["meta"]["clips"] == [{"name": "spin", "full_name": "spin", "duration": 1000, "frames": 3}]
    assert [meta["frames"][n]["duration"] for n in meta["animations"]["spin_view_000"]] == [333, 334, 333]
    r = run("s.toml", "--out", "b", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    meta = json.loads((tmp_path / "b" / "timed.json").read_text())
    assert [meta["frames"][n]["duration"] for n in meta["animations"]["spin_view_000"]] == [500, 250, 250]


def test_a_description_gives_one_of_frames_fps_and_times(tmp_path):
    spinning_square(tmp_path / "s.glb")
    (tmp_path / "s.toml").write_text('[[model]]\nfile = "s.glb"\n[animation]\nframes = 4\nfps = 10\n')
    r = run("s.toml", cwd=tmp_path)
    assert r.returncode == 2
    assert "s.toml: animation: give one of frames, fps and times" in r.stderr


@pytest.mark.parametrize(
    "duration, spec, frames",
    [
        (1.0, AnimationSpec(fps=4096.0), 4096),
        (2.0, AnimationSpec(fps=2048.0), 4096),
        (2.0, AnimationSpec(fps=2500.0), None),
        (1.0, AnimationSpec(fps=1e9), None),
        (86400.0, AnimationSpec(fps=1.0), None),
        (2.0, AnimationSpec(), DEFAULT_FRAMES),
        (2.0, AnimationSpec(frames=MAX_FRAMES), MAX_FRAMES),
        (2.0, AnimationSpec(times=(0.0, 5.0)), 2),
    ],
)
def test_every_way_of_asking_for_frames_meets_one_limit(duration, spec, frames):
    clip = Clip("walk", duration)
    if frames is None:
        with pytest.raises(InputError, match=f"more than {MAX_FRAMES} frames"):
            plan_clips(Path("a.glb"), spec, [clip])
    else:
        [(planned, times)] = plan_clips(Path("a.glb"), spec, [clip])
        assert planned is clip and len(times) == frames


@pytest.mark.parametrize("duration", [float("inf"), float("nan"), 1e30, 86400.5])
@pytest.mark.parametrize(
    "spec", [AnimationSpec(fps=1.0), AnimationSpec(frames=4), AnimationSpec(), AnimationSpec(times=(0.0,))]
)
def test_a_clip_no_animation_has_is_refused_however_frames_are_asked_for(duration, spec):
    # An infinite clip with --frames gave "cannot convert float NaN to integer".
    with pytest.raises(InputError) as info:
        plan_clips(Path("a.glb"), spec, [Clip("walk", duration)])
    assert str(info.value) == (
        f"a.glb: clip 'walk' is {duration:g} s long (at most 86400 s); its keys' times are not ones a clip can have"
    )


def test_a_clip_of_damaged_key_times_in_a_file_is_one_line(tmp_path):
    g = GltfBuilder()
    g.node("spinner", mesh=g.mesh(BAR, BAR_FACES))
    g.animation("walk", [(0, "rotation", [0.0, 1e30], quarter_turn("y"), "LINEAR")])
    g.write(tmp_path / "far.glb")
    for frames in (["--frames", "4"], ["--fps", "1"]):
        r = run("far.glb", "--views", "1", *frames, cwd=tmp_path)
        assert r.returncode == 2
        assert r.stderr.splitlines() == [
            "k4-render: error: far.glb: clip 'walk' is 1e+30 s long (at most 86400 s); "
            "its keys' times are not ones a clip can have"
        ]


def test_clip_names_are_listed_escaped(tmp_path):
    # Raw ESC, BEL and newline moved the terminal's cursor and split the list.
    g = GltfBuilder()
    g.node("spinner", mesh=g.mesh(BAR, BAR_FACES))
    g.animation("walk\x1b[2J\x07\nfake", [(0, "rotation", [0.0, 1.0], quarter_turn("y"), "LINEAR")])
    g.write(tmp_path / "odd.glb")
    r = run("--list-clips", "odd.glb", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["'walk\\x1b[2J\\x07\\nfake'     1.000 s  1 channel  sprites: walk_[2J__fake"]


@pytest.mark.parametrize(
    ("duration", "fps", "frames"),
    [
        (float(np.float32(7 / 12)), 12.0, 7),  # a clip authored at 24 fps, its length a hair short
        (5.5, 12.0, 66),
        (1.0, 24.0, 24),
        (float(np.float32(1 / 24) * np.float32(37)), 24.0, 37),
        (2.0, 30.0, 60),
        (1.0, 7.0, 7),
    ],
)
def test_frames_at_a_rate_are_whole_and_add_up_to_the_clip(duration, fps, frames):
    # Rounding each frame's length lost a millisecond every few frames:
    # a 5.5 s clip at 12 fps added up to 5478 ms.
    [(_, times)] = plan_clips(Path("a.glb"), AnimationSpec(fps=fps), [Clip("walk", duration)])
    durations = frame_durations(times, duration)
    assert len(times) == frames
    assert sum(durations) == round(duration * 1000)
    assert max(durations) - min(durations) <= 1


def test_more_clips_than_any_object_renders_are_refused():
    with pytest.raises(InputError, match=f"has {MAX_CLIPS + 1} animation clips to render"):
        plan_clips(Path("a.glb"), AnimationSpec(frames=1), [Clip(f"c{k}", 1.0) for k in range(MAX_CLIPS + 1)])


def _late_square(path, name="walk", start=1 / 24):
    """A square turning 90 degrees about y in 1 s, its keys (as Blender's
    glTF exporter writes them) from `start` on."""
    g = GltfBuilder()
    g.node("spinner", mesh=g.mesh(BAR, BAR_FACES))
    g.animation(name, [(0, "rotation", [start, start + 1.0], quarter_turn("y"), "LINEAR")])
    return g.write(path)


def test_a_clip_spans_its_keys_so_a_loop_is_even(tmp_path):
    path = _late_square(tmp_path / "late.glb")
    [clip] = ImportedModel(path, ReadLimits()).clips
    assert clip.start == pytest.approx(1 / 24) and clip.duration == pytest.approx(1.0)
    listed = run("--list-clips", "late.glb", cwd=tmp_path)
    assert "1.000 s" in listed.stdout
    r = run("late.glb", "--views", "1", "--fps", "24", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    meta = json.loads((tmp_path / "sprites" / "late.json").read_text())
    names = meta["animations"]["walk_view_000"]
    assert len(names) == 24 and {meta["frames"][n]["duration"] for n in names} == {41, 42}
    assert sum(meta["frames"][n]["duration"] for n in names) == 1000
    frames = [(tmp_path / "sprites" / "late" / f"{n}.png").read_bytes() for n in names]
    # The first frame is the first key's pose, and no two frames of the turn are one.
    assert len(set(frames)) == len(frames)
    first_key = ImportedModel(path, ReadLimits()).pose(clip, clip.start)
    rest = ImportedModel(path, ReadLimits()).pose(clip, 0.0)
    assert np.allclose(first_key.vertices, rest.vertices)  # before the first key, the first key holds


@pytest.mark.parametrize(
    "given, found",
    [
        ("Rig|walk", "Rig|walk"),
        ("Rig_walk", "Rig|walk"),
        ("walk", "Rig|walk"),
        ("Rig|run", "Rig|run"),
        ("Walk", "Rig|walk"),  # as Blender's action, whatever its case
        ("RIG|RUN", "Rig|run"),
        ("Jump", "Rig|Jump"),  # written alike, the case decides
        ("jump", "Rig|jump"),
    ],
)
def test_a_clip_is_found_as_written_by_its_sprite_name_or_after_the_bar(tmp_path, given, found):
    g = GltfBuilder()
    g.node("spinner", mesh=g.mesh(BAR, BAR_FACES))
    for name in ("Rig|walk", "Rig|run", "Rig|Jump", "Rig|jump"):
        g.animation(name, [(0, "rotation", [0.0, 1.0], quarter_turn("y"), "LINEAR")])
    path = g.write(tmp_path / "rig.glb")
    assert ImportedModel(path, ReadLimits()).clip(given).name == found


def test_a_clip_name_that_fits_two_clips_is_refused_naming_both(tmp_path):
    g = GltfBuilder()
    g.node("spinner", mesh=g.mesh(BAR, BAR_FACES))
    for name in ("Rig|walk", "Other|walk"):
        g.animation(name, [(0, "rotation", [0.0, 1.0], quarter_turn("y"), "LINEAR")])
    path = g.write(tmp_path / "two.glb")
    with pytest.raises(InputError, match=r"clip name 'walk' fits more than one clip \('Rig\|walk', 'Other\|walk'\)"):
        ImportedModel(path, ReadLimits()).clip("walk")
    r = run("two.glb", "--views", "1", "--clip", "Rig_walk", "--frames", "2", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in (tmp_path / "sprites" / "two").iterdir()) == [
        "walk_view_000_000.png",
        "walk_view_000_001.png",
    ]
    meta = json.loads((tmp_path / "sprites" / "two.json").read_text())["meta"]
    assert [(c["name"], c["full_name"]) for c in meta["clips"]] == [("walk", "Rig|walk")]


def test_a_collada_clip_keeps_its_name(tmp_path):
    source = Path(__file__).resolve().parents[2] / "fixtures" / "collada" / "clip.dae"
    path = tmp_path / "clip.dae"
    path.write_bytes(source.read_bytes())
    assert [c.name for c in ImportedModel(path, ReadLimits()).clips] == ["bend"]
    r = run("clip.dae", "--views", "1", "--clip", "bend", "--frames", "2", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in (tmp_path / "sprites" / "clip").iterdir()) == [
        "bend_view_000_000.png",
        "bend_view_000_001.png",
    ]


def _empty_first_solid(path):
    path.write_text("solid none\nendsolid none\nsolid tri\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n"
                    "vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid tri\n")  # fmt: skip


def _broken_obj(path):
    path.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n")


def _ply_with_a_line(path):
    header = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
    faces = "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
    path.write_text(header + faces + "0 0 0\n1 0 0\n0 1 0\n2 0 1\n3 0 1 2\n")


def _accessor_past_its_view(path):
    from model_files import gltf_tree, write_gltf

    tree, blob = gltf_tree([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [0, 1, 2], "b.bin")
    tree["accessors"][0]["count"] = 1000
    write_gltf(path, tree, blob)


@pytest.mark.slow
@pytest.mark.parametrize(
    "name, write",
    [
        ("first.stl", _empty_first_solid),
        ("broken.obj", _broken_obj),
        ("line.ply", _ply_with_a_line),
        ("long.gltf", _accessor_past_its_view),
    ],
)
def test_list_clips_reads_a_file_as_a_render_does(tmp_path, name, write):
    # One reader for both: a file that renders lists (no clips), and one
    # that cannot render is refused by both in the same words.
    write(tmp_path / name)
    rendered = run(name, "--out", "out", "--jobs", "1", cwd=tmp_path)
    listed = run("--list-clips", name, cwd=tmp_path)
    if rendered.returncode == 0:
        assert listed.returncode == 0 and listed.stdout == f"{name}: no animation clips\n", listed.stderr
    else:
        assert rendered.returncode == listed.returncode == 2
        [said] = [line for line in rendered.stderr.splitlines() if ": error: " in line]
        assert listed.stderr.strip() == said
