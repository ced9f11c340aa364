"""One object's memory, worked out from what the plan knows and refused in
one line before it is spent: a file the loader could read within its
limits cannot then take the run's memory with its meshes or its frames."""

from __future__ import annotations

from dataclasses import replace

import pytest

from animated_files import spinning_square
from k4_renderer.core.defaults import MiB
from k4_renderer.core.errors import InputError
from k4_renderer.inputs.task import AnimationSpec, ModelSpec
from k4_renderer.scene import budget, prepare
from k4_renderer.scene.render import render_object
from model_files import sphere, task_for, write_obj


def test_a_model_whose_meshes_are_past_the_budget_is_one_line(tmp_path, monkeypatch):
    v, f = sphere(5)  # 20480 triangles: about 1.4 MiB of arrays as read
    path = write_obj(tmp_path / "ball.obj", v, f)
    monkeypatch.setattr(prepare, "object_memory", lambda: 2 * MiB)
    with pytest.raises(InputError, match=r"ball.obj: would take about \d+ MiB of memory \(its meshes\); an object may"):
        render_object(task_for(ModelSpec(path)))
    monkeypatch.setattr(prepare, "object_memory", lambda: 64 * MiB)
    assert render_object(task_for(ModelSpec(path))).sprites


def test_frames_past_the_budget_are_refused_before_one_is_posed(tmp_path, monkeypatch):
    path = spinning_square(tmp_path / "s.glb")
    monkeypatch.setattr(prepare, "object_memory", lambda: 64 * 1024)
    task = task_for(ModelSpec(path))
    many = replace(task, animation=AnimationSpec(frames=4096))
    placed = prepare.place(many, prepare.load_models(many))
    poses = []
    monkeypatch.setattr(placed.posers[0], "pose", lambda *a: poses.append(a))
    refused = r"s.glb: would take about \d+ MiB of memory \(its meshes and 4096 posed frames\)"
    with pytest.raises(InputError, match=refused):
        prepare.pose_frames(many, placed)
    assert not poses  # refused before the first frame was posed
    few = replace(task, animation=AnimationSpec(frames=2))
    frames, _ = prepare.pose_frames(few, prepare.place(few, prepare.load_models(few)))
    assert len(frames) == 2


def test_workers_share_the_machines_memory(monkeypatch):
    monkeypatch.setattr(budget, "machine_memory", lambda: 64 * 1024 * MiB)
    alone = budget.object_memory()
    budget.share_memory_among(4)
    try:
        assert budget.object_memory() == alone // 4
    finally:
        budget.share_memory_among(1)
