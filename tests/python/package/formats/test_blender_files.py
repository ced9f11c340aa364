"""Files Blender's own exporters wrote render as Blender made them: a skinned
FBX character and FBX shape keys match the same model's GLB frame for frame."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from k4_renderer.core.limits import ReadLimits
from k4_renderer.formats.importer import ImportedModel
from k4_renderer.formats.load import load
from k4_renderer.inputs.task import AnimationSpec, ModelSpec, ObjectTask
from k4_renderer.inputs.views import ViewSet
from k4_renderer.scene.render import render_object
from model_files import lines

BLENDER = Path(__file__).resolve().parents[2] / "fixtures" / "blender"


def _frames(path: Path, frames: int = 4) -> list[np.ndarray]:
    task = ObjectTask(
        path.stem,
        path,
        (ModelSpec(path),),
        views=ViewSet((0.0, 90.0)),
        animation=AnimationSpec(frames=frames),
    )
    return [s.pixels != 0 for s in render_object(task, threads=2).sprites]


@pytest.mark.slow
@pytest.mark.parametrize("name", ["rig", "keys"])
def test_an_fbx_from_blender_moves_as_its_glb_does(name):
    fbx, glb = _frames(BLENDER / f"{name}.fbx"), _frames(BLENDER / f"{name}.glb")
    assert len(fbx) == len(glb) == 8
    for a, b in zip(fbx, glb):
        assert a.shape == b.shape
        assert (a == b).mean() > 0.99
    # And it does move: the frames are not one picture.
    assert len({f.tobytes() for f in fbx[::2]}) > 2


def test_a_skinned_fbx_from_blender_stands_as_tall_as_it_was_made():
    rest = load(BLENDER / "rig.fbx").model
    height = rest.vertices[:, 1].max() - rest.vertices[:, 1].min()
    assert height == pytest.approx(1.8, abs=1e-4)
    model = ImportedModel(BLENDER / "rig.fbx", ReadLimits())
    clip = model.clip("bend")  # the FBX names it "Rig|bend"
    bent = model.pose(clip, clip.start + clip.duration)
    assert bent.vertices[:, 1].max() == pytest.approx(0.9 + 0.1, abs=0.02)  # the upper half lies flat


def test_fbx_shape_keys_rest_at_zero_and_follow_their_clip():
    model = ImportedModel(BLENDER / "keys.fbx", ReadLimits())
    rest = load(BLENDER / "keys.fbx").model
    size = rest.vertices.max(axis=0) - rest.vertices.min(axis=0)
    assert size == pytest.approx([1.0, 1.0, 1.0], abs=1e-4)  # the basis, no key applied
    [clip] = model.animated_clips
    half = model.pose(clip, clip.start + clip.duration / 2)  # Tall at its peak, Wide halfway
    size = half.vertices.max(axis=0) - half.vertices.min(axis=0)
    assert size[1] == pytest.approx(2.0, abs=0.02) and 1.2 < size[0] < 1.8


def test_one_colour_rule_the_same_material_is_the_same_colour_from_every_exporter():
    # Blender writes a base colour of (0.5, 0.2, 0.05) as those numbers into
    # each file: glTF's base colour factor, FBX, COLLADA and MTL's Kd alike.
    pictures = {}
    for suffix in ("glb", "fbx", "dae", "obj"):
        path = BLENDER / f"grey.{suffix}"
        task = ObjectTask(path.stem, path, (ModelSpec(path),), views=ViewSet((0.0,)), dither="none")
        [sprite] = render_object(task, threads=2).sprites
        pictures[suffix] = sprite.pixels
    reference = pictures.pop("glb")
    for suffix, pixels in pictures.items():
        assert pixels.shape == reference.shape, suffix
        assert (pixels == reference).mean() > 0.98, suffix


def test_an_fbx_transparency_texture_cuts_out_as_the_glb_mask_does():
    covered = {}
    for suffix in ("glb", "fbx", "dae", "packed"):
        path = BLENDER / ("leaf_packed.fbx" if suffix == "packed" else f"leaf.{suffix}")
        task = ObjectTask(path.stem, path, (ModelSpec(path),), views=ViewSet((0.0,)))
        [sprite] = render_object(task, threads=2).sprites
        covered[suffix] = int(np.count_nonzero(sprite.pixels))
    # Blender's COLLADA carries no alpha: the whole card, to measure the others by.
    assert covered["fbx"] == covered["glb"]
    # An image packed into the FBX is found by the file name its material gives.
    assert covered["packed"] == covered["glb"]
    assert lines(load(BLENDER / "leaf_packed.fbx").warnings) == []
    assert 0.35 * covered["dae"] < covered["fbx"] < 0.65 * covered["dae"]
