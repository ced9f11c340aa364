"""What loaded models look like once rendered: vertex-colour gradients,
normals under node transforms, and surfaces the file gives no colour."""

import numpy as np
import pytest

import _k4_renderer as k4
from k4_renderer.formats.painted import VERTEX_COLOUR_MATERIAL
from k4_renderer.inputs.material_map import MaterialMapping
from k4_renderer.inputs.task import ModelSpec
from model_files import gltf_tree, render, sphere, write_gltf, write_obj, write_ply

PALETTE = k4.palette_rgb().astype(int)

# A floor quad, wound to face up, cut along its diagonal from (-1, -1) to (1, 1).
QUAD = [(-1, 0, -1), (1, 0, -1), (1, 0, 1), (-1, 0, 1)]
QUAD_FACES = [(0, 2, 1), (0, 3, 2)]
RED_TO_BLUE = [(255, 0, 0), (0, 0, 255), (0, 0, 255), (255, 0, 0)]  # red at x = -1, blue at x = 1


def floor_pixel(sprite, x, z):
    """The palette index at floor point (x, 0, z) in the view at angle 0 and 1 unit per tile."""
    sx, sy = 32 * (x - z), 16 * (-x - z)
    return int(sprite.pixels[int(np.floor(sy - sprite.y_offset)), int(np.floor(sx - sprite.x_offset))])


def blueness(index):
    r, _, b = PALETTE[index]
    return b - r


def test_vertex_colours_render_as_a_gradient_without_a_seam(tmp_path):
    path = write_ply(tmp_path / "q.ply", QUAD, QUAD_FACES, colours=RED_TO_BLUE)
    sprite = render(ModelSpec(path)).sprites[0]
    # Along the floor from the red end to the blue end: several shades, in order.
    line = [floor_pixel(sprite, x, 0.0) for x in np.linspace(-0.95, 0.95, 80)]
    assert len(set(line)) >= 4
    assert all(blueness(a) <= blueness(b) for a, b in zip(line, line[1:]))
    assert blueness(line[0]) < 0 < blueness(line[-1])
    # The colour depends on x alone, so points at one x on either side of
    # the diagonal (x = z) look the same.
    xs = np.linspace(-0.9, 0.9, 60)
    pairs = [(floor_pixel(sprite, x, x + 0.04), floor_pixel(sprite, x, x - 0.04)) for x in xs]
    assert sum(a == b for a, b in pairs) >= 0.9 * len(pairs)
    assert max(abs(blueness(a) - blueness(b)) for a, b in pairs) <= max(
        abs(blueness(a) - blueness(b)) for a, b in zip(line, line[1:])
    )


def test_material_map_reaches_baked_vertex_colours(tmp_path):
    path = write_ply(tmp_path / "q.ply", QUAD, QUAD_FACES, colours=RED_TO_BLUE)
    painted = render(ModelSpec(path)).sprites[0].pixels
    green = MaterialMapping(color=(0.2, 0.8, 0.2))
    mapped = render(ModelSpec(path), materials={VERTEX_COLOUR_MATERIAL: green}).sprites[0].pixels
    # A flat floor in one colour is one palette index.
    assert len(np.unique(mapped[mapped != 0])) == 1
    assert len(np.unique(painted[painted != 0])) >= 4


def test_node_scale_renders_like_the_model_scaled_in_the_file(tmp_path):
    # The same ellipsoid twice: a unit sphere with its normals under a node
    # that squashes it, and the squashed points with their own normals.
    v, f = sphere(3)
    squash = np.array([1.0, 0.3, 1.0])
    normals = v / squash
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    by_node = write_gltf(
        tmp_path / "node.glb", *gltf_tree(v, f.reshape(-1), normals=v, node={"scale": squash.tolist()})
    )
    in_file = write_gltf(tmp_path / "file.glb", *gltf_tree(v * squash, f.reshape(-1), normals=normals))
    one, two = render(ModelSpec(by_node)).sprites[0], render(ModelSpec(in_file)).sprites[0]
    assert one.pixels.shape == two.pixels.shape
    drawn = (one.pixels != 0) | (two.pixels != 0)
    assert np.count_nonzero(one.pixels != two.pixels) <= 0.01 * np.count_nonzero(drawn)


@pytest.mark.parametrize("kind", ["obj", "ply"])
def test_texture_coordinates_without_a_material_render_like_none(tmp_path, kind):
    write = write_obj if kind == "obj" else write_ply
    with_uvs = write(tmp_path / f"uv.{kind}", QUAD, QUAD_FACES, uvs=[(0, 0), (1, 0), (1, 1), (0, 1)])
    without = write(tmp_path / f"plain.{kind}", QUAD, QUAD_FACES)
    one, two = render(ModelSpec(with_uvs)).sprites[0], render(ModelSpec(without)).sprites[0]
    assert np.array_equal(one.pixels, two.pixels)
