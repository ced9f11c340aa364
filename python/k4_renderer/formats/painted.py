"""Vertex and face colours: baked into one texture per model, or one flat
material per colour where that would take too many texels."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from k4_renderer.core.arrays import IndexArray
from k4_renderer.core.fixed_order import norm
from k4_renderer.core.notes import said
from k4_renderer.formats.materials import SurfaceMaterial, srgb8_to_linear
from k4_renderer.formats.model_data import ModelData
from k4_renderer.formats.textures import Textures
from k4_renderer.formats.vertex_colours import bake

# Materials made from vertex or face colours all carry this name, so one
# material-map entry reaches them.
VERTEX_COLOUR_MATERIAL = "vertex-colours"


@dataclass
class Part:
    """One mesh of a model; `painted` holds the sRGB colours of its face
    corners (F, 3, 3) while its vertex colours wait to be baked."""

    model: ModelData
    painted: npt.NDArray[np.uint8] | None = None


def flat_colours(colours: npt.NDArray[np.float64]) -> tuple[list[SurfaceMaterial], IndexArray]:
    """One flat material per distinct face colour (sRGB, 0..255)."""
    rgb8 = np.clip(np.rint(colours), 0, 255).astype(np.uint8)
    unique, inverse = np.unique(rgb8, axis=0, return_inverse=True)
    linear = srgb8_to_linear(unique)
    materials = [SurfaceMaterial(VERTEX_COLOUR_MATERIAL, (float(r), float(g), float(b))) for r, g, b in linear]
    return materials, inverse.reshape(-1).astype(np.uint32)


def paint(parts: list[Part], textures: Textures) -> None:
    """Bakes the vertex colours of all the model's painted parts into one
    texture, and gives those parts the one material that carries it."""
    painted = [(p, p.painted) for p in parts if p.painted is not None]
    if not painted:
        return
    points = np.concatenate([p.model.vertices for p in parts]).astype(np.float64)
    diagonal = float(norm(points.max(axis=0) - points.min(axis=0)))
    corners = np.concatenate([p.model.vertices[p.model.faces] for p, _ in painted]).astype(np.float64)
    colours = np.concatenate([c for _, c in painted])
    cap = textures.max_size
    baked = bake(corners, srgb8_to_linear(colours), diagonal, cap * cap)
    if baked is None:
        textures.warnings.append(
            said(
                textures.path,
                f"{len(corners)} triangles with vertex colours need more texels "
                f"than the limit of {cap} x {cap}; each shows its mean colour",
            )
        )
        for p, c in painted:
            p.model.materials, p.model.face_materials = flat_colours(c.astype(np.float64).mean(axis=1))
        return
    material = SurfaceMaterial(VERTEX_COLOUR_MATERIAL, texture=baked.texture)
    at = 0
    for p, _ in painted:
        m = p.model
        count = len(m.faces)
        # Every corner gets its own vertex: no two triangles share UVs.
        corner = m.faces.reshape(-1)
        p.model = ModelData(
            m.vertices[corner],
            m.normals[corner],
            baked.uvs[at : at + count].reshape(-1, 2),
            np.arange(3 * count, dtype=np.uint32).reshape(-1, 3),
            np.zeros(count, np.uint32),
            [material],
        )
        at += count
