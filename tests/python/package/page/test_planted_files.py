"""Files anyone may have put in an output folder, and sheets too large for
any engine or page: the run and its page go on, nothing outside the folder
is read, and what cannot be shown or written is one line."""

from __future__ import annotations

import json
import os
import shutil
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import pytest

from k4_renderer.core.errors import InputError
from k4_renderer.output.write import write_result
from k4_renderer.page.index import page_data
from k4_renderer.scene.result import ObjectResult, SpriteId, SpriteResult
from model_files import boxes, write_obj

CLI = [sys.executable, "-m", "k4_renderer.cli"]


def run(cwd: Path, *args: str) -> subprocess.CompletedProcess:
    # The timeout only guards against a hang: a FIFO opened for reading blocks forever.
    return subprocess.run([*CLI, *args], cwd=cwd, capture_output=True, text=True, timeout=300)


@pytest.fixture
def folder(tmp_path):
    v, q = boxes(((0, 0, 0), (1, 1, 1)))
    write_obj(tmp_path / "box.obj", v, q)
    done = run(tmp_path, "box.obj", "--views", "2", "--out", "out")
    assert done.returncode == 0, done.stderr
    return tmp_path


def png_header_only(width: int, height: int) -> bytes:
    """A palette PNG that says it is `width` x `height` and holds one row."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"PLTE", b"\0\0\0")
        + chunk(b"IDAT", zlib.compress(b"\0" * (width + 1)))
        + chunk(b"IEND", b"")
    )


def planted(folder: Path, name: str, image: str) -> None:
    """A copy of the box's metadata, as another object whose sheet is `image`."""
    meta = json.loads((folder / "out" / "box.json").read_text())
    meta["meta"]["image"] = image
    (folder / "out" / f"{name}.json").write_text(json.dumps(meta))


def objects(folder: Path) -> dict[str, dict]:
    return {o["name"]: o for o in page_data(folder / "out")["objects"]}


def test_a_sheet_that_is_a_fifo_never_holds_the_run(folder):
    os.mkfifo(folder / "out" / "fifo.png")
    planted(folder, "piped", "fifo.png")
    done = run(folder, "box.obj", "--views", "2", "--out", "out")
    assert done.returncode == 0 and "Traceback" not in done.stderr, done.stderr
    shown = objects(folder)
    assert shown["box"]["sheet"] is not None
    assert shown["piped"]["sheet"] is None and "not a regular file" in shown["piped"]["error"]


def test_files_linked_from_outside_the_folder_are_not_read(folder):
    outside = folder / "elsewhere"
    outside.mkdir()
    shutil.copy(folder / "out" / "box.json", outside / "secret.json")
    shutil.copy(folder / "out" / "box.png", outside / "secret.png")
    (folder / "out" / "linked.json").symlink_to(outside / "secret.json")
    (folder / "out" / "secret.png").symlink_to(outside / "secret.png")
    planted(folder, "pointing", "secret.png")
    done = run(folder, "box.obj", "--views", "2", "--out", "out")
    assert done.returncode == 0, done.stderr
    shown = objects(folder)
    assert "linked" not in shown
    assert shown["pointing"]["sheet"] is None and "is a link" in shown["pointing"]["error"]
    assert "secret" not in (folder / "out" / "index.html").read_text().replace("secret.png", "")


def test_a_planted_sheet_past_any_limit_is_named_and_the_folder_keeps_working(folder):
    # Pillow refused it while the page was written: a traceback, no page,
    # and every later run into the folder the same.
    (folder / "out" / "huge.png").write_bytes(png_header_only(20000, 20000))
    planted(folder, "huge", "huge.png")
    for _ in range(2):
        done = run(folder, "box.obj", "--views", "2", "--out", "out")
        assert done.returncode == 0 and "Traceback" not in done.stderr, done.stderr
        assert "Decompression" not in done.stderr
        assert (folder / "out" / "index.html").is_file()
    shown = objects(folder)
    assert shown["huge"]["sheet"] is None
    assert "the sheet is 20000 x 20000 px, more than the page shows" in shown["huge"]["error"]
    assert shown["box"]["sheet"] is not None


@pytest.mark.slow
def test_a_sheet_past_the_limit_is_one_line_and_the_other_objects_are_written(folder):
    v, q = boxes(((0, 0, 0), (3, 3, 3)))
    write_obj(folder / "big.obj", v, q)
    done = run(folder, "box.obj", "big.obj", "--views", "8", "--out", "capped", "--max-sheet-size", "300")
    assert done.returncode == 2
    [line] = [x for x in done.stderr.splitlines() if "big.obj" in x]
    assert "its sheet would be" in line and "(at most 300 a side, --max-sheet-size)" in line
    assert (folder / "capped" / "box.json").is_file() and not (folder / "capped" / "big.json").exists()
    assert not (folder / "capped" / "big").exists()  # refused before a file of it was written
    assert "Traceback" not in done.stderr


def test_a_canvas_no_engine_could_take_is_refused_before_it_is_made(tmp_path):
    # A hostile worker's offsets of 2**31 - 1 passed every check and ended
    # in "array is too big" when the shared canvas was allocated.
    def sprite(view: str, x: int) -> SpriteResult:
        return SpriteResult(SpriteId(view), 2, 2, x, 0, np.ones((2, 2), np.uint8), 0.0)

    result = ObjectResult(
        "far", tmp_path / "far.obj", [sprite("view_000", 0), sprite("view_090", 2**31 - 8)], [], 0.0, 0.0, 1.0
    )
    with pytest.raises(InputError, match=r"its shared canvas would be 2147483642 x 2 px .* --canvas trimmed"):
        write_result(result, tmp_path / "out", canvas="shared")
    with pytest.raises(InputError, match=r"its sprites lie across 2147483642 x 2 px about the world origin"):
        write_result(result, tmp_path / "out", canvas="trimmed")  # the preview puts them on one
    assert not (tmp_path / "out" / "far").exists()


def test_a_damaged_sheet_is_named_on_the_page(folder):
    # Pillow's SyntaxError for a broken chunk escaped as a traceback.
    good = (folder / "out" / "box.png").read_bytes()
    (folder / "out" / "broken.png").write_bytes(good[:-20] + b"\0" * 20)
    planted(folder, "broken", "broken.png")
    done = run(folder, "box.obj", "--views", "2", "--out", "out")
    assert done.returncode == 0 and "Traceback" not in done.stderr, done.stderr
    shown = objects(folder)
    assert shown["broken"]["sheet"] is None and "the sheet cannot be read" in shown["broken"]["error"]


def test_a_sheet_within_the_limit_is_shown_past_pillows_own(folder, monkeypatch):
    # A 16384 x 12000 sheet (--max-sheet-size allows it) is past Pillow's
    # decompression-bomb limit and vanished from the page: here, that limit
    # brought down to a sheet of a few pixels.
    from PIL import Image

    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 16)
    assert objects(folder)["box"]["sheet"] is not None
