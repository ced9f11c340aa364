"""Models keep their handedness in the game's world: nothing renders as its
mirror image, whatever the format's up axis, and a model's front (+z once
standing on y, as glTF has it) faces the viewer in view_000."""

from __future__ import annotations

import numpy as np
import pytest

import _k4_renderer as k4
from k4_renderer.inputs.lights import PRESETS
from k4_renderer.inputs.task import UP_MATRICES, ModelSpec
from k4_renderer.inputs.views import ViewSet, even_angles
from model_files import boxes, render, write_obj

MTL = "newmtl front\nKd 0.9 0.1 0.1\n\nnewmtl body\nKd 0.5 0.5 0.5\n"

# An "L" standing on y, its front at +z: a bar on the left and a foot to
# the right, as a reader facing it sees the letter. Each box's front face
# (its +z side) is the third of its six quads (see model_files.box).
L_BOXES = (((0.0, 0.0, 0.0), (0.2, 1.0, 0.1)), ((0.2, 0.0, 0.0), (0.8, 0.2, 0.1)))


def _l_model(tmp_path, up: str):
    vertices, faces = boxes(*L_BOXES)
    materials = ["body", "front", "body", "body", "body", "body"] * 2
    # Written with `up` as the file's up axis: the inverse of the turn that stands it on y.
    turn = UP_MATRICES[up].astype(np.float64)
    placed = np.asarray(vertices, np.float64) @ turn  # v @ R == R^T v, the inverse turn
    return write_obj(tmp_path / f"l_{up.replace('-', 'neg')}.obj", placed, faces, materials, MTL)


def _red(sprite) -> np.ndarray:
    rgb = np.asarray(k4.palette_rgb(), np.int64)[sprite.pixels]
    return (sprite.pixels != 0) & (rgb[..., 0] > rgb[..., 1] + 60)


@pytest.mark.parametrize("up", sorted(UP_MATRICES))
def test_the_front_reads_as_written_from_every_view_that_sees_it(tmp_path, up):
    spec = ModelSpec(_l_model(tmp_path, up), up=up)
    result = render(spec, views=ViewSet(even_angles(8)), lights=PRESETS["flat"])
    seen = 0
    for sprite in result.sprites:
        red = _red(sprite)
        if red.sum() < 30:
            continue
        seen += 1
        rows, columns = np.nonzero(red)
        top = columns[rows == rows.min()].mean()
        # The bar's top is on the left of the letter, the foot runs to the right.
        assert columns.mean() > top + 2, sprite.name
    assert seen >= 2


def test_view_000_shows_the_front_at_the_lower_right(tmp_path):
    sprite = render(ModelSpec(_l_model(tmp_path, "y")), lights=PRESETS["flat"]).sprites[0]
    red = _red(sprite)
    assert red.sum() > 100
    rows, columns = np.nonzero(red)
    body_rows, body_columns = np.nonzero(sprite.pixels != 0)
    assert columns.mean() > body_columns.mean() and rows.mean() > body_rows.mean()


@pytest.mark.parametrize("up", sorted(UP_MATRICES))
def test_every_up_axis_stands_the_model_on_it(tmp_path, up):
    axis = {"x": 0, "y": 1, "z": 2}[up.lstrip("-")]
    lo, hi = [-0.1] * 3, [0.1] * 3
    hi[axis], lo[axis] = (2.0, 0.0) if not up.startswith("-") else (0.0, -2.0)
    vertices, faces = boxes((tuple(lo), tuple(hi)))
    path = write_obj(tmp_path / "post.obj", vertices, faces)
    sprite = render(ModelSpec(path, up=up)).sprites[0]
    assert sprite.height > 3 * sprite.width
    # Standing on the ground: its foot at the world origin, its top above it.
    assert sprite.y_offset < -sprite.height * 0.8


@pytest.mark.parametrize("up", ["y", "z", "-x"])
def test_faces_keep_their_outside_out_once_placed(tmp_path, up):
    # The renderer tells a face's front by its winding (shadow and occlusion
    # rays pass through a face met from behind): the mirror must not turn it.
    from k4_renderer.formats.load import load_model
    from k4_renderer.scene.prepare import scene_meshes

    spec = ModelSpec(_l_model(tmp_path, up), up=up, rotate=30.0, scale=2.0)
    [mesh] = scene_meshes(spec, load_model(spec.path), {})
    placed = mesh.world_vertices()[mesh.faces.astype(np.int64)]
    winding = np.cross(placed[:, 1] - placed[:, 0], placed[:, 2] - placed[:, 0])
    normals = (mesh.normals @ mesh.matrix.T)[mesh.faces[:, 0]]
    assert (np.einsum("ij,ij->i", winding, normals) > 0).all()
