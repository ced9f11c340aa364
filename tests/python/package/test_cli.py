"""The k4-render command, run as a user runs it."""

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from PIL import Image

import _k4_renderer as k4
from model_files import boxes, write_obj

CLI = [sys.executable, "-m", "k4_renderer.cli"]


def run(*args, cwd):
    return subprocess.run([*CLI, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=300)


def one_line(stderr):
    lines = stderr.splitlines()
    assert len(lines) == 1, stderr
    return lines[0]


def tower(path, height=1.2):
    vertices, faces = boxes(((-0.5, 0, -0.5), (0.5, 0.3, 0.5)), ((0.1, 0.3, -0.4), (0.4, height, -0.1)))
    return write_obj(path, vertices, faces)


def test_renders_a_model_with_relative_paths_from_the_working_directory(tmp_path):
    (tmp_path / "models").mkdir()
    tower(tmp_path / "models" / "tower.obj")
    r = run(
        "models/tower.obj", "--out", "sprites", "--angles", "0,90", "--silhouette", "--dither", "none", cwd=tmp_path
    )
    assert r.returncode == 0, r.stderr
    out = tmp_path / "sprites"
    meta = json.loads((out / "tower.json").read_text())
    assert list(meta["frames"]) == ["view_000", "view_090", "silhouette"]
    for name in meta["frames"]:
        assert Image.open(out / "tower" / f"{name}.png").mode == "P"
    assert (out / "tower_preview.png").is_file() and (out / "tower.png").is_file()
    assert "tower" in r.stdout and "3 sprite(s)" in r.stdout


@pytest.mark.slow
@pytest.mark.parametrize(
    "name, content",
    [
        ("missing.obj", None),
        ("empty.obj", b""),
        ("points.obj", b"v 0 0 0\nv 1 0 0\n"),
        ("junk.glb", b"\x00\x01 not a glb"),
        ("junk.ply", b"ply\nformat nonsense\n"),
        ("broken.toml", b"units_per_tile = = 1\n"),
        ("latin.toml", b'name = "caf\xe9"\n'),
        ("empty.toml", b""),
        ("wrong.toml", b'units_per_tile = "big"\n[[model]]\nfile = "x.obj"\n'),
        ("notes.txt", b"hello"),
    ],
)
def test_unusable_input_exits_2_with_one_line_naming_it(tmp_path, name, content):
    if content is not None:
        (tmp_path / name).write_bytes(content)
    r = run(name, "--out", "out", "--views", "1", cwd=tmp_path)
    assert r.returncode == 2
    line = one_line(r.stderr)
    assert line.startswith("k4-render: error: ") and name in line
    assert "Traceback" not in r.stderr


@pytest.mark.slow
@pytest.mark.parametrize(
    "option",
    [
        ["--views", "0"],
        ["--upt", "-1"],
        ["--dither", "fancy"],
        ["--up", "w"],
        ["--angles", "0,360"],
        ["--views", "4", "--angles", "0"],
        ["--views", "4097"],
        ["--angles", ",".join(map(str, range(4097)))],
        ["--max-size", "16385"],
        ["--scheduler-timeout", "nan"],
        ["--fit", "--height-tiles", "2"],
        ["--width-tiles", "0"],
        ["--canvas", "round"],
    ],
)
def test_bad_option_exits_2_with_one_line(tmp_path, option):
    tower(tmp_path / "t.obj")
    r = run("t.obj", *option, cwd=tmp_path)
    assert r.returncode == 2
    assert one_line(r.stderr).startswith("k4-render: error: ")
    assert not (tmp_path / "sprites").exists()


@pytest.mark.parametrize("option", [["--up", "-x"], ["--up=-x"]])
def test_a_negative_up_axis_is_taken_either_way_it_is_written(tmp_path, option):
    # A post along -x stands up: taller than wide.
    (tmp_path / "post.obj").write_text(
        "v 0 0 0\nv -2 0 0\nv -2 0.2 0\nv 0 0.2 0\nv -2 0 0.2\nv 0 0 0.2\nf 1 2 3 4\nf 2 5 3\nf 1 4 6\n"
    )
    r = run("post.obj", *option, "--views", "1", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    sprite = Image.open(tmp_path / "sprites" / "post" / "view_000.png")
    assert sprite.height > 2 * sprite.width


def test_models_with_one_base_name_both_survive(tmp_path):
    for folder, height in (("a", 1.2), ("b", 2.0)):
        (tmp_path / folder).mkdir()
        tower(tmp_path / folder / "tower.obj", height)
    r = run("a/tower.obj", "b/tower.obj", "--out", "out", "--views", "1", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    first = json.loads((tmp_path / "out" / "tower.json").read_text())
    second = json.loads((tmp_path / "out" / "tower-b.json").read_text())
    assert second["meta"]["image"] == "tower-b.png"
    # The taller tower's sprite is the taller one: each file holds its own model.
    assert second["frames"]["view_000"]["frame"]["h"] > first["frames"]["view_000"]["frame"]["h"]
    assert (tmp_path / "out" / "tower-b" / "view_000.png").is_file()


def test_folder_renders_descriptions_and_models_no_description_uses(tmp_path):
    tower(tmp_path / "part.obj")
    tower(tmp_path / "loose.obj", 2.0)
    (tmp_path / "thing.toml").write_text('[[model]]\nfile = "part.obj"\n[views]\ncount = 1\n')
    r = run(".", "--out", "out", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in (tmp_path / "out").glob("*.json")) == ["loose.json", "thing.json"]


def test_missing_texture_is_a_warning_and_the_rest_renders(tmp_path):
    vertices, faces = boxes(((0, 0, 0), (1, 1, 1)))
    write_obj(tmp_path / "m.obj", vertices, faces, ["skin"] * 6, "newmtl skin\nmap_Kd skins\\skin.png\n")
    r = run("m.obj", "--views", "1", cwd=tmp_path)
    assert r.returncode == 0
    line = one_line(r.stderr)
    assert line.startswith("k4-render: warning: ") and "skin.png" in line
    assert (tmp_path / "sprites" / "m.json").is_file()


def test_one_bad_input_in_a_batch_keeps_the_good_ones(tmp_path):
    tower(tmp_path / "good.obj")
    (tmp_path / "bad.stl").write_bytes(b"")
    r = run("good.obj", "bad.stl", "--views", "1", cwd=tmp_path)
    assert r.returncode == 2
    assert "bad.stl" in one_line(r.stderr)
    assert (tmp_path / "sprites" / "good.json").is_file()


def test_interrupt_keeps_finished_objects_and_says_so(tmp_path):
    for k in range(4):
        tower(tmp_path / f"t{k}.obj")
    proc = subprocess.Popen(
        [*CLI, "t0.obj", "t1.obj", "t2.obj", "t3.obj", "--views", "24"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    first = tmp_path / "sprites" / "t0.json"
    while not first.exists() and proc.poll() is None:
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=300)
    if proc.returncode == 0:
        pytest.fail("the run finished before it could be interrupted")
    assert proc.returncode == 130
    assert "interrupted" in err and "t0" in err
    json.loads(first.read_text())  # complete, not cut off
    assert len(list((tmp_path / "sprites" / "t0").glob("*.png"))) == 24
    assert not list((tmp_path / "sprites").rglob("*.part"))
    assert not (tmp_path / "sprites" / "t3.json").exists()


def test_console_script_is_installed():
    script = Path(sys.executable).parent / "k4-render"
    assert script.is_file() and os.access(script, os.X_OK)
    r = subprocess.run([str(script), "--help"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and "--upt" in r.stdout


def test_version_names_the_package_and_the_module():
    r = subprocess.run([*CLI, "--version"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0
    assert re.fullmatch(r"k4-render \d+\.\d+\.\d+\S* \(module \d+\.\d+\.\d+\S*\)\n", r.stdout)


def test_the_docs_option_table_is_the_parsers():
    # One list of options: the docs' table is made from the parser, and
    # says every option with the parser's own words and defaults.
    import importlib.util

    from k4_renderer import cli

    tool = Path(__file__).resolve().parents[3] / "tools" / "option_table.py"
    spec = importlib.util.spec_from_file_location("option_table", tool)
    assert spec is not None and spec.loader is not None
    table = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(table)
    made = table.option_table(cli.build_parser())
    assert table.documented(table.DOC.read_text()) == made, "run tools/option_table.py --write"
    options = {a for action in cli.build_parser()._actions for a in action.option_strings}
    assert all(f"`{o}" in made or f" {o}" in made for o in options)


def test_ground_and_shared_canvas_from_the_command_line(tmp_path):
    write_obj(tmp_path / "low.obj", *boxes(((-0.5, 0, -0.5), (0.5, 1.0, 0.5)), ((0.2, 1.0, 0.2), (0.4, 1.6, 0.4))))
    write_obj(tmp_path / "high.obj", *boxes(((-0.5, 5, -0.5), (0.5, 6.0, 0.5)), ((0.2, 6.0, 0.2), (0.4, 6.6, 0.4))))
    r = run("low.obj", "high.obj", "--views", "4", "--ground", "--canvas", "shared", "--dither", "none", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    low, high = (json.loads((tmp_path / "sprites" / f"{n}.json").read_text()) for n in ("low", "high"))
    assert low["frames"] == high["frames"]  # grounded, the floating copy stands where the other does
    sizes = {Image.open(p).size for p in (tmp_path / "sprites" / "low").glob("*.png")}
    assert len(sizes) == 1 and sizes == {(low["meta"]["canvas_size"]["w"], low["meta"]["canvas_size"]["h"])}
    assert all(f["trimmed"] for f in low["frames"].values())


@pytest.mark.parametrize(
    "isa, warning",
    [
        (None, None),
        ("sse2", "k4-render: warning: this run renders with sse2: sprites may differ from avx2 machines"),
        ("avx9", None),
    ],
)
def test_the_instruction_set_class_is_recorded_and_a_different_one_said(tmp_path, isa, warning):
    tower(tmp_path / "t.obj")
    env = {k: v for k, v in os.environ.items() if k != "TOVREL_K4_EMBREE_ISA"}
    if isa is not None:
        env["TOVREL_K4_EMBREE_ISA"] = isa
    r = subprocess.run(
        [*CLI, "t.obj", "--views", "1"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300
    )
    if isa == "avx9":
        assert r.returncode == 2
        assert one_line(r.stderr) == (
            "k4-render: error: TOVREL_K4_EMBREE_ISA must be one of sse2, sse4.2, avx, avx2, avx512, native (got 'avx9')"
        )
        return
    assert r.returncode == 0, r.stderr
    here = k4.isa()  # the default, or the best below it on a CPU without it
    if isa is None and here != k4.DEFAULT_ISA:
        warning = f"k4-render: warning: this CPU renders with {here}: sprites may differ from avx2 machines"
    assert r.stderr.splitlines() == ([warning] if warning else [])
    meta = json.loads((tmp_path / "sprites" / "t.json").read_text())["meta"]
    assert meta["isa"] == (isa or here)
