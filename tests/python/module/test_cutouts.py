"""Cut-out materials: texels whose alpha is below the cut-off let every ray
through (primary, shadow and ambient occlusion), and nothing else changes."""

from __future__ import annotations

import types

import numpy as np
import pytest

import _k4_renderer as k4
from conftest import IDENTITY, material, quad_mesh

SUN = types.SimpleNamespace(type=k4.LIGHT_DIFFUSE, shadow=True, intensity=0.9, direction=(0.0, 1.0, 0.0))
SKY = types.SimpleNamespace(type=k4.LIGHT_HEMI, shadow=False, intensity=0.3, direction=(0.0, 1.0, 0.0))


def _cut_card(size: float, height: float, cutoff: float | None, alpha: np.ndarray | None = None):
    """A floor-like quad whose texture's alpha is 0 on one half (u < 0.5) and 1 on the other."""
    args = quad_mesh(size=size, height=height)
    args["uvs"] = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.float32)
    m = material(flags=k4.MATERIAL_HAS_TEXTURE, texture=np.full((4, 4, 3), 0.6, np.float32))
    del m["color"]
    if alpha is None:
        alpha = np.ones((4, 4), np.float32)
        alpha[:, :2] = 0.0
    if cutoff is not None:
        m["alpha"] = alpha
        m["alpha_cutoff"] = cutoff
    args["materials"] = [m]
    return args


def _render(ctx, *meshes, view=IDENTITY):
    ctx.begin_render()
    for mesh in meshes:
        ctx.add_mesh(**mesh)
    ctx.finalize_render()
    result = ctx.render_view(view)
    ctx.end_render()
    return result


def _view(degrees: float) -> np.ndarray:
    t = np.radians(degrees)
    return np.array([[np.cos(t), 0, np.sin(t)], [0, 1, 0], [-np.sin(t), 0, np.cos(t)]], np.float32)


def test_primary_rays_pass_through_cut_out_texels():
    ctx = k4.Context([SKY], k4.DITHER_NONE, 1.0, 1.0, threads=1)
    whole = _render(ctx, _cut_card(1.0, 0.0, None))
    cut = _render(ctx, _cut_card(1.0, 0.0, 0.5))
    covered_whole, covered_cut = np.count_nonzero(whole["pixels"]), np.count_nonzero(cut["pixels"])
    assert 0.4 < covered_cut / covered_whole < 0.6  # half the card is gone
    # A cut-off at or below every texel's alpha cuts nothing.
    assert np.array_equal(_render(ctx, _cut_card(1.0, 0.0, 0.0))["pixels"], whole["pixels"])


def test_shadows_and_occlusion_pass_through_cut_out_texels():
    ctx = k4.Context([SUN, SKY], k4.DITHER_NONE, 1.0, 1.0, threads=1)
    floor = quad_mesh(size=2.0, color=[0.5, 0.5, 0.5])
    # A ghost card above the floor (never drawn), facing down at it, casts the
    # floor's only shadow: faces met from behind let rays through anyway.
    ghost, cut_ghost = _cut_card(1.0, 0.5, None), _cut_card(1.0, 0.5, 0.5)
    for card in (ghost, cut_ghost):
        card["faces"] = np.ascontiguousarray(card["faces"][:, ::-1])
        card["normals"] = -card["normals"]
        card["mask"] = k4.MESH_GHOST
    bare = _render(ctx, floor)["pixels"]
    shadowed = _render(ctx, floor, ghost)["pixels"]
    half = _render(ctx, floor, cut_ghost)["pixels"]
    assert bare.shape == shadowed.shape == half.shape
    darker = np.count_nonzero(shadowed != bare)
    lit_again = np.count_nonzero(half != bare)
    assert darker > 100 and 0.3 * darker < lit_again < 0.7 * darker


@pytest.mark.parametrize(
    "alpha, message",
    [
        (np.ones((4, 3), np.float32), "alpha must be (H, W) float32, the shape of its texture"),
        (np.ones((4, 4, 1), np.float32), "alpha must be (H, W) float32, the shape of its texture"),
    ],
)
def test_an_alpha_that_does_not_fit_its_texture_is_refused(alpha, message):
    ctx = k4.Context([SKY], k4.DITHER_NONE, 1.0, 1.0, threads=1)
    ctx.begin_render()
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        ctx.add_mesh(**_cut_card(1.0, 0.0, 0.5, alpha))
    ctx.end_render()
