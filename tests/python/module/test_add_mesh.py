import collections

import numpy as np
import pytest

import _k4_renderer as k4
from conftest import IDENTITY, light, material, quad_mesh, triangle_mesh


def vmsg(text):
    return "^" + text.replace("(", r"\(").replace(")", r"\)").replace("[", r"\[").replace("]", r"\]") + "$"


SHAPE_ERRORS = [
    ({"vertices": np.zeros((3, 2))}, "vertices must be (N, 3)"),
    ({"vertices": np.zeros(9)}, "vertices must be (N, 3)"),
    ({"normals": np.zeros((4, 3))}, "normals must be (N, 3) matching vertices"),
    ({"normals": np.zeros((3, 2))}, "normals must be (N, 3) matching vertices"),
    ({"uvs": np.zeros((3, 3))}, "uvs must be (N, 2) matching vertices"),
    ({"uvs": np.zeros((2, 2))}, "uvs must be (N, 2) matching vertices"),
    ({"faces": np.zeros((1, 4))}, "faces must be (F, 3)"),
    ({"faces": np.zeros(3)}, "faces must be (F, 3)"),
    ({"face_materials": np.zeros(2)}, "face_materials must be (F,) matching faces"),
    ({"face_materials": np.zeros((1, 1))}, "face_materials must be (F,) matching faces"),
    (
        {"face_materials": [5], "materials": [material(), material()]},
        "face_materials[0] = 5 is out of range (num materials = 2)",
    ),
    (
        {"faces": [[0, 1, 2], [0, 1, 7]], "face_materials": [0, 0]},
        "face[1] has a vertex index out of range (num vertices = 3)",
    ),
    ({"faces": [[0, 1, 9]], "face_materials": [3]}, "face_materials[0] = 3 is out of range (num materials = 1)"),
    (
        {"face_materials": np.array([-1], dtype=np.int64)},
        "face_materials[0] = 4294967295 is out of range (num materials = 1)",
    ),
    (
        {"vertices": np.zeros((0, 3)), "normals": np.zeros((0, 3)), "uvs": np.zeros((0, 2))},
        "face[0] has a vertex index out of range (num vertices = 0)",
    ),
    ({"translation": [0, 0]}, "vector must be a (3,) float array"),
    ({"translation": [0, 0], "matrix": np.eye(2)}, "vector must be a (3,) float array"),
    ({"matrix": np.eye(2)}, "matrix must be a (3, 3) float array"),
    ({"matrix": np.zeros(9)}, "matrix must be a (3, 3) float array"),
]


@pytest.mark.parametrize("overrides,message", SHAPE_ERRORS)
def test_checks_in_order(building, overrides, message):
    with pytest.raises(ValueError, match=vmsg(message)):
        building.add_mesh(**triangle_mesh(**overrides))


MATERIAL_ERRORS = [
    ({"specular_color": {"a": 1}}, TypeError, "Object of type 'dict' is not an instance of 'sequence'"),
    ({"ambient_color": 3.0}, TypeError, "Object of type 'float' is not an instance of 'sequence'"),
    ({"specular_color": [1, 1]}, ValueError, "vector must have 3 components"),
    ({"color": [1, 1, 1, 1]}, ValueError, "vector must have 3 components"),
    ({"region": 256}, RuntimeError, None),
    ({"flags": -1}, RuntimeError, None),
    ({"flags": 1.0}, RuntimeError, None),
    ({"specular_exponent": "x"}, RuntimeError, None),
    ({"color": [1, "x", 1]}, RuntimeError, None),
    (
        {"flags": k4.MATERIAL_HAS_TEXTURE, "texture": np.zeros((2, 2, 4))},
        ValueError,
        "texture must be (H, W, 3) float32 linear RGB",
    ),
    (
        {"flags": k4.MATERIAL_HAS_TEXTURE, "texture": np.zeros((2, 2))},
        ValueError,
        "texture must be (H, W, 3) float32 linear RGB",
    ),
]


@pytest.mark.parametrize("overrides,exc,message", MATERIAL_ERRORS)
def test_material_errors(building, overrides, exc, message):
    with pytest.raises(exc) as info:
        building.add_mesh(**triangle_mesh(materials=[material(**overrides)]))
    if message is not None:
        assert str(info.value) == message
    else:
        assert str(info.value).startswith("Unable to cast Python instance of type ")


def test_missing_keys_raise_key_error(building):
    no_color = material()
    del no_color["color"]
    with pytest.raises(KeyError, match="color"):
        building.add_mesh(**triangle_mesh(materials=[no_color]))
    with pytest.raises(KeyError, match="texture"):
        building.add_mesh(**triangle_mesh(materials=[material(flags=k4.MATERIAL_HAS_TEXTURE)]))
    # A textured material needs no colour.
    textured = material(flags=k4.MATERIAL_HAS_TEXTURE, texture=np.ones((2, 3, 3), dtype=np.int32))
    del textured["color"]
    building.add_mesh(**triangle_mesh(materials=[textured]))


def test_material_description_forms(building):
    pairs = list(material().items())
    mapping = collections.OrderedDict(pairs)
    building.add_mesh(**triangle_mesh(materials=[pairs]))
    building.add_mesh(**triangle_mesh(materials=[mapping]))
    colour_forms = material(color=(0.1, 0.2, 0.3), specular_color=np.array([1, 2, 3]), ambient_color=[0, 0, 0.5])
    building.add_mesh(**triangle_mesh(materials=[colour_forms, material(region=255)]))
    with pytest.raises(TypeError):
        building.add_mesh(**triangle_mesh(materials=[5]))


def test_huge_texture_is_refused(building):
    big = np.zeros((1, 65536, 3), dtype=np.float32)
    with pytest.raises(ValueError, match="65535"):
        building.add_mesh(**triangle_mesh(materials=[material(flags=k4.MATERIAL_HAS_TEXTURE, texture=big)]))


def test_array_conversions_accepted(building):
    m = triangle_mesh()
    building.add_mesh(
        vertices=m["vertices"].astype(np.float64).tolist(),
        normals=m["normals"].astype(np.int64),
        uvs=m["uvs"],
        faces=np.asfortranarray(m["faces"].astype(np.int64)),
        face_materials=[0.0],
        materials=m["materials"],
        matrix=np.eye(3, dtype=np.float64),
        translation=(0, 0, 0),
        mask=k4.MESH_GHOST | k4.MESH_MASK,
    )


def test_argument_conversion_precedes_state_checks(ctx):
    with pytest.raises(TypeError):
        ctx.add_mesh(**triangle_mesh(materials=(material(),)))
    with pytest.raises(TypeError):
        ctx.add_mesh(**triangle_mesh(vertices={"a": 1}))
    with pytest.raises(TypeError):
        ctx.add_mesh(**triangle_mesh(), mask=2**31)


def test_empty_mesh_is_accepted_and_renders_nothing(building):
    building.add_mesh(
        np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 2)), np.zeros((0, 3)), np.zeros(0), [], np.eye(3), np.zeros(3)
    )
    building.finalize_render()
    r = building.render_view(IDENTITY)
    assert (r["width"], r["height"], r["x_offset"], r["y_offset"]) == (1, 1, -2, -2)


def render(ctx, view=IDENTITY):
    ctx.finalize_render()
    return ctx.render_view(view)


def test_failed_add_mesh_leaves_the_cycle_usable(ctx):
    ctx.begin_render()
    ctx.add_mesh(**quad_mesh())
    good = render(ctx)
    ctx.end_render()

    ctx.begin_render()
    with pytest.raises(ValueError):
        ctx.add_mesh(**triangle_mesh(matrix=np.eye(2)))
    with pytest.raises(KeyError):
        ctx.add_mesh(**triangle_mesh(materials=[{"flags": 0}]))
    ctx.add_mesh(**quad_mesh())
    after_failures = render(ctx)
    assert after_failures.keys() == good.keys()
    for key in ("width", "height", "x_offset", "y_offset"):
        assert after_failures[key] == good[key]
    assert np.array_equal(after_failures["pixels"], good["pixels"])


def test_mask_and_ghost_flags_take_effect(ctx):
    def image(mask):
        ctx.begin_render()
        ctx.add_mesh(**quad_mesh(size=1.0, color=[0.8, 0.1, 0.1]))
        ctx.add_mesh(**quad_mesh(size=0.5, height=0.5, color=[0.1, 0.8, 0.1]), mask=mask)
        r = render(ctx)
        ctx.end_render()
        return r["pixels"]

    plain, masked, ghost, other_bits = image(0), image(k4.MESH_MASK), image(k4.MESH_GHOST), image(4)
    assert np.array_equal(plain, other_bits)
    assert np.count_nonzero(masked) < np.count_nonzero(plain)  # the mask cuts a hole
    assert not np.array_equal(ghost, plain)
    ctx.begin_render()
    ctx.add_mesh(**quad_mesh(size=1.0, color=[0.8, 0.1, 0.1]))
    ctx.add_mesh(**quad_mesh(size=0.5, height=0.5, color=[0.1, 0.8, 0.1]))  # mask left out
    assert np.array_equal(render(ctx)["pixels"], plain)
    ctx.end_render()


def test_inputs_are_copied(ctx):
    ctx.begin_render()
    args = quad_mesh(color=[0.6, 0.3, 0.1])
    ctx.add_mesh(**args)
    before = render(ctx)["pixels"].copy()
    args["vertices"] *= 3
    args["materials"][0]["color"][0] = 0.0
    args["faces"][:] = 0
    assert np.array_equal(ctx.render_view(IDENTITY)["pixels"], before)


def test_mesh_limit(ctx):
    ctx.begin_render()
    for _ in range(128):
        ctx.add_mesh(**triangle_mesh())
    with pytest.raises(RuntimeError, match=vmsg("scene mesh limit exceeded (max 128)")):
        ctx.add_mesh(**triangle_mesh())
    assert render(ctx)["width"] > 1


def test_callbacks_into_the_same_context_during_add_mesh_are_refused(building):
    class Exponent:
        """A number whose conversion tries to end or commit the cycle."""

        def __init__(self, call):
            self.call = call
            self.error = None

        def __float__(self):
            try:
                self.call()
            except RuntimeError as e:
                self.error = str(e)
            return 2.0

    for call in (building.end_render, building.finalize_render):
        exponent = Exponent(call)
        building.add_mesh(**triangle_mesh(materials=[material(specular_exponent=exponent)]))
        assert exponent.error is not None and "busy" in exponent.error
    # Both meshes went into the still-open cycle.
    building.finalize_render()
    with_callbacks = building.render_view(IDENTITY)["pixels"]
    building.end_render()
    building.begin_render()
    building.add_mesh(**triangle_mesh())
    building.add_mesh(**triangle_mesh())
    building.finalize_render()
    assert np.array_equal(building.render_view(IDENTITY)["pixels"], with_callbacks)


def _misaligned(array):
    """The same values in storage that is not aligned for their type."""
    array = np.ascontiguousarray(array)
    raw = bytearray(array.nbytes + 1)
    out = np.frombuffer(raw, dtype=array.dtype, count=array.size, offset=1).reshape(array.shape)
    out[...] = array
    assert not out.flags.aligned
    return out


def test_misaligned_arrays_give_the_same_image():
    def render(prepare):
        ctx = k4.Context(
            [light(k4.LIGHT_DIFFUSE, True, 0.8, prepare(np.array([0.3, 0.9, 0.2], np.float32)))],
            k4.DITHER_NONE,
            1.0,
            1.0,
        )
        ctx.begin_render()
        mesh = quad_mesh(
            size=1.5,
            flags=k4.MATERIAL_HAS_TEXTURE,
            texture=prepare(np.linspace(0, 1, 2 * 3 * 3, dtype=np.float32).reshape(2, 3, 3)),
        )
        mesh["uvs"] = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.float32)
        for key in ("vertices", "normals", "uvs", "faces", "face_materials", "matrix", "translation"):
            mesh[key] = prepare(np.asarray(mesh[key]))
        ctx.add_mesh(**mesh)
        ctx.finalize_render()
        r = ctx.render_view(prepare(np.eye(3, dtype=np.float32)))
        return r["width"], r["height"], r["x_offset"], r["y_offset"], r["pixels"].tobytes()

    assert render(_misaligned) == render(lambda a: a)
