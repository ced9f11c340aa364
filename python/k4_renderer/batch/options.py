"""One run's options, as the command line gives them: the one record the
run loop reads."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from k4_renderer.core.defaults import (
    DEFAULT_CANVAS,
    DEFAULT_MAX_SHEET_SIDE,
    DEFAULT_MAX_SIZE,
    DEFAULT_OUT,
    DEFAULT_PREVIEW_SCALE,
    DEFAULT_SCHEDULER_TIMEOUT,
)
from k4_renderer.core.limits import RenderLimits
from k4_renderer.inputs.settings import Settings
from k4_renderer.output.freshness import OutputOptions


@dataclass(frozen=True)
class ClusterTarget:
    """A Dask cluster to render on: its scheduler, how long to wait for it
    and which of its workers may render."""

    scheduler: str
    timeout: float = DEFAULT_SCHEDULER_TIMEOUT
    allow_mixed_isa: bool = False


@dataclass(frozen=True)
class RunOptions:
    """What to render, with which settings, where, and on what."""

    inputs: tuple[Path, ...]
    settings: Settings = field(default_factory=Settings)  # over every description's own
    out: Path = Path(DEFAULT_OUT)
    canvas: str = DEFAULT_CANVAS
    exports: tuple[str, ...] = ()  # engine formats written beside the sheet (output.godot.EXPORT_FORMATS)
    preview_scale: int = DEFAULT_PREVIEW_SCALE
    max_sheet_size: int = DEFAULT_MAX_SHEET_SIDE
    jobs: int = 1  # objects at once, each in a worker process (1: in this process)
    threads: int | None = None  # render threads per object (None: the cores shared among the jobs)
    max_size: int = DEFAULT_MAX_SIZE
    scheduler: str | None = None  # a Dask scheduler's address, to render there
    scheduler_timeout: float = DEFAULT_SCHEDULER_TIMEOUT
    allow_mixed_isa: bool = False
    confine_references: bool = False  # refuse files models and descriptions name outside their folders
    watch: bool = False
    serve: int | None = None  # a port (0: any free one) to serve the output folder on
    force: bool = False  # render every object, also those whose files are up to date

    @property
    def limits(self) -> RenderLimits:
        """What each object's render is held to, wherever it renders."""
        return RenderLimits(self.max_size, self.threads)

    @property
    def cluster(self) -> ClusterTarget | None:
        """The cluster to render on, if any."""
        if self.scheduler is None:
            return None
        return ClusterTarget(self.scheduler, self.scheduler_timeout, self.allow_mixed_isa)

    @property
    def output(self) -> OutputOptions:
        """What decides an object's files beyond its task."""
        return OutputOptions(self.canvas, self.exports, self.preview_scale, self.max_sheet_size)
