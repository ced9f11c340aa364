import io
import json
import re
import struct

import numpy as np
import pytest
import trimesh
from hypothesis import given, settings
from hypothesis import strategies as st
from PIL import Image

import _k4_import
from k4_renderer.core.errors import InputError
from k4_renderer.core.limits import ReadLimits
from k4_renderer.formats.importer import ImportedModel
from k4_renderer.formats.load import load_model
from k4_renderer.formats.materials import DEFAULT_COLOUR, srgb8_to_linear
from k4_renderer.formats.normals import corner_normals
from k4_renderer.formats.painted import VERTEX_COLOUR_MATERIAL
from k4_renderer.inputs.task import ModelSpec
from k4_renderer.inputs.views import ViewSet
from model_files import box, boxes, gltf_tree, lines, render, sphere, write_gltf, write_obj, write_ply

# A house-like shape that looks different from every side: a block with a
# tower at one corner and a low wing.
SHAPE = boxes(
    ((-0.6, 0.0, -0.4), (0.6, 0.5, 0.4)), ((0.3, 0.5, 0.1), (0.6, 1.3, 0.4)), ((-0.6, 0.0, 0.4), (-0.2, 0.25, 0.9))
)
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


@pytest.mark.slow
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


@pytest.mark.slow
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
    text = "".join(f"v {x} 0 {y}\n" for x, y in corners) + "f " + " ".join(str(k + 1) for k in range(len(corners)))
    (group,) = _k4_import.read_obj(text.encode(), largest=1e30)["groups"]
    triangles = group["positions"][group["faces"]][:, :, [0, 2]]  # (T, 3, 2) corners in the polygon's plane
    assert len(triangles) == len(corners) - 2
    xy = np.array(corners, float)
    area = 0.5 * abs(np.dot(xy[:, 0], np.roll(xy[:, 1], -1)) - np.dot(xy[:, 1], np.roll(xy[:, 0], -1)))
    tri_area = 0.0
    for pa, pb, pc in triangles:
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
    by_hand = write_obj(
        tmp_path / "triangles.obj", vertices, [(0, 1, 4), (1, 2, 4), (2, 3, 4), (0, 4, 5), (0, 5, 6), (0, 6, 7)]
    )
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


@pytest.mark.parametrize("count", [0, 1, 2])
def test_ear_clipping_too_few_corners_gives_no_triangles(count):
    assert _k4_import.ear_clip(np.zeros((count, 3))).shape == (0, 3)


def test_polygon_corners_keep_their_texture_coordinates_and_relative_indices():
    text = "v 0 0 0\nv 3 0 0\nv 3 0 3\nv 0 0 3\nvt 0 0\nvt 1 1\nf -4/1 -3/1 -2/-1 -1/-1\nf 1/1 2/1 3/2\n"
    (group,) = _k4_import.read_obj(text.encode(), largest=1e30)["groups"]
    assert len(group["faces"]) == 3
    corners = group["faces"].reshape(-1)
    uv_at = {tuple(group["positions"][k]): tuple(group["uvs"][k]) for k in corners}
    assert uv_at == {(0, 0, 0): (0, 0), (3, 0, 0): (0, 0), (3, 0, 3): (1, 1), (0, 0, 3): (1, 1)}


def test_relative_indices_count_back_from_the_vertices_defined_so_far(tmp_path):
    # Two objects written one after the other, each with -3 -2 -1: each names its own three vertices.
    path = tmp_path / "m.obj"
    path.write_text("o a\nv 0 0 0\nv 1 0 0\nv 0 0 1\nf -3 -2 -1\no b\nv 5 0 0\nv 6 0 0\nv 5 0 1\nf -3 -2 -1\n")
    model = load_model(path)
    assert sorted(map(tuple, model.vertices[model.faces].reshape(-1, 3).tolist())) == [
        (0, 0, 0),
        (0, 0, 1),
        (1, 0, 0),
        (5, 0, 0),
        (5, 0, 1),
        (6, 0, 0),
    ]


@pytest.mark.parametrize(
    "word",
    [
        "0.1",
        "1e-3",
        "+1.5",
        "-0.0",
        "3.4028234663852886e38",
        "0.30000001192092896",
        "1.00000000000000000000000000001",
        "123456789012345678901234567890",
        "7.",
    ],
)
def test_obj_numbers_read_as_python_reads_them(tmp_path, word):
    # Exactly rounded, the same double as float(word), then the same float32.
    path = tmp_path / "m.obj"
    path.write_text(f"v {word} 0 0\nv 1 0 0\nv 0 0 1\nf 1 2 3\n")
    (group,) = _k4_import.read_obj(path.read_bytes(), largest=1e300)["groups"]
    assert float(group["positions"][group["faces"][0, 0], 0]).hex() == float(word).hex()


@pytest.mark.parametrize(
    "text, message",
    [
        ("v 0 zero 0\n", "line 1: vertex coordinates '0 zero 0' are not numbers"),
        ("v 0 0 0\nvt 0 x\n", "line 2: texture coordinates '0 x' are not numbers"),
        ("v 0 0 0\nv 1 0 0\nv 0 0 1\nvn 0 1 0\nvn 0 one 0\n", "line 5: normal coordinates '0 one 0' are not numbers"),
    ],
)
def test_obj_words_that_are_no_numbers_are_named_by_line(tmp_path, text, message):
    path = tmp_path / "m.obj"
    path.write_text(text + "f 1 1 1\n")
    with pytest.raises(InputError) as info:
        load_model(path)
    assert str(info.value) == f"{path}: {message}"


@pytest.mark.parametrize(
    "lines, colour, exponent",
    [
        ("Kd 0.5", (0.5,) * 3, 1.0),  # one number is a grey, linear as exporters write it
        ("Kd 0.2 0.4", DEFAULT_COLOUR, 1.0),  # two make no colour; the other material still loads
        ("Kd 1 0 0 1\nNs 40", (1.0, 0.0, 0.0), 40.0),
        ("Ns 1000", DEFAULT_COLOUR, 256.0),
        ("Ns nan", DEFAULT_COLOUR, 16.0),
        ("Kd red green blue", DEFAULT_COLOUR, 1.0),
        ("Kd 0.25 1.5 -0.5", (0.25, 1.0, 0.0), 1.0),  # kept within 0..1
        ("Kd nan 0.5 inf", (0.0, 0.5, 0.0), 1.0),  # numbers that are not finite count as 0
    ],
)
def test_library_colours_and_highlights(tmp_path, lines, colour, exponent):
    mtl = f"newmtl other\nKd 0 0 1\nnewmtl paint\n{lines}\n"
    path = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2), (0, 2, 3)], ["other", "paint"], mtl)
    by_name = {m.name: m for m in load_model(path).materials}
    assert by_name["other"].color == pytest.approx((0.0, 0.0, 1.0))
    assert by_name["paint"].color == pytest.approx(colour)
    assert by_name["paint"].exponent == exponent


RED_MTL = "newmtl paint\nKd 1 1 1\nmap_Kd {}\n"
QUAD = [(-1, 0, -1), (1, 0, -1), (1, 0, 1), (-1, 0, 1)]
QUAD_UV = [(0, 0), (1, 0), (1, 1), (0, 1)]


@pytest.mark.parametrize("reference", ["tex\\Sub\\RED.PNG", ".\\tex\\sub\\red.png", "-s 1 1 1 tex/sub/red.png"])
def test_texture_reference_as_windows_exporters_write_it_resolves(tmp_path, reference):
    (tmp_path / "tex" / "sub").mkdir(parents=True)
    Image.new("RGB", (4, 4), (200, 30, 20)).save(tmp_path / "tex" / "sub" / "red.png")
    path = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["paint"], RED_MTL.format(reference), QUAD_UV)
    model = load_model(path)
    assert lines(model.warnings) == []
    texture = model.materials[0].texture
    assert texture is not None and texture.shape == (4, 4, 3)
    assert np.allclose(texture[0, 0], srgb8_to_linear(np.array([200, 30, 20], np.uint8)))


def test_missing_texture_and_material_library_are_warned_about(tmp_path):
    path = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["paint"], RED_MTL.format("gone.png"), QUAD_UV)
    model = load_model(path)
    assert model.materials[0].texture is None
    assert (
        len(lines(model.warnings)) == 1
        and "gone.png" in lines(model.warnings)[0]
        and str(path) in lines(model.warnings)[0]
    )
    path.with_suffix(".mtl").unlink()
    assert any("m.mtl" in w for w in lines(load_model(path).warnings))


def lookup(texture, uv):
    """The texel the renderer reads at `uv` (nearest, wrapping), in its float32 arithmetic."""
    height, width = texture.shape[:2]
    f = np.asarray(uv, np.float32)
    f = f - np.floor(f)
    column = (np.float32(width) * f[..., 0]).astype(np.int64)
    row = (np.float32(height) * f[..., 1]).astype(np.int64)
    return texture[np.where(row < height, row, 0), np.where(column < width, column, 0)]


def barycentric_samples(n=12):
    """Points across a triangle as barycentric weights, out to its corners and edges."""
    a, b = np.meshgrid(np.arange(n), np.arange(n))
    keep = a + b < n
    return np.stack([n - 1 - a[keep] - b[keep], a[keep], b[keep]], axis=1) / (n - 1)


def read_back(model):
    """The colours the renderer reads at barycentric samples of each
    triangle (F, S, 3), and the samples' weights (S, 3)."""
    weights = barycentric_samples()
    uv = np.einsum("sc,fcd->fsd", weights, model.uvs[model.faces])
    return lookup(model.materials[0].texture, uv), weights


def painted_ply(path, vertices, faces, colours):
    return write_ply(path, vertices, faces, colours=np.asarray(colours))


def file_colours(model, vertices, colours):
    """The linear colours (F, 3, 3) the file gives the corners of each loaded triangle, found by position."""
    index = {tuple(np.round(p, 5)): k for k, p in enumerate(np.asarray(vertices, np.float32).astype(float))}
    corner = [[index[tuple(np.round(p, 5))] for p in tri] for tri in model.vertices[model.faces].astype(float)]
    return srgb8_to_linear(np.asarray(colours, np.uint8))[np.array(corner)]


def test_vertex_colours_become_one_textured_material_that_reads_back_smoothly(tmp_path):
    # Changed with the baked vertex colours: one material with a texture, no
    # longer one flat material per triangle colour.
    v, q = box((0, 0, 0), (1, 1, 1))
    colours = [(255, 0, 0)] * 4 + [(0, 0, 255)] * 4  # z0 red, z1 blue
    model = load_model(painted_ply(tmp_path / "c.ply", v, triangles(q), colours))
    assert [m.name for m in model.materials] == [VERTEX_COLOUR_MATERIAL]
    assert model.materials[0].texture is not None and len(model.faces) == 12
    read, weights = read_back(model)
    corners = model.vertices[model.faces].astype(float)  # (F, 3, 3)
    # The colour is linear in z: red at z = 0, blue at z = 1.
    z = np.einsum("sc,fc->fs", weights, corners[:, :, 2])
    expected = np.stack([1 - z, np.zeros_like(z), z], axis=-1)
    assert np.abs(read - expected).max() < 0.02
    # The end caps are one colour each, out to their edges.
    for z0, colour in ((0.0, (1, 0, 0)), (1.0, (0, 0, 1))):
        cap = np.all(corners[:, :, 2] == z0, axis=1)
        assert cap.sum() == 2 and np.allclose(read[cap], colour, atol=1e-5)


def test_baked_vertex_colours_are_read_only_from_their_own_triangle(tmp_path):
    # Random colours: a lookup that strays into a neighbour's texels reads a
    # colour far from its own triangle's.
    v, f = sphere(2)
    colours = np.random.default_rng(3).integers(0, 256, (len(v), 3))
    model = load_model(painted_ply(tmp_path / "s.ply", v, f, colours))
    read, weights = read_back(model)
    expected = np.einsum("sc,fcr->fsr", weights, file_colours(model, v, colours))
    assert np.abs(read - expected).max() < 0.06
    assert np.abs(read - expected).mean() < 0.01


@pytest.mark.parametrize("cap", [64, 24])
def test_baked_vertex_colours_stay_within_the_texel_budget(tmp_path, cap):
    v, f = sphere(2)  # 320 triangles
    colours = np.random.default_rng(5).integers(0, 256, (len(v), 3))
    path = painted_ply(tmp_path / "s.ply", v, f, colours)
    model = load_model(path, ReadLimits(cap))
    texture = model.materials[0].texture
    assert lines(model.warnings) == [] and texture is not None
    assert texture.shape[0] * texture.shape[1] <= cap * cap
    # However coarse, every lookup stays within its triangle's colours.
    read, _ = read_back(model)
    corners = file_colours(model, v, colours)
    lo, hi = corners.min(axis=1), corners.max(axis=1)
    assert np.all(read >= lo[:, None, :] - 1e-6) and np.all(read <= hi[:, None, :] + 1e-6)


def test_vertex_colours_beyond_the_texel_budget_are_flat_with_a_warning(tmp_path):
    v, f = sphere(2)  # 320 triangles, more than 16 x 16 texels
    colours = np.random.default_rng(5).integers(0, 256, (len(v), 3))
    path = painted_ply(tmp_path / "s.ply", v, f, colours)
    model = load_model(path, ReadLimits(16))
    assert lines(model.warnings) == [
        f"{path}: 320 triangles with vertex colours need more texels than the limit of "
        "16 x 16; each shows its mean colour"
    ]
    assert all(m.texture is None and m.name == VERTEX_COLOUR_MATERIAL for m in model.materials)
    assert len(model.materials) > 100


def test_vertex_colours_of_several_meshes_share_one_texture(tmp_path):
    red, blue = trimesh.creation.box(), trimesh.creation.box()
    blue.apply_translation([2.0, 0.0, 0.0])
    red.visual.vertex_colors = np.tile([255, 0, 0, 255], (8, 1))
    blue.visual.vertex_colors = np.tile([0, 0, 255, 255], (8, 1))
    trimesh.Scene([red, blue]).export(tmp_path / "two.glb")
    model = load_model(tmp_path / "two.glb")
    assert [m.name for m in model.materials] == [VERTEX_COLOUR_MATERIAL]
    read, _ = read_back(model)
    right = model.vertices[model.faces][:, :, 0].mean(axis=1) > 1.0
    assert len(np.unique(right)) == 2
    assert np.allclose(read[~right], (1, 0, 0), atol=1e-5) and np.allclose(read[right], (0, 0, 1), atol=1e-5)


def test_glb_keeps_material_names_and_normals(tmp_path):
    v, q = box((0, 0, 0), (1, 1, 1))
    mesh = trimesh.Trimesh(np.array(v, float), np.array(triangles(q)), process=False)
    mesh.visual = trimesh.visual.TextureVisuals(
        material=trimesh.visual.material.PBRMaterial(name="Roof", baseColorFactor=[255, 0, 0, 255])
    )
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
        ("points.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\n", "no faces"),
        ("junk.glb", b"this is not a binary glTF file at all", "GLB"),
        ("junk.stl", b"\x01\x02\x03", "STL|no faces"),
        ("model.blend", b"whatever", "not a model file"),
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


# Faces and coordinates a user can find in the file.

FOUR_VERTICES = "v 0 0 0\nv 1 0 0\nv 1 0 1\nv 0 0 1\n"


@pytest.mark.parametrize(
    "faces, message",
    [
        ("# a\n# b\nf 1 2 9\n", "line 7: face refers to vertex 9, but only 4 are defined"),  # a triangle
        ("# a\n# b\nf 1 2 3 9\n", "line 7: face refers to vertex 9, but only 4 are defined"),  # a polygon
        ("f 1 2 3\nf -1 -2 -9\n", "line 6: face refers to vertex -9, but only 4 are defined before it"),
        ("f -1 -2 -3 -6\n", "line 5: face refers to vertex -6, but only 4 are defined before it"),
        # The most negative 64-bit number, which has no positive twin.
        (
            "f -9223372036854775808 1 2\n",
            "line 5: face refers to vertex -9223372036854775808, but only 4 are defined before it",
        ),
        ("f 0 1 2 3\n", "line 5: face refers to vertex 0, but vertices are numbered from 1"),
        ("f 1 2 x 4\n", "line 5: face corner 'x' does not start with a vertex number"),
        # Continued lines count as the line they start on; the lines after keep their numbers.
        ("f 1 \\\n2 3 \\\n4\nf 1 2 3 7\n", "line 8: face refers to vertex 7, but only 4 are defined"),
    ],
)
def test_face_naming_a_missing_vertex_says_which_line_and_vertex(tmp_path, faces, message):
    path = tmp_path / "m.obj"
    path.write_text(FOUR_VERTICES + faces)
    with pytest.raises(InputError) as info:
        load_model(path)
    assert str(info.value) == f"{path}: {message}"


def test_polygon_may_name_a_vertex_defined_below_it(tmp_path):
    # The loader accepts this for triangles, so polygons do too.
    path = tmp_path / "m.obj"
    path.write_text("v 0 0 0\nv 1 0 0\nv 1 0 1\nf 1 2 3 4\nv 0 0 1\n")
    model = load_model(path)
    assert len(model.faces) == 2
    assert sorted(map(tuple, np.unique(model.vertices, axis=0).tolist())) == [
        (0, 0, 0),
        (0, 0, 1),
        (1, 0, 0),
        (1, 0, 1),
    ]


@pytest.mark.parametrize(
    "value, words",
    [("nan", "that is not a finite number"), ("-inf", "that is not a finite number"), ("1e39", "too large to use")],
)
def test_obj_vertex_that_is_not_a_usable_number_is_named_by_line(tmp_path, value, words):
    path = tmp_path / "m.obj"
    path.write_text(f"# top\nv 0 0 0\nv 1 0 0\nv 0 {value} 1\nv 0 0 1\nf 1 2 3 4\n")
    with pytest.raises(InputError) as info:
        load_model(path)
    assert str(info.value) == f"{path}: line 4: vertex 3 has a coordinate {words}"


@pytest.mark.parametrize("suffix", [".ply", ".stl", ".glb"])
def test_non_finite_vertex_in_other_formats_is_an_input_error(tmp_path, suffix):
    vertices = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, float("nan"), 1.0)]
    path = tmp_path / f"m{suffix}"
    if suffix == ".glb":
        write_gltf(path, *gltf_tree(vertices, [0, 1, 2]))
    else:
        export(path, vertices, [(0, 1, 2)])
    with pytest.raises(InputError) as info:
        load_model(path)
    assert str(info.value) == f"{path}: vertex 3 has a coordinate that is not a finite number"


def test_ascii_stl_solids_are_read_exactly(tmp_path):
    path = tmp_path / "m.stl"
    path.write_text(
        "SOLID one\n FACET NORMAL 0 1 0\n  OUTER LOOP\n   VERTEX 0.1 0 0\n   VERTEX 0 0 1E-1\n"
        "   VERTEX +2 0 0\n  ENDLOOP\n ENDFACET\nENDSOLID one\nsolid two\nfacet normal 0 1 0\nouter loop\n"
        "vertex 5 0 0\nvertex 5 0 1\nvertex 6 0 0\nendloop\nendfacet\nendsolid two\n"
    )
    model = load_model(path)
    corners = model.vertices[model.faces].reshape(-1, 3)
    assert (
        corners.tolist() == np.float32([[0.1, 0, 0], [0, 0, 0.1], [2, 0, 0], [5, 0, 0], [5, 0, 1], [6, 0, 0]]).tolist()
    )


@pytest.mark.parametrize(
    "body, message",
    [
        ("vertex 1 x 2\n", "line 3: vertex coordinates '1 x 2' are not numbers"),
        (
            "vertex 0 0 0\nvertex 1 0 0\nvertex 0 0 1\nvertex 1 1 1\n",
            "line 7: the solid's vertices do not make whole triangles",
        ),
    ],
)
def test_broken_ascii_stl_names_the_line(tmp_path, body, message):
    path = tmp_path / "m.stl"
    path.write_text(f"solid s\nfacet normal 0 1 0\n{body}endsolid s\n")
    with pytest.raises(InputError) as info:
        load_model(path)
    assert str(info.value) == f"{path}: cannot read STL data: {message}"


PENTAGON_PLY = (
    "ply\nformat {fmt} 1.0\nelement vertex 6\nproperty float x\nproperty float y\nproperty float z\n"
    "element face 2\nproperty list uchar int vertex_indices\nproperty uchar red\nproperty uchar green\n"
    "property uchar blue\nend_header\n"
)
PENTAGON_POINTS = [(0.0, 0.0, 0.0), (2.0, 0.0, 0.0), (2.0, 0.0, 2.0), (1.0, 0.0, 0.5), (0.0, 0.0, 2.0), (3.0, 0.0, 3.0)]


@pytest.mark.parametrize("fmt", ["ascii", "binary_little_endian", "binary_big_endian"])
def test_ply_faces_of_any_size_load_with_their_own_colours(tmp_path, fmt):
    # A concave pentagon (once dropped without a word) and a triangle; in
    # binary the two lists differ in length (once "unexpected length").
    faces = [([0, 1, 2, 3, 4], (200, 0, 0)), ([1, 5, 2], (0, 0, 200))]
    head = PENTAGON_PLY.format(fmt=fmt).encode()
    if fmt == "ascii":
        body = "".join(f"{x} {y} {z}\n" for x, y, z in PENTAGON_POINTS)
        body += "".join(f"{len(f)} {' '.join(map(str, f))} {' '.join(map(str, c))}\n" for f, c in faces)
        data = head + body.encode()
    else:
        e = ">" if "big" in fmt else "<"
        data = head + b"".join(struct.pack(f"{e}3f", *p) for p in PENTAGON_POINTS)
        data += b"".join(struct.pack(f"{e}B{len(f)}i3B", len(f), *f, *c) for f, c in faces)
    path = tmp_path / "m.ply"
    path.write_bytes(data)
    model = load_model(path)
    assert len(model.faces) == 3 + 1 and len(model.face_materials) == len(model.faces)
    # The pentagon keeps its notch: its triangles cover its area and no more.
    corners = model.vertices[model.faces].astype(np.float64)
    areas = np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1) / 2
    colours = [model.materials[k].color for k in model.face_materials]
    red = [a for a, c in zip(areas, colours) if c[0] > c[2]]
    assert len(red) == 3 and sum(red) == pytest.approx(4.0 - 1.5)


# Text in an 8-bit code page.


@pytest.mark.parametrize(
    "obj_encoding, mtl_encoding",
    [
        ("latin-1", "latin-1"),
        ("utf-8", "latin-1"),
        ("latin-1", "utf-8"),
        # Windows tools save "Unicode" text as UTF-16, with its byte-order mark.
        ("utf-16", "utf-16"),
        ("utf-16-be", "utf-8"),
    ],
)
def test_obj_and_mtl_text_in_any_common_encoding_is_read(tmp_path, obj_encoding, mtl_encoding):
    def encoded(text: str, encoding: str) -> bytes:
        return ("\ufeff" + text).encode(encoding) if encoding == "utf-16-be" else text.encode(encoding)

    (tmp_path / "m.mtl").write_bytes(encoded("# Æblegrød\nnewmtl Terraindæk\nKd 0 1 0\n", mtl_encoding))
    path = tmp_path / "m.obj"
    path.write_bytes(
        encoded("mtllib m.mtl\n# café\nv 0 0 0\nv 1 0 0\nv 0 0 1\nusemtl Terraindæk\nf 1 2 3\n", obj_encoding)
    )
    model = load_model(path)
    assert lines(model.warnings) == []
    assert [m.name for m in model.materials] == ["Terraindæk"]
    assert model.materials[0].color == pytest.approx((0.0, 1.0, 0.0))  # the library's colour reached it


ASCII_STL = (
    b"solid caf\xe9\nfacet normal 0 1 0\nouter loop\nvertex 0 0 0\nvertex 0 0 1\nvertex 1 0 0\n"
    b"endloop\nendfacet\nendsolid caf\xe9\n"
)
ASCII_PLY = (
    b"ply\nformat ascii 1.0\ncomment made by Hans J\xf8rgensen\nelement vertex 3\nproperty float x\n"
    b"property float y\nproperty float z\nelement face 1\nproperty list uchar int vertex_indices\n"
    b"end_header\n0 0 0\n0 0 1\n1 0 0\n3 0 1 2\n"
)


@pytest.mark.parametrize("name, content", [("m.stl", ASCII_STL), ("m.ply", ASCII_PLY)])
def test_latin1_text_in_stl_and_ply_is_read(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    model = load_model(path)
    assert len(model.faces) == 1
    assert sorted(map(tuple, model.vertices.tolist())) == [(0, 0, 0), (0, 0, 1), (1, 0, 0)]


@pytest.mark.parametrize("suffix", [".stl", ".ply"])
def test_binary_stl_and_ply_with_8_bit_header_text_keep_their_data(tmp_path, suffix):
    # Negative coordinates put bytes above 127 into the binary data, which
    # must reach the loader untouched.
    vertices = [(-1.5, -0.25, -3.0), (2.0, -1.0, 0.5), (-0.75, 4.0, -2.5)]
    path = export(tmp_path / f"m{suffix}", vertices, [(0, 1, 2)])
    data = path.read_bytes()
    if suffix == ".stl":
        data = b"solid caf\xe9 " + b"\xff" * 69 + data[80:]
    else:
        head, body = data.split(b"end_header\n", 1)
        assert b"binary" in head
        data = head.replace(b"\nelement", b"\ncomment caf\xe9\nelement", 1) + b"end_header\n" + body
    path.write_bytes(data)
    model = load_model(path)
    assert sorted(map(tuple, model.vertices.tolist())) == sorted(vertices)


# glTF files written by hand, broken in one place each.

TRIANGLE = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 0.0, 1.0)]


def test_gltf_with_a_buffer_file_loads(tmp_path):
    path = write_gltf(tmp_path / "m.gltf", *gltf_tree(TRIANGLE, [0, 1, 2], "tri.bin"))
    model = load_model(path)
    assert lines(model.warnings) == []
    assert sorted(map(tuple, model.vertices.tolist())) == sorted(TRIANGLE)


def test_gltf_whose_buffer_file_is_missing_names_the_buffer(tmp_path):
    tree, _ = gltf_tree(TRIANGLE, [0, 1, 2], "BoxTextured0.bin")
    path = write_gltf(tmp_path / "m.gltf", tree)
    with pytest.raises(InputError) as info:
        load_model(path)
    assert str(info.value) == f"{path}: cannot find buffer 'BoxTextured0.bin' (referenced by the model)"


def _short_buffer(tree):
    # The JSON says the buffer is larger than the file beside it is.
    tree["buffers"][0]["byteLength"] = 4000
    tree["bufferViews"][0]["byteLength"] = 3000
    tree["accessors"][0]["count"] = 250


@pytest.mark.parametrize(
    "spoil, indices, words",
    [
        (lambda t: t.update(meshes=["house"]), None, "meshes[0] is not an object"),
        (lambda t: t.update(asset="2.0"), None, "'asset' is not an object"),
        (lambda t: t["asset"].update(version="1.0"), None, "version 1.0; only glTF 2 is supported"),
        (
            lambda t: t["bufferViews"][0].update(byteLength=4000),
            None,
            "bufferViews[0] runs past the end of buffers[0] (bytes 0 to 4000 of 44)",
        ),
        (
            lambda t: t["accessors"][0].update(count=10**9),
            None,
            "accessors[0] needs 12000000000 bytes, but bufferViews[0] holds 36",
        ),
        (
            lambda t: (t["accessors"][0].pop("bufferView"), t["accessors"][0].update(count=10**9)),
            None,
            "accessors[0] holds no data but asks for 1000000000 elements",
        ),
        (
            lambda t: t["accessors"][0].update(type="VEC7"),
            None,
            "accessors[0].type is 'VEC7', not one of SCALAR, VEC2, VEC3, VEC4, MAT2, MAT3, MAT4",
        ),
        (
            lambda t: t["meshes"][0]["primitives"][0].update(attributes={}),
            None,
            "meshes[0].primitives[0] has no POSITION attribute",
        ),
        (
            lambda t: t["meshes"][0]["primitives"][0].update(indices=5),
            None,
            "meshes[0].primitives[0].indices refers to accessor 5, but there are only 2",
        ),
        (
            lambda t: t["accessors"][1].update(count=2),
            None,
            "meshes[0].primitives[0] has 2 corners, which is not a whole number of triangles",
        ),
        (lambda t: t["scenes"][0].update(nodes=[3]), None, "scenes[0].nodes[0] refers to node 3, but there is only 1"),
        (lambda t: t["nodes"][0].update(matrix=[1, 0, 0]), None, "nodes[0].matrix is not 16 numbers"),
        (lambda t: t["buffers"][0].pop("uri"), None, "buffers[0] has no 'uri'"),
        (_short_buffer, None, "buffers[0] ('tri.bin') holds 44 bytes, fewer than the 4000 it is said to hold"),
        (lambda t: None, [0, 1, 7], "a face refers to vertex index 7, but there are only 3 vertices"),
    ],
)
def test_malformed_gltf_says_what_is_wrong_in_words(tmp_path, spoil, indices, words):
    tree, blob = gltf_tree(TRIANGLE, indices or [0, 1, 2], "tri.bin")
    spoil(tree)
    path = tmp_path / "m.gltf"
    path.write_text(json.dumps(tree))
    (tmp_path / "tri.bin").write_bytes(blob)
    with pytest.raises(InputError) as info:
        load_model(path)
    assert str(info.value) == f"{path}: not a valid glTF file ({words})"


@pytest.mark.parametrize(
    "text, words",
    [
        ('{"asset": {"version": "2.0"}, "meshes": [', "broken JSON at line 1, column 42: Expecting value"),
        ("[" * 5000 + "]" * 5000, "its JSON is nested too deeply"),
        ("[1, 2]", "its JSON is not an object"),
    ],
)
def test_gltf_that_is_not_a_json_object_says_so(tmp_path, text, words):
    path = tmp_path / "m.gltf"
    path.write_text(text)
    with pytest.raises(InputError) as info:
        load_model(path)
    assert str(info.value) == f"{path}: not a valid glTF file ({words})"


def png_bytes(size=(16, 16), colour=None):
    if colour is None:
        pixels = np.random.default_rng(7).integers(0, 256, (size[1], size[0], 3), np.uint8)
        image = Image.fromarray(pixels)
    else:
        image = Image.new("RGB", size, colour)
    out = io.BytesIO()
    image.save(out, "PNG")
    return out.getvalue()


@pytest.mark.parametrize(
    "image, words",
    [
        (b"this is not a picture", "is not an image in a format we can read"),
        (png_bytes()[:200], "is damaged or cut short"),
    ],
)
def test_unusable_texture_inside_a_glb_is_a_warning_naming_the_material(tmp_path, image, words):
    path = write_gltf(tmp_path / "m.glb", *gltf_tree(TRIANGLE, [0, 1, 2], image=image, material="Roof"))
    model = load_model(path)
    assert model.materials[0].name == "Roof" and model.materials[0].texture is None
    assert len(lines(model.warnings)) == 1
    assert lines(model.warnings)[0].startswith(f"{path}: the texture of material 'Roof'")
    assert words in lines(model.warnings)[0] and lines(model.warnings)[0].endswith("; rendering without it")


def test_texture_inside_a_glb_is_used(tmp_path):
    path = write_gltf(tmp_path / "m.glb", *gltf_tree(TRIANGLE, [0, 1, 2], image=png_bytes((8, 4), (200, 30, 20))))
    model = load_model(path)
    assert lines(model.warnings) == []
    texture = model.materials[0].texture
    assert texture is not None and texture.shape == (4, 8, 3)
    assert np.allclose(texture, srgb8_to_linear(np.array([200, 30, 20], np.uint8)))


# Textures: a budget of texels, and damaged files.

SKIN_MTL = "newmtl paint\nKd 0.2 0.4 0.6\nmap_Kd {}\n"


def skinned_quad(tmp_path, texture="skin.png"):
    return write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["paint"], SKIN_MTL.format(texture), QUAD_UV)


@pytest.fixture(scope="module")
def huge_png(tmp_path_factory):
    # 9000 x 9000 of one colour: 250 kB on disk, 970 MB once decoded to floats.
    path = tmp_path_factory.mktemp("huge") / "huge.png"
    Image.new("RGB", (9000, 9000), (10, 200, 30)).save(path)
    return path.read_bytes()


@pytest.mark.parametrize(
    "content, words",
    [
        ("text", "is not an image in a format we can read"),
        ("truncated", "is damaged or cut short"),
        ("huge", "is 9000 x 9000 texels, far more than the limit of 4096 x 4096"),
    ],
)
def test_unusable_texture_is_a_warning_and_the_material_keeps_its_colour(tmp_path, huge_png, content, words):
    data = {"text": b"Skin texture goes here.\n", "truncated": png_bytes((64, 64))[:600], "huge": huge_png}[content]
    (tmp_path / "skin.png").write_bytes(data)
    path = skinned_quad(tmp_path)
    model = load_model(path)
    assert lines(model.warnings) == [f"{path}: texture 'skin.png' {words}; rendering without it"]
    assert model.materials[0].texture is None
    # The colour it falls back to is the library's own (linear, as Kd is).
    assert model.materials[0].color == pytest.approx((0.2, 0.4, 0.6))


@pytest.mark.parametrize(
    "name, size, cap, scaled",
    [
        ("skin.png", (100, 50), 40, (56, 28)),
        ("skin.png", (20, 300), 40, (10, 154)),
        ("skin.jpg", (120, 50), 40, (61, 25)),
        ("skin.png", (40, 40), 40, None),  # at the limit: kept as it is
    ],
)
def test_texture_over_the_texel_budget_is_scaled_down_keeping_its_shape(tmp_path, name, size, cap, scaled):
    Image.new("RGB", size, (200, 30, 20)).save(tmp_path / name)
    path = skinned_quad(tmp_path, name)
    model = load_model(path, ReadLimits(cap))
    texture = model.materials[0].texture
    width, height = scaled or size
    assert texture is not None and texture.shape == (height, width, 3)
    assert np.allclose(texture, srgb8_to_linear(np.array([200, 30, 20], np.uint8)), atol=0.02)
    if scaled is None:
        assert lines(model.warnings) == []
    else:
        assert lines(model.warnings) == [
            f"{path}: texture {name!r} is {size[0]} x {size[1]} texels, more than "
            f"{cap} x {cap}; scaled down to {width} x {height}"
        ]


# Normals and faces under a node's transform.


def _quaternion_matrix(x, y, z, w):
    return np.array(
        [
            [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
        ]
    )


@pytest.mark.parametrize(
    "node",
    [
        {"scale": [1.0, 0.3, 1.0]},
        {"scale": [-1.0, 0.5, 1.0]},  # mirrored
        {"rotation": [0.0, 0.3826834, 0.0, 0.9238795], "scale": [2.0, 0.5, 1.0], "translation": [3.0, 1.0, 0.0]},
    ],
)
@pytest.mark.parametrize("with_normals", [True, False])
def test_normals_under_a_node_transform_are_those_of_the_placed_surface(tmp_path, node, with_normals):
    # A unit sphere under the node is an ellipsoid with half-axes |scale|,
    # turned by the rotation: its normal at q is R (l / scale^2), l = R^T (q - t).
    v, f = sphere(3)
    path = write_gltf(tmp_path / "m.glb", *gltf_tree(v, f.reshape(-1), normals=v if with_normals else None, node=node))
    model = load_model(path)
    rotation = _quaternion_matrix(*node.get("rotation", [0.0, 0.0, 0.0, 1.0]))
    centre = np.array(node.get("translation", [0.0, 0.0, 0.0]))
    q = model.vertices.astype(float) - centre
    analytic = ((q @ rotation) / np.square(node["scale"])) @ rotation.T
    analytic /= np.linalg.norm(analytic, axis=1, keepdims=True)
    degrees = np.degrees(np.arccos(np.clip(np.sum(analytic * model.normals, axis=1), -1.0, 1.0)))
    # The file's normals exactly; computed ones as well as the facets allow.
    assert degrees.max() < (0.1 if with_normals else 3.0)
    # Every face still faces out, also where the node mirrors.
    tri = q[model.faces]
    facing = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    assert np.all(np.sum(facing * tri.mean(axis=1), axis=1) > 0)


def test_gltf_nodes_place_vertices_in_double_precision(tmp_path):
    # A rotation written with seven digits and a translation that no float
    # holds: worked in double precision and rounded once, as stills always
    # were, not through the single-precision matrices the importer keeps.
    node = {"rotation": [0.0, 0.3826834, 0.0, 0.9238795], "translation": [0.45, 0.1, -0.3]}
    v, f = sphere(3)
    path = write_gltf(tmp_path / "m.glb", *gltf_tree(v, f.reshape(-1), node=node))
    model = load_model(path)
    rotation = _quaternion_matrix(*np.array(node["rotation"]) / np.linalg.norm(node["rotation"]))
    corners = np.asarray(v, np.float32).astype(np.float64)[f.reshape(-1, 3)]
    expected = (corners @ rotation.T + node["translation"]).astype(np.float32)
    assert np.array_equal(model.vertices[model.faces], expected)


# Materials that the file does not give.


@pytest.mark.parametrize("kind", ["obj", "ply"])
def test_texture_coordinates_without_a_material_take_the_default_colour(tmp_path, kind):
    # The mesh loader makes up a dark grey texture for these; it is not the file's.
    faces = [(0, 2, 1), (0, 3, 2)]
    if kind == "obj":
        path = write_obj(tmp_path / "m.obj", QUAD, faces, uvs=QUAD_UV)
    else:
        path = write_ply(tmp_path / "m.ply", QUAD, faces, uvs=QUAD_UV)
    model = load_model(path)
    assert lines(model.warnings) == []
    assert len(model.materials) == 1 and model.materials[0].texture is None
    assert model.materials[0].color == DEFAULT_COLOUR


def test_texture_a_ply_names_is_kept(tmp_path):
    Image.new("RGB", (4, 2), (200, 30, 20)).save(tmp_path / "skin.png")
    path = write_ply(tmp_path / "m.ply", QUAD, [(0, 2, 1), (0, 3, 2)], uvs=QUAD_UV, texture="skin.png")
    model = load_model(path)
    texture = model.materials[0].texture
    assert texture is not None and texture.shape == (2, 4, 3)
    assert np.allclose(texture, srgb8_to_linear(np.array([200, 30, 20], np.uint8)))


def test_material_without_a_colour_takes_the_default_colour(tmp_path):
    obj = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["bare"], "newmtl bare\nNs 10\n")
    tree, blob = gltf_tree(TRIANGLE, [0, 1, 2])
    tree["materials"] = [{"name": "Bare", "pbrMetallicRoughness": {"metallicFactor": 0.0}}]
    tree["meshes"][0]["primitives"][0]["material"] = 0
    glb = write_gltf(tmp_path / "m.glb", tree, blob)
    for path, name in ((obj, "bare"), (glb, "Bare")):
        model = load_model(path)
        assert [(m.name, m.color) for m in model.materials] == [(name, DEFAULT_COLOUR)]
    # The frames of an animated model come from the importer: the same colour.
    frames = ImportedModel(glb, ReadLimits()).pose()
    assert [(m.name, m.color) for m in frames.materials] == [("Bare", DEFAULT_COLOUR)]


@pytest.mark.parametrize("textured", [False, True])
def test_gltf_base_colour_factor_is_linear_and_the_same_in_stills_and_frames(tmp_path, textured):
    image = png_bytes((4, 4), (200, 30, 20)) if textured else None
    tree, blob = gltf_tree(TRIANGLE, [0, 1, 2], image=image, material="Paint")
    if not textured:
        tree["materials"] = [{"name": "Paint"}]
        tree["meshes"][0]["primitives"][0]["material"] = 0
    tree["materials"][0].setdefault("pbrMetallicRoughness", {})["baseColorFactor"] = [0.35, 0.5, 0.2, 1.0]
    glb = write_gltf(tmp_path / "m.glb", tree, blob)
    (still,) = load_model(glb).materials
    (frame,) = ImportedModel(glb, ReadLimits()).pose().materials
    assert still.color == pytest.approx((0.35, 0.5, 0.2))  # not darkened as if it were sRGB
    assert np.array_equal(np.float32(still.color), np.float32(frame.color))
    if textured:
        assert np.array_equal(still.texture, frame.texture)
        assert np.allclose(still.texture[0, 0], srgb8_to_linear(np.array([200, 30, 20], np.uint8)) * [0.35, 0.5, 0.2])


# What the renderer cannot show is said once per model.


def _gltf_material(tmp_path, material=None, texture_extensions=None, animations=None):
    tree, blob = gltf_tree(TRIANGLE, [0, 1, 2], image=png_bytes((4, 4), (200, 30, 20)), material="Lamp")
    tree["materials"][0].update(material or {})
    if texture_extensions is not None:
        tree["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"]["extensions"] = texture_extensions
    if animations is not None:
        tree["animations"] = animations
    return write_gltf(tmp_path / "m.glb", tree, blob)


@pytest.mark.parametrize(
    "kwargs, line",
    [
        pytest.param(
            {"material": {"emissiveFactor": [1.0, 0.6, 0.0]}},
            "emissive colours are not rendered yet (material 'Lamp'); rendering the base colour",
            id="emissive",
        ),
        pytest.param(
            {"material": {"emissiveTexture": {"index": 0}}},
            "emissive colours are not rendered yet (material 'Lamp'); rendering the base colour",
            id="emissive-texture",
        ),
        pytest.param({"material": {"emissiveFactor": [0.0, 0.0, 0.0]}}, None, id="black-emission"),
        pytest.param(
            {"texture_extensions": {"KHR_texture_transform": {"offset": [0.5, 0.0], "scale": [2.0, 2.0]}}},
            "texture transforms (KHR_texture_transform) are not applied yet (material 'Lamp'); rendering the "
            "textures untransformed",
            id="texture-transform",
        ),
        pytest.param(
            {"texture_extensions": {"KHR_texture_transform": {"offset": [0, 0], "scale": [1, 1]}}},
            None,
            id="identity-transform",
        ),
        pytest.param(
            {"material": {"extensions": {"KHR_materials_pbrSpecularGlossiness": {"diffuseFactor": [1, 0, 0, 1]}}}},
            "specular-glossiness materials (KHR_materials_pbrSpecularGlossiness) are not rendered yet (material "
            "'Lamp'); rendering an approximation of the diffuse colour",
            id="specular-glossiness",
        ),
    ],
)
def test_gltf_material_the_renderer_cannot_show_is_a_warning(tmp_path, kwargs, line):
    path = _gltf_material(tmp_path, **kwargs)
    model = load_model(path)
    assert lines(model.warnings) == ([] if line is None else [f"{path}: {line}"])


def test_glowing_obj_materials_are_one_warning_for_the_model(tmp_path):
    mtl = "".join(
        f"newmtl {name}\nKd 1 1 1\nKe {ke}\n"
        for name, ke in [("a", "1 0.5 0"), ("b", "0 0 0"), ("c", "0 0 2"), ("d", "1 1 1"), ("e", "0.1 0 0")]
    )
    vertices, faces = boxes(*[((k, 0, 0), (k + 0.5, 0.5, 0.5)) for k in range(5)])
    path = write_obj(tmp_path / "m.obj", vertices, faces, [m for m in "abcde" for _ in range(6)], mtl)
    model = load_model(path)
    assert lines(model.warnings) == [
        f"{path}: emissive colours are not rendered yet (materials 'a', 'c', 'd' and 1 more); rendering the base colour"
    ]


# References in warnings as the file writes them.


@pytest.mark.parametrize(
    "reference, content, words",
    [
        (".\\x.jpg", None, "cannot find '.\\x.jpg'; rendering without it"),
        (
            "tex\\skin.png",
            b"not a picture",
            "texture 'tex\\skin.png' is not an image in a format we can read; rendering without it",
        ),
        ("tex\\skin.png", "truncated", "texture 'tex\\skin.png' is damaged or cut short; rendering without it"),
    ],
)
def test_reference_in_a_warning_is_quoted_as_the_file_writes_it(tmp_path, reference, content, words):
    if content is not None:
        (tmp_path / "tex").mkdir()
        data = png_bytes((64, 64))[:600] if content == "truncated" else content
        (tmp_path / "tex" / "skin.png").write_bytes(data)
    path = write_obj(tmp_path / "m.obj", QUAD, [(0, 1, 2, 3)], ["paint"], RED_MTL.format(reference), QUAD_UV)
    assert lines(load_model(path).warnings) == [f"{path}: {words}"]


def reference_corner_normals(vertices, faces):
    """The corner normals written out in numpy: unique rows for the
    positions, numpy's arc cosine; within rounding of the native ones."""
    corners = vertices[faces].astype(np.float64)

    def unit(v):
        length = np.linalg.norm(v, axis=-1, keepdims=True)
        return np.divide(v, length, out=np.zeros_like(v), where=length > 0)

    face_n = unit(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]))
    edges = [unit(corners[:, (k + 1) % 3] - corners[:, k]) for k in range(3)]
    angles = np.stack([np.arccos(np.clip(-np.sum(edges[k - 1] * edges[k], axis=1), -1, 1)) for k in range(3)], 1)
    _, key = np.unique(vertices + np.float32(0.0), axis=0, return_inverse=True)
    corner_key = key.reshape(-1)[faces].reshape(-1)
    weights = (face_n[:, None, :] * angles[:, :, None]).reshape(-1, 3)
    summed = np.zeros((int(key.max()) + 1, 3))
    np.add.at(summed, corner_key, weights)
    smooth = unit(summed)[corner_key]
    flat = np.repeat(face_n, 3, axis=0)
    dot = np.sum(smooth * flat, axis=1)
    return np.where((dot >= np.cos(np.radians(45.0)))[:, None], smooth, flat), np.abs(dot - np.cos(np.radians(45.0)))


@settings(max_examples=60, deadline=None)
@given(
    st.lists(st.tuples(*[st.sampled_from([0.0, -0.0, 1.0, -1.5, 0.1, 2.0, 1e-3])] * 3), min_size=3, max_size=12),
    st.lists(st.tuples(*[st.integers(0, 11)] * 3), min_size=1, max_size=20),
)
def test_corner_normals_group_positions_and_weigh_angles_like_the_written_out_rule(points, triangles):
    vertices = np.asarray(points, np.float32)
    faces = np.asarray(triangles, np.uint32) % len(points)
    split_v, normals, split_f = corner_normals(vertices, faces)
    assert np.array_equal(split_v, vertices[faces].reshape(-1, 3))
    assert np.array_equal(split_f.reshape(-1), np.arange(3 * len(faces)))
    expected, margin = reference_corner_normals(vertices, faces)
    # Corners on the crease itself may fall either way with the last bit of an angle.
    clear = margin > 1e-9
    assert np.allclose(normals[clear], expected[clear], atol=1e-6)
