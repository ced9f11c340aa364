"""Under --watch an edit shows a draft on the page first (4 occlusion rays,
marked as a draft), then the exact render; a draft is never written as a
sprite file."""

import json
import re
import subprocess
import sys

import pytest

from k4_renderer.batch.options import RunOptions
from k4_renderer.batch.run import render_tasks
from k4_renderer.batch.watch import _draft
from k4_renderer.inputs.settings import Settings
from k4_renderer.output.write import write_result
from k4_renderer.page.index import Drafts, page_data
from model_files import boxes, write_obj
from watched_cli import WatchedCli

# Two boxes side by side: ambient occlusion darkens where they meet, so a
# draft's pixels differ from the exact render's.
PAIR = boxes(((0, 0, 0), (1, 1, 1)), ((1, 0, 0), (1.6, 2, 0.6)))


def run_cli(*args, cwd):
    r = subprocess.run(
        [sys.executable, "-m", "k4_renderer.cli", *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )
    assert r.returncode == 0, r.stderr


def page_objects(out):
    html = (out / "index.html").read_text()
    payload = re.search(r'<script type="application/json" id="k4-data">(.*?)</script>', html, re.S)[1]
    return {o["name"]: o for o in json.loads(payload)["objects"]}


def listing(folder):
    return {p.relative_to(folder): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def test_a_draft_reaches_the_page_marked_and_never_a_file(tmp_path):
    write_obj(tmp_path / "pair.obj", *PAIR)
    options = RunOptions((tmp_path / "pair.obj",), Settings(views=2), out=tmp_path / "out")
    draft = _draft(tmp_path / "pair.obj", options, render_tasks)
    assert draft is not None and draft.draft
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())
    with pytest.raises(ValueError, match="draft"):
        write_result(draft, tmp_path / "out")
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())

    # Shown as its sheet would be, marked, over the object's written files.
    run_cli("pair.obj", "--views", "2", "--out", "out", cwd=tmp_path)
    written = json.loads((tmp_path / "out" / "pair.json").read_text())
    shown = page_data(tmp_path / "out", drafts=Drafts((draft,), options.canvas))["objects"][0]
    assert shown["draft"] is True
    assert shown["meta"]["frames"].keys() == written["frames"].keys()
    assert [f["frame"] for f in shown["meta"]["frames"].values()] == [f["frame"] for f in written["frames"].values()]
    exact = page_objects(tmp_path / "out")["pair"]
    assert exact["draft"] is False
    assert shown["sheet"]["data"] != exact["sheet"]["data"]  # fewer occlusion rays, other pixels


def test_under_watch_the_draft_comes_first_and_the_files_are_the_exact_render(tmp_path):
    write_obj(tmp_path / "pair.obj", *PAIR, ["paint"] * len(PAIR[1]), "newmtl paint\nKd 0.8 0.2 0.2\n")
    cli = WatchedCli("pair.obj", "--views", "2", "--out", "out", "--watch", cwd=tmp_path)
    try:
        cli.wait_for(cli.err, "watching")
        (tmp_path / "pair.mtl").write_text("newmtl paint\nKd 0.2 0.8 0.2\n")
        cli.wait_for(cli.out, "pair: rendered again")
    finally:
        status = cli.stop()
    assert status == 0, "".join(cli.err)
    said = [line.strip() for line in cli.out if line.startswith("pair: ") and "rendering" not in line]
    assert [re.sub(r" \(.*", "", line) for line in said[-2:]] == ["pair: draft on the page", "pair: rendered again"]
    assert page_objects(tmp_path / "out")["pair"]["draft"] is False

    # The same files as a run without --watch from the edited model.
    fresh = tmp_path / "fresh"
    fresh.mkdir()
    for name in ("pair.obj", "pair.mtl"):
        (fresh / name).write_bytes((tmp_path / name).read_bytes())
    run_cli("pair.obj", "--views", "2", "--out", "out", cwd=fresh)
    watched, again = listing(tmp_path / "out"), listing(fresh / "out")
    for files in (watched, again):
        files.pop(next(p for p in files if p.name == "index.html"))
    assert watched.keys() == again.keys()
    assert [p for p in watched if watched[p] != again[p]] == []
