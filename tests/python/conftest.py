import types

import numpy as np
import pytest

import _k4_renderer as k4


def light(type=k4.LIGHT_HEMI, shadow=False, intensity=1.0, direction=(0.0, 1.0, 0.0)):
    return types.SimpleNamespace(type=type, shadow=shadow, intensity=intensity, direction=direction)


def material(**overrides):
    m = {
        "flags": k4.MATERIAL_NO_AO,
        "region": 0,
        "specular_exponent": 1.0,
        "specular_color": [0.0, 0.0, 0.0],
        "ambient_color": [0.2, 0.2, 0.2],
        "color": [0.5, 0.5, 0.5],
    }
    m.update(overrides)
    return m


def triangle_mesh(materials=None, **overrides):
    """Arguments of add_mesh for one up-facing triangle."""
    args = {
        "vertices": np.array([[0, 0, 0], [0, 0, 1], [1, 0, 0]], dtype=np.float32),
        "normals": np.array([[0, 1, 0]] * 3, dtype=np.float32),
        "uvs": np.zeros((3, 2), dtype=np.float32),
        "faces": np.array([[0, 1, 2]], dtype=np.uint32),
        "face_materials": np.array([0], dtype=np.uint32),
        "materials": materials if materials is not None else [material()],
        "matrix": np.eye(3, dtype=np.float32),
        "translation": np.zeros(3, dtype=np.float32),
    }
    args.update(overrides)
    return args


def quad_mesh(size=1.0, height=0.0, **material_overrides):
    """A square floor of side 2 * size centred on the origin, facing up."""
    s = size
    return triangle_mesh(
        vertices=np.array([[-s, height, -s], [s, height, -s], [s, height, s], [-s, height, s]], dtype=np.float32),
        normals=np.array([[0, 1, 0]] * 4, dtype=np.float32),
        uvs=np.zeros((4, 2), dtype=np.float32),
        faces=np.array([[0, 2, 1], [0, 3, 2]], dtype=np.uint32),
        face_materials=np.array([0, 0], dtype=np.uint32),
        materials=[material(**material_overrides)],
    )


IDENTITY = np.eye(3, dtype=np.float32)

# Tests that drive an outside program or a build are the full tier's, whatever else they are.
SLOW_MARKERS = {"packaging", "browser", "engine"}


def pytest_collection_modifyitems(items):
    for item in items:
        if SLOW_MARKERS & {m.name for m in item.iter_markers()}:
            item.add_marker(pytest.mark.slow)


@pytest.fixture
def ctx():
    return k4.Context([light()], k4.DITHER_NONE, 1.0, 1.0)


@pytest.fixture
def building(ctx):
    ctx.begin_render()
    return ctx
