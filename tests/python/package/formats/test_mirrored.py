"""A model read on a worker from its files' bytes reads as it did here,
or says it cannot."""

from __future__ import annotations

import pickle
from dataclasses import replace
from pathlib import Path

import pytest
from PIL import Image

from k4_renderer.core.limits import ReadLimits
from k4_renderer.formats.contained import load_contained
from k4_renderer.formats.mirrored import model_files, read_files
from model_files import lines, small_texture, textured_box


def _layout(tmp_path: Path, kind: str) -> Path:
    """The crate in a folder of its own, its texture where `kind` says."""
    models = tmp_path / "project" / "models"
    models.mkdir(parents=True)
    if kind == "beside":
        small_texture(models / "wood.png")
        return textured_box(models, "wood.png")
    if kind == "other case":
        small_texture(models / "Wood.PNG")
        return textured_box(models, "wood.png")
    if kind == "parent folder":
        small_texture(tmp_path / "project" / "textures" / "wood.png")
        return textured_box(models, "../textures/wood.png")
    if kind == "through a link":
        small_texture(tmp_path / "shared" / "wood.png")
        (models / "tex").symlink_to(tmp_path / "shared")
        return textured_box(models, "tex/wood.png")
    if kind == "missing":
        return textured_box(models, "gone.png")
    if kind == "absolute":
        small_texture(tmp_path / "elsewhere" / "wood.png")
        return textured_box(models, str(tmp_path / "elsewhere" / "wood.png"))
    raise AssertionError(kind)


def _content(model):
    # Warnings name the file where it was read.
    return pickle.dumps(replace(model, warnings=[]))


@pytest.mark.parametrize("kind", ["beside", "other case", "parent folder", "through a link", "missing"])
def test_a_model_read_from_its_files_elsewhere_is_the_model_read_here(tmp_path, monkeypatch, kind):
    path = _layout(tmp_path, kind)
    here = load_contained(path)
    files, blobs = model_files(here, ReadLimits())
    # Only the bytes travel: nothing of this machine's folders.
    assert str(tmp_path) not in repr(files)
    assert len(blobs) == (2 if kind == "missing" else 3)  # the model, its library, its texture
    monkeypatch.chdir(tmp_path.parent)  # the worker's folder is not the planner's
    there = read_files(files, blobs)
    assert there is not None
    assert _content(there.model) == _content(here.model)
    assert len(lines(there.model.warnings)) == len(lines(here.model.warnings)) == (1 if kind == "missing" else 0)


def test_a_model_that_names_a_file_by_its_absolute_path_says_it_does_not_read_the_same(tmp_path):
    # On a worker that path is the worker's own file, or none: not the one read here.
    here = load_contained(_layout(tmp_path, "absolute"))
    files, blobs = model_files(here, ReadLimits())
    assert read_files(files, blobs) is None


def test_a_file_that_changed_since_is_read_as_it_is_now(tmp_path):
    path = _layout(tmp_path, "beside")
    here = load_contained(path)
    first, _ = model_files(here, ReadLimits())
    Image.new("RGB", (4, 4), (9, 9, 9)).save(path.parent / "wood.png")
    again, blobs = model_files(here, ReadLimits())
    assert first.opened == again.opened and first.contents != again.contents
    assert read_files(again, blobs) is not None
