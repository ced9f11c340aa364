"""--watch follows the files each object's render read: an edit re-renders
only the objects that read the file, not every object whose model shares
its folder (editing door.toml re-rendered the sample's house first)."""

import json
import re
import time

import pytest
from PIL import Image

from k4_renderer.output.freshness import wait_out_clock_slack
from model_files import boxes, write_obj
from watched_cli import WatchedCli


def test_an_edit_re_renders_only_the_objects_that_read_the_file(tmp_path):
    vertices, faces = boxes(((0, 0, 0), (1, 1, 1)))
    write_obj(tmp_path / "a.obj", vertices, faces, ["paint"] * len(faces), "newmtl paint\nKd 0.8 0.2 0.2\n")
    write_obj(tmp_path / "b.obj", vertices, faces)
    (tmp_path / "notes.txt").write_text("nothing to render\n")
    cli = WatchedCli("a.obj", "b.obj", "--views", "1", "--out", "out", "--watch", cwd=tmp_path)
    try:
        cli.wait_for(cli.err, "watching")
        (tmp_path / "a.mtl").write_text("newmtl paint\nKd 0.2 0.8 0.2\n")  # read by a alone
        cli.wait_for(cli.out, "a: rendered again")
        (tmp_path / "notes.txt").write_text("still nothing\n")  # read by neither
        time.sleep(1.0)  # past the watcher's settling time
        (tmp_path / "b.obj").write_text((tmp_path / "b.obj").read_text() + "\n")
        cli.wait_for(cli.out, "b: rendered again")
    finally:
        cli.stop()
    again = [line.split(":")[0] for line in cli.out if "rendered again" in line]
    assert again == ["a", "b"], "".join(cli.out)


def test_a_file_a_render_missed_renders_again_when_it_appears(tmp_path):
    # The artist saves the texture after the model: the render that warned
    # about it was waiting for it, whatever case the file is saved in.
    vertices, faces = boxes(((0, 0, 0), (1, 1, 1)))
    uvs = [(0.0, 0.0)] * len(vertices)
    write_obj(tmp_path / "a.obj", vertices, faces, ["paint"] * len(faces), "newmtl paint\nmap_Kd wood.png\n", uvs=uvs)
    cli = WatchedCli("a.obj", "--views", "1", "--out", "out", "--watch", cwd=tmp_path)
    try:
        cli.wait_for(cli.err, "watching")
        assert any("cannot find 'wood.png'" in line for line in cli.err), "".join(cli.err)
        Image.new("RGB", (4, 4), (40, 200, 40)).save(tmp_path / "Wood.PNG")
        cli.wait_for(cli.out, "a: rendered again")
    finally:
        cli.stop()
    meta = json.loads((tmp_path / "out" / "a.json").read_text())
    assert not any("wood.png" in w for w in meta["meta"].get("warnings", [])), meta["meta"]


def test_a_save_that_changes_no_byte_renders_nothing(tmp_path):
    # Editors save on focus loss, exporters write the same file again: the
    # object's key is unchanged, so its sprites stay as they are.
    vertices, faces = boxes(((0, 0, 0), (1, 1, 1)))
    write_obj(tmp_path / "a.obj", vertices, faces, ["paint"] * len(faces), "newmtl paint\nKd 0.8 0.2 0.2\n")
    wait_out_clock_slack(time.time_ns())  # the first render must trust its inputs
    cli = WatchedCli("a.obj", "--views", "1", "--out", "out", "--watch", cwd=tmp_path)
    try:
        cli.wait_for(cli.err, "watching")
        sheet = (tmp_path / "out" / "a.png").stat().st_ino
        (tmp_path / "a.mtl").write_text("newmtl paint\nKd 0.8 0.2 0.2\n")
        cli.wait_for(cli.out, "a: up to date, not rendered again")
        assert (tmp_path / "out" / "a.png").stat().st_ino == sheet  # not even written again
        (tmp_path / "a.mtl").write_text("newmtl paint\nKd 0.2 0.8 0.2\n")
        cli.wait_for(cli.out, "a: rendered again")
    finally:
        cli.stop()
    said = [line.split(" (")[0].strip() for line in cli.out if line.startswith("a: ") and "sprites" not in line]
    assert said[-3:] == ["a: up to date, not rendered again", "a: draft on the page", "a: rendered again"], said


def test_an_edit_undone_takes_its_error_off_the_page(tmp_path):
    vertices, faces = boxes(((0, 0, 0), (1, 1, 1)))
    good = write_obj(tmp_path / "a.obj", vertices, faces).read_bytes()
    wait_out_clock_slack(time.time_ns())  # the first render must trust its inputs
    cli = WatchedCli("a.obj", "--views", "1", "--out", "out", "--watch", cwd=tmp_path)
    try:
        cli.wait_for(cli.err, "watching")
        (tmp_path / "a.obj").write_text("v 0 0 0\n")  # no faces
        cli.wait_for(cli.err, "a.obj: has no faces")
        assert page_errors(tmp_path / "out")["a"]
        (tmp_path / "a.obj").write_bytes(good)
        cli.wait_for(cli.out, "a: up to date, not rendered again")  # said once the page is written
    finally:
        cli.stop()
    assert page_errors(tmp_path / "out")["a"] is None


def page_errors(out):
    html = (out / "index.html").read_text()
    payload = re.search(r'<script type="application/json" id="k4-data">(.*?)</script>', html, re.S)[1]
    return {o["name"]: o["error"] for o in json.loads(payload)["objects"]}


class _Seen(Exception):
    pass


def test_an_edit_made_before_the_watcher_starts_is_seen(tmp_path):
    # "watching" was said before the watcher was set up, and an edit made
    # between the two was never seen (under load the test above hung).
    from k4_renderer.batch.watch import watch_inputs, watched

    model = tmp_path / "a.obj"
    vertices, faces = boxes(((0, 0, 0), (1, 1, 1)))
    write_obj(model, vertices, faces)
    item = watched(model, [model])

    def rerender(seen):
        raise _Seen(seen.path)

    with pytest.raises(_Seen, match="a.obj"):
        watch_inputs([item], tmp_path / "out", rerender, ready=lambda: model.write_text("v 0 0 0\n"))


@pytest.mark.parametrize("saved_as", ["wood.png", "Wood.PNG"])
def test_a_missing_file_saved_before_the_watcher_starts_is_seen_whatever_its_case(tmp_path, saved_as):
    # The render looked for wood.png and missed it; the artist saves it,
    # in any case, between "watching" and the watcher's start.
    from k4_renderer.batch.watch import watch_inputs, watched

    model = tmp_path / "a.obj"
    vertices, faces = boxes(((0, 0, 0), (1, 1, 1)))
    write_obj(model, vertices, faces)
    item = watched(model, [model], [str(model), str(tmp_path / "wood.png")])

    def rerender(seen):
        raise _Seen(seen.path)

    def save():
        Image.new("RGB", (4, 4), (40, 200, 40)).save(tmp_path / saved_as)

    with pytest.raises(_Seen, match="a.obj"):
        watch_inputs([item], tmp_path / "out", rerender, ready=save)
