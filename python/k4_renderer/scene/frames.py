"""The frame plan of an animated object: which clips render, at which
times, and how long each frame shows. Every limit applies here, whatever
asked for the frames (a count, a rate or a list of times), before a frame
is posed."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from k4_renderer.core.defaults import DEFAULT_FRAMES, MAX_CLIP_SECONDS, MAX_CLIPS, MAX_FRAMES
from k4_renderer.core.errors import InputError
from k4_renderer.core.names import safe_part, unique_part
from k4_renderer.core.notes import Note, said
from k4_renderer.formats.animation import Clip
from k4_renderer.formats.loaded import Poser
from k4_renderer.inputs.task import AnimationSpec

# How far short of a whole frame a clip's length may fall and still give it.
FRAME_SLACK = 1e-3

# A frame's length when no rate is asked for, to tell a clip from a pose:
# Blender's default scene rate, at which its exporters key.
SOURCE_FPS = 24.0


def _too_short(clip: Clip, spec: AnimationSpec) -> bool:
    return clip.duration * (spec.fps or SOURCE_FPS) + FRAME_SLACK < 1.0


def chosen_clips(spec: AnimationSpec, model: Poser) -> list[Clip]:
    """The clips to render: those asked for by name, else every clip that
    moves something for at least one frame."""
    if spec.clips:
        return [model.clip(name) for name in spec.clips]
    return [c for c in model.animated_clips if not _too_short(c, spec)]


def left_out_notes(source: Path, spec: AnimationSpec, model: Poser) -> list[Note]:
    """A line for each clip chosen_clips leaves out for being shorter than a frame."""
    if spec.clips:
        return []
    rate = spec.fps or SOURCE_FPS
    return [
        said(
            source,
            f"clip {c.name!r} is {c.duration:g} s long, shorter than one frame at {rate:g} frames "
            "a second; left out (name it with --clip or a description's clips to render it)",
        )
        for c in model.animated_clips
        if _too_short(c, spec)
    ]


def renamed_clips(source: Path, spec: AnimationSpec, model: Poser) -> dict[int, str]:
    """The description's names for clips, by the id of the clip each names."""
    renamed: dict[int, str] = {}
    for old, new in spec.rename:
        clip = model.clip(old)
        if renamed.get(id(clip), new) != new:
            raise InputError(source, f"animation.rename: clip {clip.name!r} is given two names")
        renamed[id(clip)] = new
    return renamed


def clip_labels(clips: list[Clip], renamed: dict[int, str] | None = None) -> list[str]:
    """The name each clip's sprites carry: the description's for it (those
    are unique already), else the action's, made fit for file names and
    unique among them."""
    renamed = renamed or {}
    taken = {new.lower() for new in renamed.values()}
    given: set[int] = set()
    labels = []
    for clip in clips:
        if id(clip) in renamed and id(clip) not in given:
            given.add(id(clip))
            labels.append(renamed[id(clip)])
        else:
            labels.append(unique_part(safe_part(clip.action_name), taken))
    return labels


def shorter_than_a_frame(clip: Clip) -> bool:
    """Whether chosen_clips leaves `clip` out when no rate is asked for."""
    return _too_short(clip, AnimationSpec())


def frame_times(duration: float, frames: int | None, fps: float | None, looping: bool = True) -> list[float]:
    """Evenly over a clip of `duration` seconds: `frames` of them (the end
    left out for a loop, so the last frame does not repeat the first) or
    one every 1 / fps."""
    if fps is not None:
        # Key times are single precision: a 1 s clip can be 0.99999996 s
        # long. A thousandth of a frame short still counts as the whole frame.
        count = max(1, int(np.floor(duration * fps + FRAME_SLACK)) + (0 if looping else 1))
        return [k / fps for k in range(count)]
    n = frames if frames is not None else DEFAULT_FRAMES
    if n <= 1 or duration <= 0:
        return [0.0]
    step = duration / n if looping else duration / (n - 1)
    return [k * step for k in range(n)]


def plan_clips(source: Path, spec: AnimationSpec, clips: list[Clip]) -> list[tuple[Clip, list[float]]]:
    """Each clip to render with the times of its frames; InputError naming
    `source` when that would be more clips or frames than any object renders."""
    if len(clips) > MAX_CLIPS:
        raise InputError(source, f"has {len(clips)} animation clips to render (at most {MAX_CLIPS}; --clip names some)")
    plan = []
    for clip in clips:
        if not 0 <= clip.duration <= MAX_CLIP_SECONDS:
            raise InputError(
                source,
                f"clip {clip.name!r} is {clip.duration:g} s long (at most {MAX_CLIP_SECONDS} s); "
                "its keys' times are not ones a clip can have",
            )
        if spec.times:
            times = list(spec.times)
        else:
            if spec.fps is not None and not clip.duration * spec.fps + FRAME_SLACK < MAX_FRAMES + 1:
                raise InputError(
                    source,
                    f"clip {clip.name!r} at {spec.fps:g} frames a second would be more than {MAX_FRAMES} frames "
                    f"({clip.duration:g} s); give a lower rate or a number of frames",
                )
            times = frame_times(clip.duration, spec.frames or (None if spec.fps else DEFAULT_FRAMES), spec.fps)
        plan.append((clip, times))
    return plan


def frame_durations(times: list[float], duration: float) -> list[int]:
    """How long each frame shows, in whole milliseconds: until the next one,
    and the last until the clip's end (or as long as the one before it).
    Each frame's start and end are rounded to the millisecond, not its
    length, so the frames add up to the clip exactly (at 12 frames a second
    83, 84, 83 ms ..., where rounding lengths gave 83 each and lost a
    millisecond every three frames)."""
    ends = times[1:] + [
        duration if duration > times[-1] else times[-1] + (times[-1] - times[-2] if len(times) > 1 else 0.1)
    ]
    return [max(1, round(end * 1000) - round(start * 1000)) for start, end in zip(times, ends)]
