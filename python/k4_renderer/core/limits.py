"""The limits one model read is held to, as one record handed down whole
from the task to the reader that meets them."""

from __future__ import annotations

from dataclasses import dataclass

from k4_renderer.core.defaults import DEFAULT_MAX_TEXTURE_SIZE


@dataclass(frozen=True)
class ReadLimits:
    """What reading one model file may take and reach."""

    # Textures with more texels than this squared are scaled down.
    max_texture_size: int = DEFAULT_MAX_TEXTURE_SIZE
    # The run's policy: files a model names outside its own folder are refused.
    confine_references: bool = False
