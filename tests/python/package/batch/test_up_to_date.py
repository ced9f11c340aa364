"""A run renders only the objects whose files are not up to date: an edit of
anything that decides an object's bytes renders it again, anything else
does not, a damaged output is rendered again, and the files are the same
whether a run skipped an object or rendered it."""

import hashlib
import json
import os
import re
import shutil
import time
from pathlib import Path

import pytest
from PIL import Image

from k4_renderer.cli import main
from k4_renderer.output import freshness
from k4_renderer.output.freshness import wait_out_clock_slack
from model_files import boxes, write_obj

SUMMARY = re.compile(r"(\d+) object\(s\), \d+ sprite\(s\) rendered, (\d+) up to date")

CRATE_TOML = """name = "crate"
dither = "floyd-steinberg"

[views]
count = 2

[[model]]
file = "crate.obj"
"""


def k4_render(capsys, *args: str) -> tuple[int, int]:
    """Runs k4-render here; how many objects it rendered and found up to date."""
    assert main([*args, "--out", "out"]) == 0, capsys.readouterr().err
    said = capsys.readouterr().out
    found = SUMMARY.search(said)
    assert found, said
    return int(found[1]), int(found[2])


def outputs(folder: Path) -> dict[str, bytes]:
    # The page records this run's render times; everything else must agree.
    return {
        str(p.relative_to(folder)): p.read_bytes()
        for p in sorted(folder.rglob("*"))
        if p.is_file() and p.name != "index.html"
    }


def texture(path: Path, colour: tuple[int, int, int]) -> None:
    Image.new("RGB", (4, 4), colour).save(path)


@pytest.fixture
def project(tmp_path, monkeypatch, capsys):
    """A textured crate described in TOML whose material library also names
    a mask that is missing, and a plain box; both rendered once."""
    monkeypatch.chdir(tmp_path)
    # The output folder first: a folder changed during a render is not
    # trusted to hold what the render missed in it.
    (tmp_path / "out").mkdir()
    vertices, faces = boxes(((0, 0, 0), (1, 1, 1)))
    uvs = [((x + z) % 2, y) for x, y, z in vertices]
    mtl = "newmtl wood\nKd 1 1 1\nmap_Kd textures/wood.png\nmap_d mask.png\n"
    write_obj(tmp_path / "crate.obj", vertices, faces, ["wood"] * len(faces), mtl, uvs=uvs)
    (tmp_path / "textures").mkdir()
    texture(tmp_path / "textures" / "wood.png", (160, 110, 60))
    (tmp_path / "crate.toml").write_text(CRATE_TOML)
    write_obj(tmp_path / "plain.obj", *boxes(((0, 0, 0), (1, 2, 1))))
    (tmp_path / "notes.txt").write_text("not an input\n")
    wait_out_clock_slack(time.time_ns())  # files this new would not be trusted
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2") == (2, 0)
    return tmp_path


def _edit_text(path: str, old: str, new: str):
    def edit(folder: Path) -> None:
        text = (folder / path).read_text()
        assert old in text
        (folder / path).write_text(text.replace(old, new, 1))

    return edit


def _retexture(folder: Path) -> None:
    texture(folder / "textures" / "wood.png", (60, 110, 160))


def _resave_unchanged(folder: Path) -> None:
    # An editor saving again what is there: new times, the same bytes.
    for name in ("crate.toml", "crate.obj", "crate.mtl", "textures/wood.png"):
        data = (folder / name).read_bytes()
        (folder / name).unlink()
        (folder / name).write_bytes(data)


def _mask_appears(folder: Path) -> None:
    texture(folder / "mask.png", (255, 255, 255))


def _mask_appears_in_another_case(folder: Path) -> None:
    texture(folder / "Mask.PNG", (255, 255, 255))


def _truncate_sprite(folder: Path) -> None:
    sprite = folder / "out" / "crate" / "view_000.png"
    sprite.write_bytes(sprite.read_bytes()[:100])


def _delete_preview(folder: Path) -> None:
    (folder / "out" / "crate_preview.png").unlink()


def _edit_metadata(folder: Path) -> None:
    # Still valid JSON, still the record: a pivot moved by hand.
    path = folder / "out" / "crate.json"
    meta = json.loads(path.read_text())
    first = next(iter(meta["frames"].values()))
    first["pivot"]["x"] += 0.25
    path.write_text(json.dumps(meta, indent=2) + "\n")


def _nest_metadata(folder: Path) -> None:
    (folder / "out" / "crate.json").write_text("[" * 100_000)


def _delete_metadata(folder: Path) -> None:
    (folder / "out" / "crate.json").unlink()


def _add_unrelated(folder: Path) -> None:
    (folder / "notes.txt").write_text("still not an input\n")
    texture(folder / "textures" / "stone.png", (90, 90, 90))


@pytest.mark.slow
@pytest.mark.parametrize(
    ("edit", "crate_again"),
    [
        (None, False),
        (_add_unrelated, False),
        (_resave_unchanged, False),
        (_retexture, True),
        (_edit_text("crate.toml", 'dither = "floyd-steinberg"', 'dither = "bayer"'), True),
        (_edit_text("crate.mtl", "Kd 1 1 1", "Kd 1 0.5 0.5"), True),
        (_edit_text("crate.obj", "v 1.0 1.0 1.0", "v 1.0 1.25 1.0"), True),
        (_mask_appears, True),
        (_mask_appears_in_another_case, True),
        (_truncate_sprite, True),
        (_delete_preview, True),
        (_edit_metadata, True),
        (_nest_metadata, True),
        (_delete_metadata, True),
    ],
    ids=[
        "nothing",
        "unrelated files",
        "inputs saved unchanged",
        "texture",
        "description value",
        "material library",
        "model",
        "a missing file appears",
        "it appears in another case",
        "sprite truncated",
        "preview deleted",
        "metadata edited",
        "metadata nested too deep to read",
        "metadata deleted",
    ],
)
def test_only_what_an_edit_touches_is_rendered_again(project, capsys, edit, crate_again):
    if edit is not None:
        edit(project)
    wait_out_clock_slack(time.time_ns())
    rendered, fresh = k4_render(capsys, "crate.toml", "plain.obj", "--views", "2")
    assert (rendered, fresh) == ((1, 1) if crate_again else (0, 2))
    # Whether skipped or rendered, the files are those a full render makes.
    kept = outputs(project / "out")
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2", "--force") == (2, 0)
    assert outputs(project / "out") == kept


@pytest.mark.slow
@pytest.mark.parametrize(
    "args",
    [("--views", "3"), ("--dither", "bayer"), ("--preview-scale", "2"), ("--canvas", "shared"), ("--force",)],
)
def test_a_changed_option_renders_everything_again(project, capsys, args):
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2", *args) == (2, 0)


def test_another_renderer_renders_everything_again(project, capsys, monkeypatch):
    # A new version of the package, its defaults or a native build: another key.
    code = freshness._code()
    monkeypatch.setattr(freshness, "_code", lambda: {**code, "package": "0" * 64})
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2") == (2, 0)


def test_a_project_moved_whole_stays_up_to_date(project, capsys, monkeypatch, tmp_path_factory):
    # A teammate's clone, or the folder renamed: the same files, elsewhere.
    moved = tmp_path_factory.mktemp("elsewhere") / "project"
    shutil.copytree(project, moved, symlinks=True)
    monkeypatch.chdir(moved)
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2") == (0, 2)
    assert k4_render(capsys, "./crate.toml", os.path.abspath("plain.obj"), "--views", "2") == (0, 2)


def test_worker_processes_skip_what_is_up_to_date(project, capsys):
    _retexture(project)
    wait_out_clock_slack(time.time_ns())
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2", "--jobs", "2") == (1, 1)
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2", "--jobs", "2") == (0, 2)


def test_an_input_changed_while_it_renders_is_not_trusted(project, capsys):
    # Saved during the render (its time after the render began): the
    # sprites may show the old file, so the next run renders them again.
    _retexture(project)
    wood = project / "textures" / "wood.png"
    later = time.time_ns() + 60 * 10**9
    os.utime(wood, ns=(later, later))
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2") == (1, 1)
    assert "build" not in json.loads((project / "out" / "crate.json").read_text())["meta"]
    os.utime(wood, ns=(0, 0))
    wait_out_clock_slack(time.time_ns())
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2") == (1, 1)
    assert "build" in json.loads((project / "out" / "crate.json").read_text())["meta"]
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2") == (0, 2)


def _reseal(path: Path, meta: dict) -> None:
    """Writes `meta` with a record sealed as a run seals it: a forgery that
    passes the metadata's own check."""
    meta["meta"]["build"]["check"] = "-" * 64
    text = json.dumps(meta, indent=2) + "\n"
    check = hashlib.sha256(text.encode()).hexdigest()
    path.write_text(text.replace("-" * 64, check))


def _output_outside(build: dict, folder: Path) -> None:
    build["outputs"]["../notes.txt"] = hashlib.sha256((folder / "notes.txt").read_bytes()).hexdigest()


def _unnamed_output(build: dict, folder: Path) -> None:
    del build["outputs"]["crate_preview.png"]


def _input_with_nul(build: dict, folder: Path) -> None:
    build["inputs"]["mask\0.png"] = "absent"


def _inputs_not_a_table(build: dict, folder: Path) -> None:
    build["inputs"] = ["crate.obj"]


def _resealed_as_it_was(build: dict, folder: Path) -> None:
    pass  # shows the seal below is a run's: only the forgeries fail


@pytest.mark.slow
@pytest.mark.parametrize(
    ("forge", "again"),
    [
        (_resealed_as_it_was, False),
        (_output_outside, True),
        (_unnamed_output, True),
        (_input_with_nul, True),
        (_inputs_not_a_table, True),
    ],
)
def test_a_forged_record_renders_the_object_again(project, capsys, forge, again):
    path = project / "out" / "crate.json"
    meta = json.loads(path.read_text())
    forge(meta["meta"]["build"], project)
    _reseal(path, meta)
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2") == ((1, 1) if again else (0, 2))
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2") == (0, 2)


def test_the_page_shows_an_up_to_date_object_as_it_shows_a_rendered_one(project, capsys):
    def shown() -> dict:
        html = (project / "out" / "index.html").read_text()
        payload = re.search(r'<script type="application/json" id="k4-data">(.*?)</script>', html, re.S)[1]
        return {o["name"]: o for o in json.loads(payload)["objects"]}

    _retexture(project)
    wait_out_clock_slack(time.time_ns())
    assert k4_render(capsys, "crate.toml", "plain.obj", "--views", "2") == (1, 1)
    page = shown()
    for name in ("crate", "plain"):  # rendered, and up to date
        written = json.loads((project / "out" / f"{name}.json").read_text())
        assert written["meta"].pop("build")["key"]
        assert page[name]["meta"] == written and page[name]["error"] is None and page[name]["draft"] is False


def test_an_up_to_date_objects_warnings_are_said_again(project, capsys):
    # Its material library still names a mask that is not there.
    assert main(["crate.toml", "plain.obj", "--views", "2", "--out", "out"]) == 0
    said = capsys.readouterr()
    assert "0 object(s), 0 sprite(s) rendered, 2 up to date" in said.out
    assert "k4-render: warning: crate.obj: cannot find 'mask.png'; rendering without it" in said.err.splitlines()
