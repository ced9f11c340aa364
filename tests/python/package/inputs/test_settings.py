"""Settings: one set of defaults, the command line over a file, and sizing."""

import numpy as np
import pytest

from k4_renderer.inputs.description import Overrides, task_from_description, task_from_model
from k4_renderer.inputs.task import ModelSpec, ObjectTask
from k4_renderer.inputs.views import ViewSet, even_angles
from k4_renderer.scene.prepare import load_scene
from model_files import boxes, write_obj


@pytest.fixture
def model(tmp_path):
    # 4 x 2 x 1 units, its foot at y = 0.5, off the origin.
    return write_obj(tmp_path / "block.obj", *boxes(((1.0, 0.5, -3.0), (5.0, 2.5, -2.0))))


def describe(model, text):
    path = model.parent / "thing.toml"
    path.write_text(text + f'\n[[model]]\nfile = "{model.name}"\n')
    return path


def test_a_bare_model_and_an_empty_description_get_the_same_defaults(model):
    from_model = task_from_model(model, Overrides())
    from_file = task_from_description(describe(model, ""), Overrides())
    for task in (from_model, from_file):
        default = ObjectTask(name="x", source=model, models=(ModelSpec(model),))
        for field in (
            "dither",
            "stability",
            "upt",
            "views",
            "fit",
            "height_tiles",
            "width_tiles",
            "ground",
            "max_texture_size",
            "lights",
        ):
            assert getattr(task, field) == getattr(default, field), field
        assert task.models[0] == ModelSpec(model)


@pytest.mark.parametrize(
    "file, over, expected",
    [
        ('dither = "bayer"', Overrides(), {"dither": "bayer"}),
        ('dither = "bayer"', Overrides(dither="none"), {"dither": "none"}),
        ("[views]\ncount = 8", Overrides(), {"views": ViewSet(even_angles(8))}),
        ("[views]\ncount = 8\ntilt = 10", Overrides(angles=(5.0,)), {"views": ViewSet((5.0,), 10.0)}),
        ("[views]\nangles = [10, 20]", Overrides(views=3), {"views": ViewSet(even_angles(3))}),
        ("[views]\nsilhouette = true", Overrides(silhouette=False), {"views": ViewSet(silhouette=False)}),
        ("fit = true", Overrides(height_tiles=2.0), {"fit": False, "height_tiles": 2.0}),
        (
            "height_tiles = 3\nwidth_tiles = 1",
            Overrides(fit=True),
            {"fit": True, "height_tiles": None, "width_tiles": None},
        ),
        ("units_per_tile = 2\nmetres_per_tile = 4", Overrides(), {"upt": 2.0}),
        ("ground = true", Overrides(ground=False), {"ground": False}),
    ],
)
def test_the_command_line_goes_over_the_file(model, file, over, expected):
    task = task_from_description(describe(model, file), over)
    for field, value in expected.items():
        assert getattr(task, field) == value, field


def test_model_scale_from_metres_uses_the_final_units_per_tile(model):
    path = describe(model, "units_per_tile = 2\nmetres_per_tile = 4")
    path.write_text(path.read_text() + "metres = 0.5\n")
    assert task_from_description(path, Overrides()).models[0].scale == pytest.approx(0.5 / 4 * 2)
    assert task_from_description(path, Overrides(upt=3.0)).models[0].scale == pytest.approx(0.5 / 4 * 3)
    assert task_from_description(path, Overrides(scale=7.0)).models[0].scale == 7.0


def bounds(task):
    meshes, _ = load_scene(task)
    points = np.concatenate([m.world_vertices() for m in meshes])
    return points.min(axis=0), points.max(axis=0)


@pytest.mark.parametrize(
    "over, height, width, foot",
    [
        (Overrides(height_tiles=3.0), 3.0, 6.0, 0.75),  # scaled about the origin: the foot moves too
        (Overrides(width_tiles=2.0), 1.0, 2.0, 0.25),
        (Overrides(height_tiles=3.0, width_tiles=2.0), 1.0, 2.0, 0.25),  # within both
        (Overrides(ground=True), 2.0, 4.0, 0.0),
        (Overrides(height_tiles=1.0, ground=True), 1.0, 2.0, 0.0),
        (Overrides(height_tiles=1.0, ground=True, upt=2.0), 2.0, 4.0, 0.0),  # tiles are upt world units
    ],
)
def test_sizing_and_grounding(model, over, height, width, foot):
    lo, hi = bounds(task_from_model(model, over))
    assert hi[1] - lo[1] == pytest.approx(height)
    assert max(hi[0] - lo[0], hi[2] - lo[2]) == pytest.approx(width)
    assert lo[1] == pytest.approx(foot)
