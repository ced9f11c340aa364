"""What rendering an object gives back: its sprites, its clips and how it
went. Plain picklable data, so a result can come back from another process
and be written by the caller."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import numpy.typing as npt

from k4_renderer.core.images import palette_image, png_bytes
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.inputs.views import frame_sprite_name


@dataclass(frozen=True)
class SpriteId:
    """Which sprite of an object: a view (`view_045`, `silhouette`), and for
    an animation frame its clip (as sprite names carry it) and index."""

    view: str
    clip: str | None = None
    frame: int | None = None

    @property
    def name(self) -> str:
        """The sprite's name, as its file and the metadata carry it."""
        if self.clip is None or self.frame is None:
            return self.view
        return frame_sprite_name(self.clip, self.view, self.frame)


@dataclass
class SpriteResult:
    """One rendered sprite: palette indices (0 is empty) placed by its
    offset relative to the projected world origin."""

    id: SpriteId
    width: int
    height: int
    x_offset: int
    y_offset: int
    pixels: npt.NDArray[np.uint8]  # (height, width)
    seconds: float

    @property
    def name(self) -> str:
        return self.id.name

    @property
    def png(self) -> bytes:
        """The sprite as a palette PNG, index 0 transparent (made on request:
        pixels, not files, travel between processes)."""
        return png_bytes(palette_image(self.pixels))


@dataclass
class ClipFrames:
    """One rendered clip: its frames' times, and how long each shows."""

    name: str
    duration: float  # seconds
    times: list[float]
    durations_ms: list[int]
    first: int = 0  # the clip's frame the first of these is (a share of a clip is rendered apart)
    full_name: str = ""  # as the file names it ("Armature|Walk" for the sprites' "Walk"); "" for `name`

    @property
    def file_name(self) -> str:
        return self.full_name or self.name


@dataclass
class ObjectResult:
    name: str
    source: Path
    sprites: list[SpriteResult]
    warnings: list[str]
    load_seconds: float
    render_seconds: float
    upt: float
    complete: bool = True  # False when cancelled part-way
    isa: str = ""  # the instruction-set class it was rendered with
    clips: list[ClipFrames] = field(default_factory=list)  # for an animated object, in sprite order
    dither: str = ""  # the dither mode it was rendered with
    inputs: tuple[str, ...] = ()  # every file read for it, resolved: what a re-render depends on
    draft: bool = False  # a preview: shown on the page, never written as sprites

    @classmethod
    def of(
        cls,
        task: ObjectTask,
        *,
        sprites: list[SpriteResult],
        warnings: list[str],
        load_seconds: float,
        render_seconds: float,
        complete: bool,
        isa: str,
        clips: list[ClipFrames],
        inputs: tuple[str, ...] = (),
    ) -> ObjectResult:
        """The result of rendering `task`: what names and places it comes
        from the task, never from whoever rendered it."""
        return cls(
            name=task.name,
            source=task.source,
            sprites=sprites,
            warnings=warnings,
            load_seconds=load_seconds,
            render_seconds=render_seconds,
            upt=task.upt,
            complete=complete,
            isa=isa,
            clips=clips,
            dither=task.dither,
            inputs=inputs,
            draft=task.draft,
        )


def sprite_ids(task: ObjectTask, clips: list[ClipFrames]) -> list[SpriteId]:
    """The sprites an object renders, in order: its views, or for each clip
    and frame, its views."""
    views = task.views.sprite_names()
    if not clips:
        return [SpriteId(v) for v in views]
    return [SpriteId(v, c.name, k) for c in clips for k in range(c.first, c.first + len(c.times)) for v in views]
