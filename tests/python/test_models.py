import re

import numpy as np
import pytest
import trimesh
from PIL import Image

from k4_renderer.errors import InputError
from k4_renderer.materials import srgb8_to_linear
from k4_renderer.models import VERTEX_COLOUR_MATERIAL, load_model
from k4_renderer.normals import corner_normals
from k4_renderer.task import ModelSpec
from k4_renderer.triangulate import triangulate_obj_text, triangulate_polygon
from k4_renderer.views import ViewSet
from model_files import box, boxes, render, write_obj

# A house-like shape that looks different from every side: a block with a
# tower at one corner and a low wing.
SHAPE = boxes(((-0.6, 0.0, -0.4), (0.6, 0.5, 0.4)), ((0.3, 0.5, 0.1), (0.6, 1.3, 0.4)),
              ((-0.6, 0.0, 0.4), (-0.2, 0.25, 0.9)))
FOUR = ViewSet((0.0, 90.0, 180.0, 270.0), silhouette=True)


def z_up(vertices):
    """The same points as a Z-up exporter writes them: inverse of (x, y, z) -> (x, z, -y)."""
    return [(x, -z, y) for x, y, z in vertices]


def triangles(faces):
    return [t for f in faces for t in ((f[0], f[1], f[2]), (f[0], f[2], f[3]))]


def export(path, vertices, faces):
    trimesh.Trimesh(np.asarray(vertices, float), np.asarray(faces), process=False).export(path)
    return path


def sprites(result):
    return [(s.name, s.width, s.height, s.x_offset, s.y_offset, s.pixels.tobytes()) for s in result.sprites]


@pytest.mark.parametrize("suffix", [".obj", ".stl", ".ply"])
def test_z_up_export_renders_like_the_y_up_one(tmp_path, suffix):
    # Triangles, so that every file has the same ones.
    vertices, faces = SHAPE[0], triangles(SHAPE[1])
    y_file = write_obj(tmp_path / "y.obj", vertices, faces)
    if suffix == ".obj":
        z_file = write_obj(tmp_path / "z.obj", z_up(vertices), faces)
    else:
        z_file = export(tmp_path / f"z{suffix}", z_up(vertices), faces)
    expected = render(ModelSpec(y_file, up="y"), views=FOUR)
    assert sprites(render(ModelSpec(z_file, up="z"), views=FOUR)) == sprites(expected)
    # Read the wrong way up, the model lies on its side.
    assert sprites(render(ModelSpec(z_file, up="y"), views=FOUR)) != sprites(expected)


def test_doubling_the_unit_size_doubles_the_extent(tmp_path):
    vertices, faces = SHAPE
    path = write_obj(tmp_path / "m.obj", vertices, faces)
    views = ViewSet((0.0, 90.0), silhouette=True)
    one = render(ModelSpec(path, scale=1.0), views=views, upt=0.5)
    two = render(ModelSpec(path, scale=2.0), views=views, upt=0.5)
    for a, b in zip(one.sprites, two.sprites):
        # Each side gains or loses at most a pixel of coverage at its edges.
        assert abs(b.width - 2 * a.width) <= 2 and abs(b.height - 2 * a.height) <= 2
        assert abs(b.x_offset - 2 * a.x_offset) <= 2 and abs(b.y_offset - 2 * a.y_offset) <= 2
        assert a.width > 40


@pytest.mark.parametrize(
    "corners",
    [
        [(0, 0), (3, 0), (3, 3), (2, 3), (2, 1), (1, 1), (1, 3), (0, 3)],  # U
        [(0, 3), (1, 3), (1, 1), (2, 1), (2, 3), (3, 3), (3, 0), (0, 0)],  # U, the other winding
        [(1, 1), (2, 1), (2, 3), (3, 3), (3, 0), (0, 0), (0, 3), (1, 3)],  # starts at a notch corner
        [(0, 0), (2, 0), (2, 1), (1, 1), (1, 2), (0, 2)],  # L
        [(0, 0), (1, 0), (2, 0), (2, 2), (0, 2)],  # a collinear corner
        [(0, 0), (4, 1), (1, 1.2), (4, 3), (0, 4), (0.6, 2)],  # zig-zag
    ],
)
def test_triangulation_covers_the_polygon_and_nothing_else(corners):
    points = [(float(x), 0.0, float(y)) for x, y in corners]
    triangles = triangulate_polygon(points)
    assert len(triangles) == len(points) - 2
    xy = np.array(corners, float)
    area = 0.5 * abs(np.dot(xy[:, 0], np.roll(xy[:, 1], -1)) - np.dot(xy[:, 1], np.roll(xy[:, 0], -1)))
    tri_area = 0.0
    for a, b, c in triangles:
        pa, pb, pc = xy[a], xy[b], xy[c]
        cross = (pb[0] - pa[0]) * (pc[1] - pa[1]) - (pb[1] - pa[1]) * (pc[0] - pa[0])
        tri_area += 0.5 * abs(cross)
        assert inside_polygon((pa + pb + pc) / 3, xy), "a triangle lies outside the polygon"
    assert tri_area == pytest.approx(area)


def inside_polygon(p, poly):
    inside = False
    for (x0, y0), (x1, y1) in zip(poly, np.roll(poly, -1, axis=0)):
        if (y0 > p[1]) != (y1 > p[1]) and p[0] < x0 + (p[1] - y0) * (x1 - x0) / (y1 - y0):
            inside = not inside
    return inside


def test_concave_obj_face_keeps_its_notch_in_the_sprite(tmp_path):
    # A U-shaped floor face, 3 x 3 with a 1 x 2 notch, written as one polygon
    # and, for comparison, as triangles cut by hand.
    u = [(0, 0), (3, 0), (3, 3), (2, 3), (2, 1), (1, 1), (1, 3), (0, 3)]
    vertices = [(x - 1.5, 0.0, z - 1.5) for x, z in u]
    polygon = write_obj(tmp_path / "polygon.obj", vertices, [list(range(8))])
    by_hand = write_obj(tmp_path / "triangles.obj", vertices,
                        [(0, 1, 4), (1, 2, 4), (2, 3, 4), (0, 4, 5), (0, 5, 6), (0, 6, 7)])
    one = render(ModelSpec(polygon)).sprites[0]
    two = render(ModelSpec(by_hand)).sprites[0]
    assert (one.width, one.height, one.x_offset, one.y_offset) == (two.width, two.height, two.x_offset, two.y_offset)
    assert np.array_equal(one.pixels, two.pixels)
    # The notch centre (world (0, 0, 0.5)) projects to screen (32 (x - z), 16 (-x - z)) at upt 1.
    sx, sy = 32 * (0 - 0.5), 16 * (-0 - 0.5)
    assert one.pixels[int(np.floor(sy - one.y_offset)), int(np.floor(sx - one.x_offset))] == 0
    # ...while the arms around it are drawn.
    sx, sy = 32 * (-1.0 - 0.5), 16 * (1.0 - 0.5)
    assert one.pixels[int(np.floor(sy - one.y_offset)), int(np.floor(sx - one.x_offset))] != 0


def test_obj_rewrite_keeps_references_and_relative_indices():
    text = "v 0 0 0\nv 3 0 0\nv 3 0 3\nv 0 0 3\nvt 0 0\nf -4/1 -3/1 -2/1 -1/1\nf 1 2 3\n"
    out = triangulate_obj_text(text)
    faces = [line.split()[1:] for line in out.splitlines() if line.startswith("f ")]
    assert all(len(f) == 3 for f in faces)
    assert faces[-1] == ["1", "2", "3"]
    assert {r for f in faces[:-1] for r in f} == {"-4/1", "-3/1", "-2/1", "-1/1"}


RED_MTL = "newmtl paint\nKd 1 1 1\nmap_Kd {}\n"
QUAD = [(-1, 0, -1), (1, 0, -1), (1, 0, 1), (-1, 0, 1)]
QUAD_UV = [(0, 0), (1, 0), (1, 1), (0, 1)]


@pytest.mark.parametrize("reference", ["tex\\Sub\\RED.PNG", ".\\tex\\sub\\red.png", "-s 1 1 1 tex/sub/red.png"])
def test_texture_reference_as_windows_exporters_write_it_resolves(tmp_path, reference):
    (tmp_path / "tex" / "sub").mkdir(parents=True)
    Image.new("RGB", (4, 4), (200, 30, 20)).save(tmp_path / "tex" / "sub" / "red.png")
    path = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["paint"], RED_MTL.format(reference), QUAD_UV)
    model = load_model(path)
    assert model.warnings == []
    texture = model.materials[0].texture
    assert texture is not None and texture.shape == (4, 4, 3)
    assert np.allclose(texture[0, 0], srgb8_to_linear(np.array([200, 30, 20], np.uint8)))


def test_missing_texture_and_material_library_are_warned_about(tmp_path):
    path = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["paint"], RED_MTL.format("gone.png"), QUAD_UV)
    model = load_model(path)
    assert model.materials[0].texture is None
    assert len(model.warnings) == 1 and "gone.png" in model.warnings[0] and str(path) in model.warnings[0]
    path.with_suffix(".mtl").unlink()
    assert any("m.mtl" in w for w in load_model(path).warnings)


def test_vertex_colours_become_materials(tmp_path):
    v, q = box((0, 0, 0), (1, 1, 1))
    tris = np.array(triangles(q))
    colours = np.array([[255, 0, 0, 255]] * 4 + [[0, 0, 255, 255]] * 4, np.uint8)  # z0 red, z1 blue
    mesh = trimesh.Trimesh(np.array(v, float), tris, vertex_colors=colours, process=False)
    mesh.export(tmp_path / "c.ply")
    model = load_model(tmp_path / "c.ply")
    assert {m.name for m in model.materials} == {VERTEX_COLOUR_MATERIAL}
    colour_of = {tuple(np.round(m.color, 4)) for m in model.materials}
    assert (1.0, 0.0, 0.0) in colour_of and (0.0, 0.0, 1.0) in colour_of
    # The red end cap takes the red material.
    z0_faces = np.all(model.vertices[model.faces][:, :, 2] == 0, axis=1)
    assert {tuple(np.round(model.materials[i].color, 4)) for i in model.face_materials[z0_faces]} == {(1.0, 0.0, 0.0)}


def test_glb_keeps_material_names_and_normals(tmp_path):
    v, q = box((0, 0, 0), (1, 1, 1))
    mesh = trimesh.Trimesh(np.array(v, float), np.array(triangles(q)), process=False)
    mesh.visual = trimesh.visual.TextureVisuals(material=trimesh.visual.material.PBRMaterial(
        name="Roof", baseColorFactor=[255, 0, 0, 255]))
    mesh.export(tmp_path / "m.glb")
    model = load_model(tmp_path / "m.glb")
    assert [m.name for m in model.materials] == ["Roof"]
    assert len(model.faces) == 12
    assert np.allclose(np.linalg.norm(model.normals, axis=1), 1.0, atol=1e-5)


def test_computed_normals_keep_hard_edges_and_smooth_curves():
    v, q = box((0, 0, 0), (1, 1, 1))
    faces = np.array(triangles(q), np.uint32)
    verts, normals, split = corner_normals(np.array(v, np.float32), faces)
    # A cube stays flat: every corner takes its face's normal.
    tri = verts[split]
    face_n = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    face_n /= np.linalg.norm(face_n, axis=1, keepdims=True)
    assert np.allclose(normals.reshape(-1, 3, 3), face_n[:, None, :], atol=1e-6)

    sphere = trimesh.creation.icosphere(subdivisions=3)
    verts, normals, _ = corner_normals(np.asarray(sphere.vertices, np.float32), np.asarray(sphere.faces, np.uint32))
    radial = verts / np.linalg.norm(verts, axis=1, keepdims=True)
    assert np.min(np.sum(normals * radial, axis=1)) > 0.999


@pytest.mark.parametrize(
    "name, content, reason",
    [
        ("empty.obj", b"", "empty"),
        ("latin.obj", b"v 0 0 0\n# caf\xe9\n", "not UTF-8"),
        ("points.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\n", "no faces"),
        ("bad.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n", "OBJ"),
        ("junk.glb", b"this is not a binary glTF file at all", "GLB"),
        ("junk.stl", b"\x01\x02\x03", "STL|no faces"),
        ("model.fbx", b"whatever", "not a model file"),
    ],
)
def test_unusable_files_raise_an_input_error_naming_them(tmp_path, name, content, reason):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(InputError) as info:
        load_model(path)
    assert str(info.value).startswith(f"{path}: ")
    assert re.search(reason, str(info.value))
    assert "\n" not in str(info.value)
