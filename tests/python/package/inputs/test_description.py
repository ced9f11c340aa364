import re
import tomllib

import pytest

from k4_renderer.core.defaults import DEFAULT_MAX_TEXTURE_SIZE, MAX_DESCRIPTION_BYTES
from k4_renderer.core.errors import InputError
from k4_renderer.inputs.description import Overrides, task_from_description
from k4_renderer.inputs.lights import PRESETS
from k4_renderer.inputs.material_map import MaterialMapping
from k4_renderer.inputs.views import ViewSet, even_angles, normalized_angles, sprite_name


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "a.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 0 1\nf 1 2 3\n")
    return tmp_path


def describe(folder, text):
    path = folder / "thing.toml"
    path.write_text(text)
    return path


FULL = """
name = "hut"
units_per_tile = 2.0
metres_per_tile = 4.0
dither = "bayer"
stability = 0.5
fit = true
max_texture_size = 512

[[lights]]
type = "diffuse"
intensity = 0.8
direction = [0, 1, 0]
shadow = true

[views]
angles = [90, 0, 450.5]
tilt = 10
silhouette = true

[[model]]
file = "a.obj"
up = "z"
metres = 0.5
offset = [1, 0, 2]
rotate = 45
[model.materials.glass]
flags = ["no-ao", "visible-mask"]

[materials.roof]
region = 2
flags = ["remappable"]
mesh = "ghost"
color = [1, 0.5, 0]
"""


def test_full_description(folder):
    task = task_from_description(describe(folder, FULL), Overrides())
    assert (task.name, task.upt, task.dither, task.stability, task.fit) == ("hut", 2.0, "bayer", 0.5, True)
    assert task.max_texture_size == 512
    assert [(light.kind, light.intensity, light.shadow) for light in task.lights] == [("diffuse", 0.8, True)]
    assert task.views == ViewSet((0.0, 90.0, 90.5), 10.0, True)
    (model,) = task.models
    assert model.path == folder / "a.obj"
    # 0.5 m per model unit at 4 m per tile and 2 world units per tile.
    assert (model.up, model.scale, model.offset, model.rotate) == ("z", 0.25, (1.0, 0.0, 2.0), 45.0)
    assert model.materials == {"glass": MaterialMapping(flags=frozenset({"no-ao", "visible-mask"}))}
    assert task.materials == {"roof": MaterialMapping(2, frozenset({"remappable"}), "ghost", (1.0, 0.5, 0.0))}


def test_command_line_wins(folder):
    path = describe(folder, FULL)
    over = Overrides(up="y", scale=3.0, upt=5.0, views=8, silhouette=False, dither="none", fit=False)
    task = task_from_description(path, over)
    assert (task.upt, task.dither, task.fit, task.views.silhouette) == (5.0, "none", False, False)
    assert task.views.angles == even_angles(8)
    assert (task.models[0].up, task.models[0].scale) == ("y", 3.0)


def test_defaults(folder):
    task = task_from_description(describe(folder, '[[model]]\nfile = "a.obj"\n'), Overrides())
    assert (task.name, task.upt, task.dither, task.fit, task.lights) == (
        "thing",
        1.0,
        "floyd-steinberg",
        False,
        PRESETS["default"],
    )
    assert task.views == ViewSet((0.0, 90.0, 180.0, 270.0), 0.0, False)
    assert (task.models[0].up, task.models[0].scale, task.models[0].mesh) == ("y", 1.0, "normal")
    assert task.max_texture_size == DEFAULT_MAX_TEXTURE_SIZE == 4096


MODEL = '[[model]]\nfile = "a.obj"\n'


def refusal(folder, text, message):
    """The error a description with `text` is refused with: it names the
    file and matches `message`."""
    path = describe(folder, text)
    with pytest.raises(InputError) as info:
        task_from_description(path, Overrides())
    assert str(info.value).startswith(f"{path}: ")
    assert re.search(message, str(info.value)), str(info.value)
    return str(info.value)


@pytest.mark.parametrize(
    "text, message",
    [
        ("colour = 1\n" + MODEL, "colour: unknown key"),
        (MODEL + "scael = 2\n", r"model\[0\].scael: unknown key"),
        ('units_per_tile = "big"\n' + MODEL, "units_per_tile: expected a positive number, got 'big'"),
        ("units_per_tile = 0\n" + MODEL, "units_per_tile: expected a positive number, got 0"),
        ("fit = 1\n" + MODEL, "fit: expected true or false, got 1"),
        ('dither = "fancy"\n' + MODEL, 'dither: expected one of "none", "floyd-steinberg"'),
        ('lights = "disco"\n' + MODEL, "lights: expected one of default, flat"),
        ('[[lights]]\ntype = "sun"\nintensity = 1\ndirection = [0, 1, 0]\n' + MODEL, r"lights\[0\].type: expected"),
        ('[[lights]]\ntype = "hemi"\nintensity = 1\n' + MODEL, r"lights\[0\].direction: missing"),
        ("[views]\ncount = 0\n" + MODEL, "views.count: expected a whole number from 1"),
        ("[views]\ncount = 4\nangles = [0]\n" + MODEL, "views.angles: give either count or angles"),
        ("[views]\nangles = [0, 360]\n" + MODEL, "views.angles: angles repeat"),
        ('[views]\nangles = ["north"]\n' + MODEL, "views.angles: expected a non-empty list of numbers"),
        ("", "file is empty"),
        ('name = "x"\n', r"model: expected one or more \[\[model\]\] tables"),
        ('[[model]]\nup = "z"\n', r"model\[0\].file: missing"),
        ('[[model]]\nfile = "gone.obj"\n', r"model\[0\].file: no such file"),
        ('[[model]]\nfile = "a.txt"\n', r"model\[0\].file: expected a model file"),
        (MODEL + 'up = "w"\n', r'model\[0\].up: expected one of "y", "z", "x", "-y", "-z", "-x", got \'w\''),
        (MODEL + "metres = 2\n", r"model\[0\].metres: needs metres_per_tile"),
        (MODEL + "scale = 1\nmetres = 2\n", r"model\[0\].metres: give either scale or metres"),
        (MODEL + "offset = [1, 2]\n", r"model\[0\].offset: expected a list of 3 numbers"),
        (MODEL + "[materials.roof]\nregion = 8\n", "materials.roof.region: expected a whole number from 0 to 7, got 8"),
        (MODEL + '[materials.roof]\nflags = ["shiny"]\n', 'materials.roof.flags: expected a list of "remappable"'),
        (MODEL + '[materials.roof]\nmesh = "hidden"\n', 'materials.roof.mesh: expected one of "normal"'),
        (MODEL + "[materials.roof]\ncolor = [2, 0, 0]\n", "materials.roof.color: expected 3 sRGB components"),
        (MODEL + "[materials.roof]\nshiny = true\n", "materials.roof.shiny: unknown key"),
        (MODEL + "[materials]\nroof = 2\n", "materials.roof: expected a table, got 2"),
        ("units_per_tile = = 1\n", "not valid TOML"),
    ],
)
def test_bad_descriptions_are_refused_with_file_key_and_expectation(folder, text, message):
    refused = refusal(folder, text, message)
    assert "\n" not in refused


LIGHT = '[[lights]]\ntype = "diffuse"\nintensity = {}\ndirection = {}\n'
ROOF = MODEL + "[materials.roof]\n"


@pytest.mark.parametrize(
    "text, message",
    [
        # TOML has inf and nan; none of them may reach the renderer.
        ("units_per_tile = inf\n" + MODEL, "units_per_tile: expected a finite positive number, got inf"),
        ("units_per_tile = nan\n" + MODEL, "units_per_tile: expected a positive number, got nan"),
        ("metres_per_tile = inf\n" + MODEL, "metres_per_tile: expected a finite positive number, got inf"),
        ("stability = inf\n" + MODEL, "stability: expected a finite positive number, got inf"),
        (MODEL + "scale = inf\n", r"model\[0\].scale: expected a finite positive number, got inf"),
        ("metres_per_tile = 2\n" + MODEL + "metres = inf\n", r"model\[0\].metres: expected a finite positive number"),
        (MODEL + "rotate = nan\n", r"model\[0\].rotate: expected a finite number, got nan"),
        (
            MODEL + "offset = [0, nan, 0]\n",
            r"model\[0\].offset: expected a list of 3 finite numbers, "
            r"got \[0, nan, 0\]",
        ),
        (LIGHT.format("nan", "[0, 1, 0]") + MODEL, r"lights\[0\].intensity: expected a finite number, got nan"),
        (LIGHT.format("1", "[0, inf, 0]") + MODEL, r"lights\[0\].direction: expected a list of 3 finite numbers"),
        ("[views]\ntilt = nan\n" + MODEL, "views.tilt: expected a finite number, got nan"),
        ("[views]\nangles = [0, nan]\n" + MODEL, "views.angles: expected a list of finite numbers \\(degrees\\)"),
        (ROOF + "specular = nan\n", "materials.roof.specular: expected a finite number, got nan"),
        (ROOF + "exponent = inf\n", "materials.roof.exponent: expected a finite positive number, got inf"),
        (ROOF + "ambient = -inf\n", "materials.roof.ambient: expected a finite number, got -inf"),
        (ROOF + "color = [nan, 0, 0]\n", "materials.roof.color: expected a list of 3 finite numbers"),
        # Finite, but beyond what the renderer's 32-bit floats hold.
        ("units_per_tile = 1e39\n" + MODEL, "units_per_tile: expected a finite positive number, got 1e\\+39"),
        ("units_per_tile = 9" + "9" * 40 + "\n" + MODEL, "units_per_tile: expected a finite positive number"),
        (
            "metres_per_tile = 1e-30\nunits_per_tile = 1e30\n" + MODEL + "metres = 1e30\n",
            r"model\[0\].metres: gives a scale of 1e\+90 world units per model unit, which cannot be rendered",
        ),
        (ROOF + "region = 9\n", "materials.roof.region: expected a whole number from 0 to 7, got 9"),
        (ROOF + "region = -1\n", "materials.roof.region: expected a whole number from 0 to 7, got -1"),
        ("max_texture_size = 8\n" + MODEL, "max_texture_size: expected a whole number from 16 to 65535, got 8"),
        ("max_texture_size = 70000\n" + MODEL, "max_texture_size: expected a whole number from 16 to 65535"),
        ("max_texture_size = 1024.0\n" + MODEL, "max_texture_size: expected a whole number from 16 to 65535"),
    ],
)
def test_numbers_must_be_finite_and_in_range(folder, text, message):
    refusal(folder, text, message)


@pytest.mark.parametrize(
    "text",
    [
        ROOF + "region = 7\nspecular = 0\nambient = 0\n",
        "stability = 255\nunits_per_tile = 0.000001\n" + MODEL + "offset = [-1e6, 0, 1e6]\nrotate = -720\n",
        "max_texture_size = 16\n" + MODEL,
        "max_texture_size = 65535\n" + MODEL,
    ],
)
def test_numbers_at_the_ends_of_their_ranges_are_accepted(folder, text):
    task_from_description(describe(folder, text), Overrides())


@pytest.mark.parametrize(
    "text, message",
    [
        ("a = " + "[" * 5000 + "]" * 5000 + "\n", "not valid TOML: lists or tables are nested too deeply"),
        ("a = " + "{b = " * 5000 + "1" + "}" * 5000 + "\n", "not valid TOML: lists or tables are nested too deeply"),
        ("units_per_tile = " + "9" * 5000 + "\n", "not valid TOML: a number is too long"),
    ],
)
def test_pathological_toml_is_one_line_not_a_traceback(folder, text, message):
    path = describe(folder, text)
    with pytest.raises(InputError) as info:
        task_from_description(path, Overrides())
    assert str(info.value) == f"{path}: {message}"


def test_description_over_the_size_limit_is_refused(folder):
    path = folder / "thing.toml"
    path.write_text(MODEL + "#" * MAX_DESCRIPTION_BYTES + "\n")
    with pytest.raises(InputError) as info:
        task_from_description(path, Overrides())
    assert str(info.value).startswith(f"{path}: is ") and "more than the limit of 1 MiB" in str(info.value)


@pytest.mark.parametrize("name", ["\\u0000", "a\\u0007b", "tab\\there", "\\u001b[31mred"])
def test_control_characters_in_the_name_do_not_break_reading(folder, name):
    # Whether such a name can name output files is decided where names are
    # checked; reading the description must get that far.
    path = describe(folder, f'name = "{name}"\n' + MODEL)
    try:
        task = task_from_description(path, Overrides())
    except InputError as e:
        assert str(e).startswith(f"{path}: name: ") and "\n" not in str(e)
    else:
        assert task.name == tomllib.loads(f'name = "{name}"')["name"]


def test_non_utf8_description_is_refused(folder):
    path = folder / "latin.toml"
    path.write_bytes(b'name = "caf\xe9"\n')
    with pytest.raises(InputError, match="not UTF-8"):
        task_from_description(path, Overrides())


@pytest.mark.parametrize("count", [4, 8, 64, 7])
def test_sprite_names_sort_in_view_order(count):
    angles = even_angles(count)
    names = [sprite_name(a) for a in angles]
    assert sorted(names) == names and len(set(names)) == count
    assert names[:1] == ["view_000"]


def test_explicit_angles_are_folded_and_sorted():
    assert normalized_angles([270, -90.5, 45]) == (45.0, 269.5, 270.0)
    assert [sprite_name(a) for a in (5.625, 11.25, 90)] == ["view_005.625", "view_011.25", "view_090"]


def test_more_models_than_a_scene_holds_are_refused_before_any_is_read(folder):
    import _k4_renderer as k4

    models = '[[model]]\nfile = "missing.obj"\n' * (k4.MAX_SCENE_MESHES + 1)
    with pytest.raises(InputError) as info:
        task_from_description(describe(folder, models))
    count = k4.MAX_SCENE_MESHES + 1
    assert str(info.value).endswith(
        f"model: {count} models, more than the {k4.MAX_SCENE_MESHES} meshes one scene holds"
    )
