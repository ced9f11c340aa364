"""Material maps: palette regions, flags and ghost / mask meshes."""

import numpy as np
import pytest

from k4_renderer.inputs.material_map import MaterialMapping
from k4_renderer.inputs.task import ModelSpec
from k4_renderer.inputs.views import ViewSet
from model_files import boxes, render, write_obj

MTL = "newmtl paint\nKd 0.8 0.3 0.2\n\nnewmtl ground\nKd 0.3 0.6 0.3\n"
REMAP_REGION = 2
REMAP_INDICES = set(range(202, 214))  # the palette entries of region 2


def two_blocks(tmp_path):
    # A model's x + z < 0 lands left of the origin on screen, > 0 right of it.
    vertices, faces = boxes(((-2.0, 0, -1.5), (-1.0, 0.5, -0.5)), ((1.0, 0, 0.5), (2.0, 0.5, 1.5)))
    return write_obj(tmp_path / "blocks.obj", vertices, faces, ["paint"] * 6 + ["ground"] * 6, MTL)


@pytest.mark.parametrize("where", ["object", "model"])
def test_mapped_faces_take_the_mapped_region(tmp_path, where):
    path = two_blocks(tmp_path)
    mapping = {"paint": MaterialMapping(region=REMAP_REGION, flags=frozenset({"remappable"}))}
    spec = ModelSpec(path, materials=mapping if where == "model" else {})
    sprite = render(spec, materials=mapping if where == "object" else {}).sprites[0]
    columns = np.arange(sprite.width) + sprite.x_offset
    left, right = sprite.pixels[:, columns < 0], sprite.pixels[:, columns >= 0]
    painted, ground = left[left != 0], right[right != 0]
    assert painted.size > 200 and ground.size > 200
    assert set(painted.tolist()) <= REMAP_INDICES
    assert not set(ground.tolist()) & REMAP_INDICES


def test_unmapped_model_stays_out_of_the_remap_region(tmp_path):
    sprite = render(ModelSpec(two_blocks(tmp_path))).sprites[0]
    assert not set(sprite.pixels[sprite.pixels != 0].tolist()) & REMAP_INDICES


FLOOR_MTL = "newmtl floor\nKd 0.7 0.7 0.7\n\nnewmtl tower\nKd 0.7 0.7 0.7\n"


def floor_with_tower(tmp_path):
    # The sun is up and to the left of the screen; the tower stands right of
    # the floor's centre so that its shadow falls on the floor.
    vertices, faces = boxes(((-1.5, -0.1, -1.5), (1.5, 0.0, 1.5)), ((0.3, 0.0, -0.7), (0.7, 1.6, -0.3)))
    return write_obj(tmp_path / "scene.obj", vertices, faces, ["floor"] * 6 + ["tower"] * 6, FLOOR_MTL)


def placed(sprite, left, top, width, height):
    """The sprite's pixels on a common canvas."""
    canvas = np.zeros((height, width), np.uint8)
    y, x = sprite.y_offset - top, sprite.x_offset - left
    canvas[y : y + sprite.height, x : x + sprite.width] = sprite.pixels
    return canvas


@pytest.mark.slow
def test_ghost_material_casts_shadow_but_is_never_drawn(tmp_path):
    path = floor_with_tower(tmp_path)
    views = ViewSet((0.0, 90.0, 180.0, 270.0))
    ghost = render(ModelSpec(path), materials={"tower": MaterialMapping(mesh="ghost")}, views=views)
    # The same floor alone: the tower's faces removed from the file.
    text = path.read_text().split("usemtl tower")[0]
    alone_path = tmp_path / "floor.obj"
    alone_path.write_text(text)
    alone = render(ModelSpec(alone_path), views=views)
    drawn = render(ModelSpec(path), views=views)
    shadowed = 0
    for g, a, d in zip(ghost.sprites, alone.sprites, drawn.sprites):
        left, top = min(g.x_offset, a.x_offset), min(g.y_offset, a.y_offset)
        w = max(g.x_offset + g.width, a.x_offset + a.width) - left
        h = max(g.y_offset + g.height, a.y_offset + a.height) - top
        gp, ap = placed(g, left, top, w, h), placed(a, left, top, w, h)
        # Invisible: exactly the floor's pixels are covered...
        assert np.array_equal(gp != 0, ap != 0)
        # ...and drawing the tower would cover more.
        assert d.height > a.height
        shadowed += int(np.count_nonzero(gp != ap))
    assert shadowed > 50  # the ghost's shadow darkens the floor


def test_mask_material_cuts_what_it_covers(tmp_path):
    path = floor_with_tower(tmp_path)
    masked = render(ModelSpec(path), materials={"tower": MaterialMapping(mesh="mask")}).sprites[0]
    # The tower's base centre, (0.5, 0, -0.5) in the model, at screen (32 (x + z), 16 (z - x)).
    sx, sy = 32 * (0.5 - 0.5), 16 * (-0.5 - 0.5)
    assert masked.pixels[int(sy - masked.y_offset), int(sx - masked.x_offset)] == 0
    plain = render(ModelSpec(path)).sprites[0]
    assert np.count_nonzero(masked.pixels) < np.count_nonzero(plain.pixels)


def test_model_level_ghost(tmp_path):
    vertices, faces = boxes(((0.3, 0.0, -0.7), (0.7, 1.6, -0.3)))
    tower = write_obj(tmp_path / "tower.obj", vertices, faces)
    floor_v, floor_f = boxes(((-1.5, -0.1, -1.5), (1.5, 0.0, 1.5)))
    floor = write_obj(tmp_path / "floor.obj", floor_v, floor_f)
    with_ghost = render(ModelSpec(floor), ModelSpec(tower, mesh="ghost")).sprites[0]
    alone = render(ModelSpec(floor)).sprites[0]
    assert (with_ghost.width, with_ghost.height) == (alone.width, alone.height)
    assert np.array_equal(with_ghost.pixels != 0, alone.pixels != 0)
    assert not np.array_equal(with_ghost.pixels, alone.pixels)


def _smooth_sphere(path, rings=8, segments=12):
    """A UV sphere whose file carries smooth vertex normals (vn)."""
    lines, index = ["mtllib sphere.mtl", "usemtl faceted"], {}
    for i in range(rings + 1):
        theta = np.pi * i / rings
        for j in range(segments):
            phi = 2 * np.pi * j / segments
            n = (np.sin(theta) * np.cos(phi), np.cos(theta), np.sin(theta) * np.sin(phi))
            index[i, j] = len(index) + 1
            lines.append("v {:.6f} {:.6f} {:.6f}".format(*n))
            lines.append("vn {:.6f} {:.6f} {:.6f}".format(*n))
    for i in range(rings):
        for j in range(segments):
            a, b = index[i, j], index[i, (j + 1) % segments]
            c, d = index[i + 1, (j + 1) % segments], index[i + 1, j]
            lines.append(f"f {a}//{a} {b}//{b} {c}//{c}")
            lines.append(f"f {a}//{a} {c}//{c} {d}//{d}")
    path.with_suffix(".mtl").write_text("newmtl faceted\nKd 0.6 0.6 0.6\n")
    path.write_text("\n".join(lines) + "\n")
    return path


def test_flat_shaded_faces_get_their_face_normals(tmp_path):
    from k4_renderer.formats.load import load_model
    from k4_renderer.scene.prepare import scene_meshes

    path = _smooth_sphere(tmp_path / "sphere.obj")
    model = load_model(path)
    flat = {"faceted": MaterialMapping(flags=frozenset({"flat-shaded"}))}
    [smooth_mesh] = scene_meshes(ModelSpec(path), model, {})
    [flat_mesh] = scene_meshes(ModelSpec(path), model, flat)
    # Both where the renderer puts them: the faces' winding tells their front there.
    corners = flat_mesh.world_vertices()[flat_mesh.faces.astype(np.int64)]
    face_n = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    lengths = np.linalg.norm(face_n, axis=1)
    real = lengths > 1e-6
    face_n = face_n[real] / lengths[real, None]
    placed_n = flat_mesh.normals @ flat_mesh.matrix.T
    placed_n /= np.linalg.norm(placed_n, axis=1, keepdims=True)
    corner_n = placed_n[flat_mesh.faces][real]
    assert np.allclose(corner_n, face_n[:, None, :], atol=1e-5)
    # Without the flag the file's smooth normals stay: corners of a face differ.
    smooth_n = smooth_mesh.normals[smooth_mesh.faces]
    assert np.abs(smooth_n[:, 0] - smooth_n[:, 1]).max() > 0.1
    views = ViewSet((0.0,))
    faceted = render(ModelSpec(path, materials=flat), views=views).sprites[0]
    smooth = render(ModelSpec(path), views=views).sprites[0]
    assert faceted.pixels.shape == smooth.pixels.shape
    assert (faceted.pixels != smooth.pixels).mean() > 0.2


def test_models_that_make_more_meshes_than_a_scene_holds_are_refused_before_rendering(tmp_path):
    import _k4_renderer as k4
    from k4_renderer.core.errors import InputError
    from k4_renderer.inputs.task import ObjectTask
    from k4_renderer.scene.prepare import prepare

    # Each copy makes three meshes: its drawn, ghost and mask faces.
    vertices, faces = boxes(((0, 0, 0), (1, 1, 1)))
    kinds = ["paint", "shadow", "hole"] * 2
    path = write_obj(tmp_path / "three.obj", vertices, faces, kinds, "".join(f"newmtl {k}\n" for k in kinds[:3]))
    materials = {"shadow": MaterialMapping(mesh="ghost"), "hole": MaterialMapping(mesh="mask")}
    copies = k4.MAX_SCENE_MESHES // 3 + 1
    task = ObjectTask("many", tmp_path / "many.toml", (ModelSpec(path),) * copies, materials=materials)
    with pytest.raises(InputError, match=f"make {3 * copies} meshes .* more than the {k4.MAX_SCENE_MESHES} one"):
        prepare(task)
    assert len(
        prepare(ObjectTask("few", tmp_path / "few.toml", (ModelSpec(path),) * (copies - 1), materials=materials)).meshes
    ) == 3 * (copies - 1)
