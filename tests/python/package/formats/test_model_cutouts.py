"""Alpha cut-outs from model files: glTF alphaMode MASK (and BLEND, which
palette sprites cannot show, said and cut out), and MTL map_d."""

from __future__ import annotations

import io

import numpy as np
import pytest
from PIL import Image

from animated_files import GltfBuilder
from k4_renderer.formats.load import load_model
from k4_renderer.inputs.task import ModelSpec
from k4_renderer.inputs.views import ViewSet
from model_files import lines, render, write_obj

# A 1 x 1 card standing in the xy plane, its texture's left half see-through.
CARD = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
CARD_UVS = np.array([[0, 1], [1, 1], [1, 0], [0, 0]], np.float32)  # glTF: v = 0 at the top of the image
CARD_FACES = [[0, 1, 2], [0, 2, 3]]


def _leaf_png(alpha_left: int = 0) -> bytes:
    rgba = np.zeros((8, 8, 4), np.uint8)
    rgba[..., 1] = 180
    rgba[..., 3] = 255
    rgba[:, :4, 3] = alpha_left
    out = io.BytesIO()
    Image.fromarray(rgba, "RGBA").save(out, "PNG")
    return out.getvalue()


def _card_gltf(tmp_path, material: dict, alpha_left: int = 0, factor: float | None = None, name: str = "card"):
    (tmp_path / f"{name}.png").write_bytes(_leaf_png(alpha_left))
    g = GltfBuilder()
    g.node("card", mesh=g.mesh(CARD, CARD_FACES, TEXCOORD_0=CARD_UVS))
    g.tree["meshes"][0]["primitives"][0]["material"] = 0
    pbr: dict = {"baseColorTexture": {"index": 0}}
    if factor is not None:
        pbr["baseColorFactor"] = [1.0, 1.0, 1.0, factor]
    g.tree["materials"] = [{"name": "leaf", "pbrMetallicRoughness": pbr, **material}]
    g.tree["textures"] = [{"source": 0}]
    g.tree["images"] = [{"uri": f"{name}.png"}]
    return g.write(tmp_path / f"{name}.gltf")


def _covered(path) -> int:
    [sprite] = render(ModelSpec(path), views=ViewSet((30.0,))).sprites
    return int(np.count_nonzero(sprite.pixels))


@pytest.mark.parametrize(
    "material, alpha_left, factor, cut",
    [
        ({}, 0, None, False),  # OPAQUE ignores alpha, as glTF says
        ({"alphaMode": "MASK"}, 0, None, True),
        ({"alphaMode": "MASK", "alphaCutoff": 0.7}, 153, None, True),  # 0.6 is below 0.7
        ({"alphaMode": "MASK"}, 153, None, False),  # 0.6 is not below the default 0.5
        ({"alphaMode": "MASK"}, 255, 0.4, True),  # the factor's alpha multiplies the texture's
    ],
)
def test_a_gltf_mask_cuts_out_its_texels_below_the_cutoff(tmp_path, material, alpha_left, factor, cut):
    whole = _covered(_card_gltf(tmp_path, {}, 255, name="whole"))
    covered = _covered(_card_gltf(tmp_path, material, alpha_left, factor))
    if not cut:
        assert covered == whole
    elif factor is not None:
        assert covered == 0  # the factor's alpha alone is below the cut-off everywhere
    else:
        assert 0.35 * whole < covered < 0.65 * whole


def test_blending_is_said_and_cut_out(tmp_path):
    path = _card_gltf(tmp_path, {"alphaMode": "BLEND"})
    assert lines(load_model(path).warnings) == [
        f"{path}: material 'leaf' blends with what lies behind it (alphaMode BLEND), which palette sprites cannot "
        "show; cutting it out where its alpha is below 0.5"
    ]
    whole = _covered(_card_gltf(tmp_path, {}, 255, name="whole"))
    assert 0.35 * whole < _covered(path) < 0.65 * whole


def test_an_mtl_map_d_cuts_out_where_it_is_dark(tmp_path):
    Image.new("RGB", (8, 8), (40, 160, 40)).save(tmp_path / "leaf.png")
    mask = np.full((8, 8), 255, np.uint8)
    mask[:, :4] = 0
    Image.fromarray(mask, "L").save(tmp_path / "leaf_mask.png")
    uvs = [(0, 0), (1, 0), (1, 1), (0, 1)]
    mtl = "newmtl leaf\nKd 1 1 1\nmap_Kd leaf.png\n"
    plain = write_obj(tmp_path / "plain.obj", CARD, [(0, 1, 2, 3)], ["leaf"], mtl, uvs=uvs)
    cut = write_obj(tmp_path / "cut.obj", CARD, [(0, 1, 2, 3)], ["leaf"], mtl + "map_d leaf_mask.png\n", uvs=uvs)
    whole = _covered(plain)
    assert 0.35 * whole < _covered(cut) < 0.65 * whole
