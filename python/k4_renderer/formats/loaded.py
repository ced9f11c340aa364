"""What every reader gives back, whatever the format: the model in its rest
pose (triangles, materials, warnings), and what poses it when it has clips."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Protocol

from k4_renderer.core.notes import Note
from k4_renderer.formats.animation import Clip
from k4_renderer.formats.model_data import ModelData


class Poser(Protocol):
    """A model with animation clips, posed at any time of one of them."""

    clips: list[Clip]

    @property
    def animated_clips(self) -> list[Clip]: ...

    def clip(self, name: str) -> Clip: ...

    def pose(self, clip: Clip | None = None, time: float = 0.0) -> ModelData: ...


@dataclass
class LoadedModel:
    """One model file as its reader gives it."""

    model: ModelData  # the rest pose, with the warnings of what renders without
    poser: Poser | None = None  # when the file has clips that move something
    clips: list[Clip] = field(default_factory=list)  # every clip the file has, also those that move nothing
    inputs: tuple[str, ...] = ()  # every file read for it, resolved, the model first
    opened: tuple[str, ...] = ()  # the same, as opened: links as the model named them

    @property
    def warnings(self) -> list[Note]:
        return self.model.warnings
