"""Cancelling an object's render stops the view in progress, not after it."""

import threading

import pytest

from k4_renderer.inputs.task import ModelSpec
from k4_renderer.inputs.views import ViewSet
from k4_renderer.scene.render import render_object
from model_files import boxes, task_for, write_obj

# Each renders or starts processes at length: the full tier's.
pytestmark = pytest.mark.slow


def test_cancel_stops_inside_a_long_view(tmp_path):
    vertices, faces = boxes(((-0.5, 0, -0.5), (0.5, 0.3, 0.5)), ((0.1, 0.3, -0.4), (0.4, 1.2, -0.1)))
    model = ModelSpec(write_obj(tmp_path / "tower.obj", vertices, faces))
    # A small units-per-tile makes each view take seconds.
    task = task_for(model, upt=0.25, views=ViewSet((0.0, 90.0)))
    cancel = threading.Event()
    timer = threading.Timer(0.3, cancel.set)
    timer.start()
    result = render_object(task, threads=2, cancel=cancel)
    timer.join()
    assert not result.complete
    # The first view takes seconds: stopped part-way, it yields no sprite.
    assert result.sprites == []

    full = render_object(task, threads=2)
    assert full.complete and [s.name for s in full.sprites] == ["view_000", "view_090"]
