"""Checking what a worker sends back before a byte of it is written.

A worker on a cluster is another machine: its reply is untrusted input.
Names and the source always come from the task the client sent; the reply
supplies only pixels, sizes, offsets, timings and warnings, and each is
checked to be what the task asked for.
"""

from __future__ import annotations

import math
import unicodedata
from typing import Any

import numpy as np

import _k4_renderer as k4
from k4_renderer.batch.split import PartResult
from k4_renderer.core.defaults import MAX_CLIPS, MAX_FRAMES, MAX_SIZE_LIMIT
from k4_renderer.core.errors import InputError
from k4_renderer.core.names import MAX_FULL_NAME_CHARS, safe_part
from k4_renderer.inputs.task import ObjectTask
from k4_renderer.scene.extent import Bounds
from k4_renderer.scene.result import ClipFrames, ObjectResult, SpriteResult, sprite_ids

_MAX_WARNINGS = 1000
_MAX_WARNING_CHARS = 1000
_OFFSET_LIMIT = 2**31


# Files one object may say it read.
_MAX_INPUTS = 100_000


def _int(value: Any, low: int, high: int) -> int | None:
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool) and low <= int(value) <= high:
        return int(value)
    return None


def _seconds(value: Any) -> float:
    return float(value) if isinstance(value, (int, float)) and math.isfinite(value) and value >= 0 else 0.0


def printable(line: str) -> str:
    # A warning goes to the user's terminal: no escape sequences, one line.
    clean = "".join(c if unicodedata.category(c) != "Cc" else " " for c in line)
    return clean[:_MAX_WARNING_CHARS]


def _checked_clips(clips: Any) -> list[ClipFrames] | None:
    """A reply's clips if they are clips we could have made, else None."""
    # More clips or frames than any object renders are not a render of it.
    if not isinstance(clips, list) or len(clips) > MAX_CLIPS:
        return None
    checked: list[ClipFrames] = []
    taken: set[str] = set()
    for c in clips:
        if not isinstance(c, ClipFrames) or not isinstance(c.name, str) or safe_part(c.name) != c.name:
            return None
        if not isinstance(c.full_name, str) or len(c.full_name) > MAX_FULL_NAME_CHARS:
            return None
        if c.name.lower() in taken or not isinstance(c.times, list) or not isinstance(c.durations_ms, list):
            return None
        taken.add(c.name.lower())
        if len(c.times) > MAX_FRAMES or len(c.durations_ms) != len(c.times) or not c.times:
            return None
        times = [_seconds(t) for t in c.times]
        durations = [_int(d, 1, 24 * 3600 * 1000) for d in c.durations_ms]
        if any(d is None for d in durations):
            return None
        kept = [int(d) for d in durations if d is not None]
        checked.append(ClipFrames(c.name, _seconds(c.duration), times, kept, full_name=str(c.full_name)))
    return checked


def not_a_render(task: ObjectTask, reason: str) -> InputError:
    return InputError(task.source, f"the worker's reply is not a render of this object ({reason})")


def accept_part(reply: Any, task: ObjectTask, clips: list[ClipFrames]) -> PartResult:
    """A worker's reply for a part (`task` with only its views, `clips`
    with only its share of the frames), checked as accept_result checks a
    whole object's; an animated part's box around its frames, too."""
    if not isinstance(reply, PartResult):
        raise not_a_render(task, f"got {type(reply).__name__}")
    if reply.needs_models is True and reply.result is None and reply.bounds is None:
        return PartResult(None, needs_models=True)
    if not clips:
        return PartResult(accept_result(reply.result, task, clips))
    bounds = _checked_bounds(reply.bounds)
    if bounds is None and reply.bounds is not None:
        raise not_a_render(task, "an impossible box around its frames")
    if reply.result is None:
        if bounds is None:
            raise not_a_render(task, "no sprites and no box around its frames")
        return PartResult(None, bounds)
    return PartResult(accept_result(reply.result, task, clips), bounds)


def _checked_bounds(bounds: Any) -> Bounds | None:
    """Two corners of finite single-precision coordinates, the first not past the second."""
    if not isinstance(bounds, tuple) or len(bounds) != 2:
        return None
    lo, hi = bounds
    for corner in (lo, hi):
        if not isinstance(corner, np.ndarray) or corner.dtype != np.float32 or corner.shape != (3,):
            return None
        if not np.isfinite(corner).all():
            return None
    if not (lo <= hi).all():
        return None
    return np.array(lo), np.array(hi)


def accept_result(reply: Any, task: ObjectTask, clips: list[ClipFrames] | None = None) -> ObjectResult:
    """The worker's reply for `task`, checked, named by the task; InputError
    naming the task's source when the reply is not a result for it. `clips`
    are the animation frames the client loaded; None takes the reply's, once
    checked (a local worker loads its own object)."""

    def bad(reason: str) -> InputError:
        return not_a_render(task, reason)

    if not isinstance(reply, ObjectResult):
        raise bad(f"got {type(reply).__name__}")
    if clips is None:
        clips = _checked_clips(getattr(reply, "clips", []))
        if clips is None:
            raise bad("impossible animation clips")
    expected = sprite_ids(task, clips)
    if not isinstance(reply.sprites, list) or len(reply.sprites) > len(expected):
        raise bad("wrong number of sprites")
    if reply.complete is not True and reply.complete is not False:
        raise bad("no completion flag")
    if reply.complete and len(reply.sprites) != len(expected):
        raise bad(f"{len(reply.sprites)} sprites for {len(expected)} views")
    sprites = []
    for sprite, s in zip(expected, reply.sprites):
        name = sprite.name
        if not isinstance(s, SpriteResult) or s.id != sprite:
            raise bad(f"expected sprite {name!r}")
        width, height = _int(s.width, 1, MAX_SIZE_LIMIT), _int(s.height, 1, MAX_SIZE_LIMIT)
        x, y = _int(s.x_offset, -_OFFSET_LIMIT, _OFFSET_LIMIT - 1), _int(s.y_offset, -_OFFSET_LIMIT, _OFFSET_LIMIT - 1)
        if width is None or height is None or x is None or y is None:
            raise bad(f"sprite {name!r} has an impossible size or offset")
        pixels = s.pixels
        if not isinstance(pixels, np.ndarray) or pixels.dtype != np.uint8 or pixels.shape != (height, width):
            raise bad(f"sprite {name!r} does not hold {width} x {height} palette indices")
        sprites.append(SpriteResult(sprite, width, height, x, y, np.ascontiguousarray(pixels), _seconds(s.seconds)))
    warnings = reply.warnings if isinstance(reply.warnings, list) else []
    lines = [printable(w) for w in warnings[:_MAX_WARNINGS] if isinstance(w, str)]
    if reply.isa not in k4.ISA_CLASSES:
        raise bad("no instruction-set class")
    return ObjectResult.of(
        task,
        sprites=sprites,
        warnings=lines,
        load_seconds=_seconds(reply.load_seconds),
        render_seconds=_seconds(reply.render_seconds),
        complete=reply.complete,
        isa=reply.isa,
        clips=clips,
        inputs=_checked_inputs(getattr(reply, "inputs", ())),
    )


def _checked_inputs(inputs: Any) -> tuple[str, ...]:
    """The files a reply says its object read: paths, a bounded number of
    them; nothing else is taken (they decide only what --watch follows)."""
    if not isinstance(inputs, tuple | list):
        return ()
    return tuple(p for p in inputs[:_MAX_INPUTS] if isinstance(p, str) and 0 < len(p) <= 4096 and "\0" not in p)
