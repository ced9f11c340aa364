"""Small scenes shared by the tests that run renders in other processes."""

import types

import numpy as np

import _k4_renderer as k4

IDENTITY = np.eye(3, dtype=np.float32)


def lit_context(upt=1.0, dither=k4.DITHER_FLOYD_STEINBERG, threads=None):
    sun = types.SimpleNamespace(type=k4.LIGHT_DIFFUSE, shadow=True, intensity=0.9, direction=(-1.0, 1.6, 0.35))
    sky = types.SimpleNamespace(type=k4.LIGHT_HEMI, shadow=False, intensity=0.4, direction=(0.0, 1.0, 0.0))
    return k4.Context([sun, sky], dither, 1.0, upt, threads=threads)


def add_pyramid_on_slab(ctx):
    """A slab with a pyramid on it: shadows, ambient occlusion and edges."""
    slab_v = np.array([[-1, 0, -1], [1, 0, -1], [1, 0, 1], [-1, 0, 1]], np.float32)
    pyr_v = np.array([[-0.5, 0, -0.5], [0.5, 0, -0.5], [0.5, 0, 0.5], [-0.5, 0, 0.5], [0, 0.8, 0]], np.float32)
    materials = [
        {
            "flags": 0,
            "region": 0,
            "specular_exponent": 8.0,
            "specular_color": [0.1, 0.1, 0.1],
            "ambient_color": [0.02, 0.02, 0.02],
            "color": [0.3, 0.6, 0.2],
        },
    ]
    ctx.add_mesh(
        slab_v,
        np.tile([0, 1, 0], (4, 1)).astype(np.float32),
        np.zeros((4, 2), np.float32),
        np.array([[0, 2, 1], [0, 3, 2]], np.uint32),
        np.zeros(2, np.uint32),
        materials,
        IDENTITY,
        np.zeros(3, np.float32),
    )
    normals = pyr_v - np.array([0, -0.3, 0], np.float32)
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    ctx.add_mesh(
        pyr_v,
        normals,
        np.zeros((5, 2), np.float32),
        np.array([[0, 1, 4], [1, 2, 4], [2, 3, 4], [3, 0, 4]], np.uint32),
        np.zeros(4, np.uint32),
        materials,
        IDENTITY,
        np.zeros(3, np.float32),
    )


def built(ctx):
    ctx.begin_render()
    add_pyramid_on_slab(ctx)
    ctx.finalize_render()
    return ctx


def image_bytes(result):
    return (result["width"], result["height"], result["x_offset"], result["y_offset"], result["pixels"].tobytes())
