"""Where k4-render writes: only inside --out, every file the one it describes."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from k4_renderer.core.names import MAX_NAME_BYTES, claimed_entries, inside, name_problem
from model_files import boxes, write_obj

CLI = [sys.executable, "-m", "k4_renderer.cli"]


def run(*args, cwd):
    return subprocess.run([*CLI, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=300)


def tower(path, height=1.2):
    vertices, faces = boxes(((-0.5, 0, -0.5), (0.5, 0.3, 0.5)), ((0.1, 0.3, -0.4), (0.4, height, -0.1)))
    return write_obj(path, vertices, faces)


def tree(root: Path) -> set[str]:
    """Every path below root (symlinks not followed)."""
    return {str(p.relative_to(root)) for p in root.rglob("*")}


def errors(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if line.startswith("k4-render: error: ")]


def decodes(path: Path) -> None:
    if path.suffix == ".json":
        json.loads(path.read_text())
    elif path.suffix == ".html":
        assert path.read_text().rstrip().endswith("</html>")
    else:
        with Image.open(path) as image:
            image.load()


# (file to write, its bytes or None for a model, the input named on the command line)
BAD_NAMES = [
    ("...obj", None, "...obj"),  # stem '..'
    ("..obj", None, "..obj"),  # stem '.'
    ("a" * (MAX_NAME_BYTES + 1) + ".obj", None, "a" * (MAX_NAME_BYTES + 1) + ".obj"),
    ("é" * 101 + ".obj", None, "é" * 101 + ".obj"),  # 202 bytes in 101 characters
    ("tab\tname.obj", None, "tab\tname.obj"),
    ("new\nline.obj", None, "new\nline.obj"),
    ("dots.toml", b'name = ".."\n', "dots.toml"),
    ("slash.toml", b'name = "../up"\n', "slash.toml"),
    ("back.toml", b'name = "up\\\\x"\n', "back.toml"),
    ("nul.toml", b'name = "a\\u0000b"\n', "nul.toml"),
    ("escape.toml", b'name = "a\\u001b[2Jb"\n', "escape.toml"),
    ("long.toml", b'name = "' + b"n" * (MAX_NAME_BYTES + 1) + b'"\n', "long.toml"),
    ("blank.toml", b'name = "  "\n', "blank.toml"),
]


@pytest.mark.slow
@pytest.mark.parametrize("file, content, given", BAD_NAMES, ids=[c[2][:20] for c in BAD_NAMES])
def test_an_unusable_name_is_refused_and_the_other_inputs_render(tmp_path, file, content, given):
    work = tmp_path / "work"
    work.mkdir()
    tower(work / "model.obj")
    if content is None:
        tower(work / file)
    else:
        (work / file).write_bytes(content + b'[[model]]\nfile = "model.obj"\n')
    r = run(given, "model.obj", "--out", "out", "--views", "1", "--jobs", "1", cwd=work)
    assert r.returncode == 2, r.stderr
    [line] = errors(r.stderr)
    assert repr(given)[1:-1] in line and "cannot name output files" in line
    # Nothing beside the work folder, and in the output only the good object.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["work"]
    assert tree(work / "out") == {
        "model",
        "model/view_000.png",
        "model.json",
        "model.png",
        "model_preview.png",
        "index.html",
    }


@pytest.mark.parametrize(
    "name, ok",
    [
        ("tree", True),
        ("tree.v2", True),
        ("Träd 3", True),
        ("x" * MAX_NAME_BYTES, True),
        ("", False),
        (".", False),
        ("..", False),
        (".hidden", False),
        ("a/b", False),
        ("a\\b", False),
        ("a\x00b", False),
        ("a\x7fb", False),
        ("x" * (MAX_NAME_BYTES + 1), False),
    ],
)
def test_name_rules(name, ok):
    assert (name_problem(name) is None) == ok
    if not ok:
        with pytest.raises(ValueError):
            inside(Path("out"), name)


def test_objects_whose_files_would_collide_get_distinct_paths(tmp_path):
    tower(tmp_path / "tree.obj", 1.0)
    tower(tmp_path / "tree_preview.obj", 2.5)
    tower(tmp_path / "TREE.JSON.obj", 1.5)  # its sprite folder would be tree.json on a case-blind disk
    r = run("tree.obj", "tree_preview.obj", "TREE.JSON.obj", "--out", "out", "--views", "1", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    out = tmp_path / "out"
    metas = {p.name: json.loads(p.read_text()) for p in out.glob("*.json")}
    assert len(metas) == 3
    claimed = [entry for name in (p[:-5] for p in metas) for entry in claimed_entries(name)]
    assert len(claimed) == len(set(claimed))
    heights = {}
    for meta in metas.values():
        # Each sheet is the indexed sheet its metadata describes, not another object's preview.
        sheet = Image.open(out / meta["meta"]["image"])
        assert sheet.mode == "P" and [sheet.width, sheet.height] == [
            meta["meta"]["size"]["w"],
            meta["meta"]["size"]["h"],
        ]
        heights[meta["meta"]["source"]] = meta["frames"]["view_000"]["frame"]["h"]
    assert heights["tree.obj"] < heights["TREE.JSON.obj"] < heights["tree_preview.obj"]
    assert Image.open(out / "tree_preview.png").mode == "RGB"  # tree's preview kept its name


def test_planted_symlinks_are_replaced_never_followed(tmp_path):
    tower(tmp_path / "m.obj")
    outside = tmp_path / "precious.txt"
    outside.write_text("keep me")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    # The old temporary name, and the final names, all pointing outside.
    (out / "m.json.part").symlink_to(outside)
    (out / "m.json").symlink_to(outside)
    (out / "m.png").symlink_to(outside)
    r = run("m.obj", "--out", "out", "--views", "1", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert outside.read_text() == "keep me"
    assert not (out / "m.json").is_symlink() and not (out / "m.png").is_symlink()
    json.loads((out / "m.json").read_text())

    # A sprite folder that is a symlink would take the sprites elsewhere: that object fails alone.
    tower(tmp_path / "n.obj")
    (out / "n").symlink_to(elsewhere, target_is_directory=True)
    r = run("n.obj", "m.obj", "--out", "out", "--views", "1", cwd=tmp_path)
    assert r.returncode == 2
    [line] = errors(r.stderr)
    assert "n" in line and "not a folder" in line
    assert list(elsewhere.iterdir()) == []


def test_temporary_files_of_dead_runs_are_removed_and_live_ones_kept(tmp_path):
    tower(tmp_path / "m.obj")
    out = tmp_path / "out"
    (out / "m").mkdir(parents=True)
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    dead_pid = int(dead.stdout)
    left = [
        out / f".k4-render-{dead_pid}-abc.part",
        out / "m" / f".k4-render-{dead_pid}-def.part",
        out / "other" / f".k4-render-{dead_pid}-ghi.part",
    ]
    (out / "other").mkdir()
    for p in left:
        p.write_bytes(b"half a file")
    live = out / f".k4-render-{os.getpid()}-jkl.part"  # a run still going (this test)
    live.write_bytes(b"being written")
    r = run("m.obj", "--out", "out", "--views", "1", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert not any(p.exists() for p in left)
    assert live.exists()


def test_a_rerun_with_fewer_views_leaves_only_the_listed_sprites(tmp_path):
    tower(tmp_path / "m.obj")
    assert run("m.obj", "--out", "out", "--views", "8", "--silhouette", cwd=tmp_path).returncode == 0
    notes = tmp_path / "out" / "m" / "notes.txt"
    notes.write_text("an artist's file")
    r = run("m.obj", "--out", "out", "--views", "2", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    listed = json.loads((tmp_path / "out" / "m.json").read_text())["frames"]
    assert sorted(p.stem for p in (tmp_path / "out" / "m").glob("*.png")) == sorted(listed) == ["view_000", "view_180"]
    assert notes.exists()  # not a file the tool writes


def test_source_is_relative_and_a_different_source_under_a_name_is_a_warning(tmp_path):
    for folder, height in (("a", 1.0), ("b", 2.0)):
        (tmp_path / folder).mkdir()
        tower(tmp_path / folder / "Wuson.obj", height)
    first = run(tmp_path / "a" / "Wuson.obj", "--out", "out", "--views", "1", cwd=tmp_path)
    assert first.returncode == 0 and first.stderr == ""
    meta = json.loads((tmp_path / "out" / "Wuson.json").read_text())["meta"]
    assert meta["source"] == "a/Wuson.obj"  # given as an absolute path, recorded relative
    again = run("a/Wuson.obj", "--out", "out", "--views", "1", cwd=tmp_path)
    assert again.returncode == 0 and again.stderr == ""
    other = run("b/Wuson.obj", "--out", "out", "--views", "1", cwd=tmp_path)
    assert other.returncode == 0
    [line] = other.stderr.splitlines()
    assert line.startswith("k4-render: warning: ") and "a/Wuson.obj" in line and "b/Wuson.obj" in line
    assert json.loads((tmp_path / "out" / "Wuson.json").read_text())["meta"]["source"] == "b/Wuson.obj"


def test_the_output_is_all_decodable_and_inside_after_a_normal_run(tmp_path):
    for k in range(3):
        tower(tmp_path / f"t{k}.obj", 1.0 + k)
    r = run(".", "--out", "out", "--views", "3", "--silhouette", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    for p in (tmp_path / "out").rglob("*"):
        if p.is_file():
            decodes(p)
    assert not list((tmp_path / "out").rglob(".k4-render-*"))
    pixels = np.asarray(Image.open(tmp_path / "out" / "t0" / "view_000.png"))
    assert pixels.any()


def test_a_second_run_into_a_folder_in_use_is_refused_and_leaves_it_alone(tmp_path):
    # Two runs at once could leave an object whose JSON came from one run
    # and its sprites from both.
    from k4_renderer.output.lock import hold_folder

    write_obj(tmp_path / "box.obj", *boxes(((0, 0, 0), (1, 1, 1))))
    (tmp_path / "out").mkdir()
    with hold_folder(tmp_path / "out"):
        r = run("box.obj", "--views", "1", "--out", "out", cwd=tmp_path)
        assert r.returncode == 2
        assert r.stderr.splitlines() == [
            "k4-render: error: out: another k4-render run is writing to this folder; "
            "wait for it to end or give another --out"
        ]
        assert os.listdir(tmp_path / "out") == []
    r = run("box.obj", "--views", "1", "--out", "out", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(tmp_path / "out")) == ["box", "box.json", "box.png", "box_preview.png", "index.html"]
