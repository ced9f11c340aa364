"""The sample scene, loaded into a context ready to render, for benchmarks."""

from __future__ import annotations

from pathlib import Path

import _k4_renderer as k4
from k4_renderer.inputs.description import Overrides, task_from_description
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.scene.prepare import load_scene
from k4_renderer.scene.render import make_context

SAMPLE = Path(__file__).resolve().parents[1] / "examples" / "sample" / "house.toml"


def sample_context(upt: float, dither: str | None = None) -> tuple[ObjectTask, k4.Context]:
    """The sample's task and a context with its scene committed (end_render is the caller's)."""
    # The sample is modelled in tiles: scaling it with upt keeps its size on screen.
    task = task_from_description(SAMPLE, Overrides(upt=upt, scale=upt, dither=dither))
    meshes, _ = load_scene(task)
    context = make_context(task, None)
    context.begin_render()
    for m in meshes:
        m.add_to(context)
    context.finalize_render()
    return task, context
