import pathlib
import re

import numpy as np

import _k4_renderer as k4

CONSTANTS = [
    ("MATERIAL_HAS_TEXTURE", 1),
    ("MATERIAL_IS_REMAPPABLE", 2),
    ("MATERIAL_IS_MASK", 4),
    ("MATERIAL_NO_AO", 8),
    ("MATERIAL_BACKGROUND_AA", 16),
    ("MATERIAL_BACKGROUND_AA_DARK", 32),
    ("MATERIAL_IS_VISIBLE_MASK", 64),
    ("MATERIAL_NO_BLEED", 128),
    ("MATERIAL_IS_FLAT_SHADED", 256),
    ("MESH_MASK", 1),
    ("MESH_GHOST", 2),
    ("LIGHT_HEMI", 0),
    ("LIGHT_DIFFUSE", 1),
    ("LIGHT_SPECULAR", 2),
    ("DITHER_NONE", 0),
    ("DITHER_FLOYD_STEINBERG", 1),
    ("DITHER_BAYER", 2),
    ("DITHER_BLUE_NOISE", 3),
]


def test_module_doc_and_attribute_order():
    assert k4.__doc__ == "Native renderer (Embree) for Tovrel-K4-Renderer."
    names = [n for n in vars(k4) if not n.startswith("__")]
    expected = (
        ["BUILD_ID", "palette_rgb"]
        + [name for name, _ in CONSTANTS]
        + ["Context", "ISA_CLASSES", "DEFAULT_ISA", "isa", "palette_regions", "MAX_SCENE_MESHES"]
    )
    assert names == expected


def test_constants_are_plain_ints():
    for name, value in CONSTANTS:
        attr = getattr(k4, name)
        assert type(attr) is int, name
        assert attr == value, name
    assert k4.MESH_MASK | k4.MESH_GHOST == 3


def test_palette_regions_are_the_quantizers_candidate_sets():
    regions = k4.palette_regions()
    assert len(regions) == 8
    # The green ramp the game recolours is region 1; region 7 is index 0 alone.
    assert regions[1] == {"ranges": [(243, 254)], "remap": True}
    assert regions[7] == {"ranges": [(0, 0)], "remap": False}
    assert [r["remap"] for r in regions] == [False, True, True, True, False, False, False, False]


def test_palette_rgb_is_a_fresh_array_each_call():
    a = k4.palette_rgb()
    b = k4.palette_rgb()
    assert a.shape == (256, 3) and a.dtype == np.uint8
    assert a.flags.c_contiguous and a.flags.writeable
    assert a is not b and np.array_equal(a, b)
    a[:] = 7
    assert np.array_equal(k4.palette_rgb(), b)
    assert k4.palette_rgb.__doc__.strip().endswith("Return the native Vel2 palette as a (256, 3) uint8 array.")


def test_palette_fixed_entries():
    p = k4.palette_rgb().tolist()
    assert p[0:10] == [[0, 0, 0]] * 10
    assert p[255] == [0, 0, 0]
    assert p[10] == [23, 35, 35]
    assert p[226] == [55, 75, 75]
    assert p[227:230] == [[255, 183, 0], [255, 219, 0], [255, 255, 0]]
    assert p[231] == p[232] == p[233] == [7, 107, 99]
    assert p[236] == p[237] == p[238] == [55, 155, 151]
    assert p[240:243] == [[67, 91, 91], [83, 107, 107], [99, 123, 123]]
    assert p[243] == [8, 67, 8] and p[254] == [92, 255, 92]


def test_palette_ramps_brighten_and_blue_green_block():
    p = k4.palette_rgb().astype(int)
    brightness = p.sum(axis=1)
    for first in list(range(10, 226, 12)) + [243]:
        ramp = brightness[first : first + 12]
        assert all(ramp[i] < ramp[i + 1] for i in range(11)), first
    for r, g, b in p[230:240]:
        assert g > r and b > r, "blue-green"


def test_palette_ramps_match_the_game_values():
    # The game's own ramp table, copied from its palette description.
    ramps = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "palette" / "ramps.txt"
    p = k4.palette_rgb().tolist()
    seen = 0
    for line in ramps.read_text().splitlines():
        m = re.match(r"(\d+)-(\d+):(.*)", line)
        if not m:
            continue
        first = int(m.group(1))
        colours = [list(map(int, c)) for c in re.findall(r"\((\d+),(\d+),(\d+)\)", m.group(3))]
        assert p[first : first + len(colours)] == colours, first
        seen += len(colours)
    assert seen == 216
