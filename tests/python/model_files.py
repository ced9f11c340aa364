"""Small model files written by the tests, and a quick way to render them."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from k4_renderer.lights import PRESETS
from k4_renderer.materials import MaterialMapping
from k4_renderer.render import render_object
from k4_renderer.task import ModelSpec, ObjectResult, ObjectTask
from k4_renderer.views import ViewSet


def write_obj(path: Path, vertices, faces, materials=None, mtl: str | None = None, uvs=None) -> Path:
    """An OBJ file; `faces` are 0-based corner lists, `materials` one name per
    face (usemtl), `mtl` the text of a material library written beside it."""
    lines = []
    if mtl is not None:
        path.with_suffix(".mtl").write_text(mtl)
        lines.append(f"mtllib {path.with_suffix('.mtl').name}")
    lines += [f"v {x!r} {y!r} {z!r}" for x, y, z in np.asarray(vertices, float).tolist()]
    if uvs is not None:
        lines += [f"vt {u!r} {v!r}" for u, v in np.asarray(uvs, float).tolist()]
    current = None
    for i, face in enumerate(faces):
        if materials is not None and materials[i] != current:
            current = materials[i]
            lines.append(f"usemtl {current}")
        refs = [f"{k + 1}/{k + 1}" if uvs is not None else str(k + 1) for k in face]
        lines.append("f " + " ".join(refs))
    path.write_text("\n".join(lines) + "\n")
    return path


def box(lo, hi):
    """Corners and outward-wound quads of an axis-aligned box."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0),
         (x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]
    quads = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (3, 7, 6, 2), (0, 4, 7, 3), (1, 2, 6, 5)]
    return v, quads


def boxes(*pairs):
    """Several boxes in one vertex list."""
    vertices, faces = [], []
    for lo, hi in pairs:
        v, q = box(lo, hi)
        faces += [tuple(k + len(vertices) for k in f) for f in q]
        vertices += v
    return vertices, faces


def task_for(*models: ModelSpec, materials: dict[str, MaterialMapping] | None = None, upt: float = 1.0,
             views: ViewSet | None = None, dither: str = "none", lights=PRESETS["default"]) -> ObjectTask:
    return ObjectTask(name="test", source=models[0].path, models=models, materials=materials or {},
                      lights=lights, dither=dither, upt=upt, views=views or ViewSet((0.0,)))


def render(*models: ModelSpec, **kwargs) -> ObjectResult:
    return render_object(task_for(*models, **kwargs), threads=2)
