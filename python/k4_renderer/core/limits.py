"""The limits work is held to, each a record built once (from the task or
the run's options) and handed down whole to what meets them: reading one
model, and rendering an object or a part of one."""

from __future__ import annotations

from dataclasses import dataclass

from k4_renderer.core.defaults import DEFAULT_MAX_SIZE, DEFAULT_MAX_TEXTURE_SIZE


@dataclass(frozen=True)
class ReadLimits:
    """What reading one model file may take and reach."""

    # Textures with more texels than this squared are scaled down.
    max_texture_size: int = DEFAULT_MAX_TEXTURE_SIZE
    # The run's policy: files a model names outside its own folder are refused.
    confine_references: bool = False


@dataclass(frozen=True)
class RenderLimits:
    """What rendering an object, or a part of one, is held to wherever it renders."""

    # Views larger than this many pixels a side are refused before rendering (None: not checked).
    max_size: int | None = DEFAULT_MAX_SIZE
    # Render threads (None: the CPUs this process may use, shared among the jobs).
    threads: int | None = None
