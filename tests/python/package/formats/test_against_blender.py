"""Real artists' models, animated, textured and still, and small files
Blender wrote (each the smallest that shows a way posing or colouring
went wrong), rendered by k4-render and held against Blender's renders of
the same scene (the artist's own .blend, or Blender's import of the
model) through the game's camera: the silhouettes agree and each region
shows the colour Blender shows."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path
from statistics import median

import numpy as np
import pytest

from k4_renderer.core.limits import ReadLimits
from k4_renderer.formats.importer import ImportedModel
from reference_images import colour_differences, iou, reference, sprite

FIXTURES = Path(__file__).parents[2] / "fixtures"
REAL = FIXTURES / "real"
# Each case with the folder its model and references/ are in.
CASES = [
    {**case, "folder": folder}
    for folder in (REAL, FIXTURES / "blender")
    for case in json.loads((folder / "cases.json").read_text())
]
sys.path.insert(0, str(REAL))
from make_references import ANGLES, FRAMES, prefix  # noqa: E402

# Per file: the silhouettes' IoU, median and least; how far a region's hue
# may turn from Blender's (over 180 degrees: the palette's nearest colours
# to these models' lie within 0.2), and how saturated ours may be where
# Blender shows a grey (the palette's greys reach 0.31).
MEDIAN_IOU, LEAST_IOU, HUE_TURN, GREY_SATURATION = 0.98, 0.95, 0.2, 0.4


def _label(case: dict) -> str:
    return f"{case['model']}:{case['clip'] or 'still'}"


def _pairs(case: dict, out: Path) -> list[tuple[str, Path]]:
    """Each sprite's name beside Blender's render of it."""
    sheet = json.loads((out / f"{Path(case['model']).stem}.json").read_text())
    names = sorted(sheet["frames"])
    angles = [f"{int(a):03d}" for a in ANGLES.split(",")]
    refs = case["folder"] / "references"
    if case["clip"] is None:
        return [(f"view_{a}", refs / f"{prefix(case)}_v{a}.png") for a in angles]
    pairs = []
    for a in angles:
        ours = [n for n in names if f"_view_{a}_" in n]
        assert len(ours) == FRAMES, names
        pairs += [(n, refs / f"{prefix(case)}_{case['action']}_f{k}_v{a}.png") for k, n in enumerate(ours)]
    return pairs


@pytest.mark.slow
@pytest.mark.parametrize("case", CASES, ids=_label)
def test_a_real_model_renders_as_blender_shows_it(tmp_path, case):
    clip = ["--clip", case["clip"], "--frames", str(FRAMES)] if case["clip"] else []
    command = [sys.executable, "-m", "k4_renderer.cli", str(case["folder"] / case["model"]), "--out", str(tmp_path)]
    command += ["--angles", ANGLES, "--upt", str(case["upt"]), "--canvas", "trimmed", "--jobs", "1", *clip]
    done = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    stem = Path(case["model"]).stem
    overlaps, hues = [], {}
    for name, path in _pairs(case, tmp_path):
        ours, theirs = sprite(tmp_path, stem, name), reference(path)
        overlaps.append(iou(ours, theirs))
        hues.update({(name, region): d for region, d in colour_differences(ours, theirs).items()})
    assert median(overlaps) >= MEDIAN_IOU and min(overlaps) >= LEAST_IOU, overlaps
    off = {k: round(d, 3) for k, (grey, d) in hues.items() if d > (GREY_SATURATION if grey else HUE_TURN)}
    assert hues and not off, off


@pytest.mark.parametrize("name", ["Robot", "Cow", "Slime"])
def test_an_fbx_rest_pose_is_the_blend_as_the_artist_saved_it(name):
    # Bone-parented meshes (Robot) and skins (Cow, Slime) without a clip, the
    # pose stills and an animation's placing use: every vertex where Blender
    # has one, and every one of Blender's covered (make_rest_points.py).
    ref = np.asarray(json.loads((REAL / "references" / f"{name}_rest_points.json").read_text()), np.float64)
    v = np.asarray(ImportedModel(REAL / f"{name}.fbx", ReadLimits()).pose(None).vertices, np.float64)
    ours = np.stack([v[:, 0], -v[:, 2], v[:, 1]], axis=1)  # Y up to Blender's Z up
    apart = np.sqrt(((ours[:, None, :] - ref[None, :, :]) ** 2).sum(axis=-1))
    size = float(np.ptp(ref, axis=0).max())
    assert apart.min(axis=1).max() < 1e-4 * size
    assert apart.min(axis=0).max() < 1e-4 * size
