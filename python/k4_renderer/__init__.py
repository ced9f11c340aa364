"""Turns model files and object descriptions into game-ready sprite sets.

The native renderer is the top-level module `_k4_renderer`; this package
loads models, builds scenes for it, and writes sprites, sheets and metadata.
The names below are its Python API; each loads on first use, so importing
the package loads no native module until something is read or rendered.

    task = task_from_description(Path("house.toml"))   # or ObjectTask(...)
    result = render_object(task)                        # every view, in memory
    write_result(result, Path("sprites"))               # sheet, JSON, sprites, preview
"""

from __future__ import annotations

from importlib import import_module
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from k4_renderer.core.errors import ClusterError as ClusterError
    from k4_renderer.core.errors import InputError as InputError
    from k4_renderer.core.errors import K4Error as K4Error
    from k4_renderer.inputs.description import task_from_description as task_from_description
    from k4_renderer.inputs.description import task_from_model as task_from_model
    from k4_renderer.inputs.material_map import MaterialMapping as MaterialMapping
    from k4_renderer.inputs.settings import Settings as Settings
    from k4_renderer.inputs.task import AnimationSpec as AnimationSpec
    from k4_renderer.inputs.task import ModelSpec as ModelSpec
    from k4_renderer.inputs.task import ObjectTask as ObjectTask
    from k4_renderer.inputs.views import ViewSet as ViewSet
    from k4_renderer.output.write import write_result as write_result
    from k4_renderer.scene.render import render_object as render_object
    from k4_renderer.scene.result import ClipFrames as ClipFrames
    from k4_renderer.scene.result import ObjectResult as ObjectResult
    from k4_renderer.scene.result import SpriteResult as SpriteResult

# Each public name and the module that owns it.
_OWNERS = {
    "K4Error": "k4_renderer.core.errors",
    "InputError": "k4_renderer.core.errors",
    "ClusterError": "k4_renderer.core.errors",
    "Settings": "k4_renderer.inputs.settings",
    "task_from_description": "k4_renderer.inputs.description",
    "task_from_model": "k4_renderer.inputs.description",
    "ObjectTask": "k4_renderer.inputs.task",
    "ModelSpec": "k4_renderer.inputs.task",
    "AnimationSpec": "k4_renderer.inputs.task",
    "MaterialMapping": "k4_renderer.inputs.material_map",
    "ViewSet": "k4_renderer.inputs.views",
    "render_object": "k4_renderer.scene.render",
    "ObjectResult": "k4_renderer.scene.result",
    "SpriteResult": "k4_renderer.scene.result",
    "ClipFrames": "k4_renderer.scene.result",
    "write_result": "k4_renderer.output.write",
}

__all__ = sorted(_OWNERS)


def __getattr__(name: str) -> Any:
    owner = _OWNERS.get(name)
    if owner is None:
        raise AttributeError(f"module 'k4_renderer' has no attribute {name!r}")
    value = getattr(import_module(owner), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_OWNERS))
