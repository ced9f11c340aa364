"""Turns model files and object descriptions into game-ready sprite sets.

The native renderer is the top-level module `_k4_renderer`; this package
loads models, builds scenes for it, and writes sprites, sheets and metadata.
"""

from k4_renderer.errors import InputError
from k4_renderer.render import ObjectResult, ObjectTask, SpriteResult, render_object

__all__ = ["InputError", "ObjectResult", "ObjectTask", "SpriteResult", "render_object"]
