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
from k4_renderer.errors import InputError
from k4_renderer.extent import MAX_SIZE_LIMIT
from k4_renderer.task import ObjectResult, ObjectTask, SpriteResult

_MAX_WARNINGS = 1000
_MAX_WARNING_CHARS = 1000
_OFFSET_LIMIT = 2**31


def _int(value: Any, low: int, high: int) -> int | None:
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool) and low <= int(value) <= high:
        return int(value)
    return None


def _seconds(value: Any) -> float:
    return float(value) if isinstance(value, (int, float)) and math.isfinite(value) and value >= 0 else 0.0


def _printable(line: str) -> str:
    # A warning goes to the user's terminal: no escape sequences, one line.
    clean = "".join(c if unicodedata.category(c) != "Cc" else " " for c in line)
    return clean[:_MAX_WARNING_CHARS]


def accept_result(reply: Any, task: ObjectTask) -> ObjectResult:
    """The worker's reply for `task`, checked, named by the task; InputError
    naming the task's source when the reply is not a result for it."""

    def bad(reason: str) -> InputError:
        return InputError(task.source, f"the worker's reply is not a render of this object ({reason})")

    if not isinstance(reply, ObjectResult):
        raise bad(f"got {type(reply).__name__}")
    expected = task.views.sprite_names()
    if not isinstance(reply.sprites, list) or len(reply.sprites) > len(expected):
        raise bad("wrong number of sprites")
    if reply.complete is not True and reply.complete is not False:
        raise bad("no completion flag")
    if reply.complete and len(reply.sprites) != len(expected):
        raise bad(f"{len(reply.sprites)} sprites for {len(expected)} views")
    sprites = []
    for name, s in zip(expected, reply.sprites):
        if not isinstance(s, SpriteResult) or s.name != name:
            raise bad(f"expected sprite {name!r}")
        width, height = _int(s.width, 1, MAX_SIZE_LIMIT), _int(s.height, 1, MAX_SIZE_LIMIT)
        x, y = _int(s.x_offset, -_OFFSET_LIMIT, _OFFSET_LIMIT - 1), _int(s.y_offset, -_OFFSET_LIMIT, _OFFSET_LIMIT - 1)
        if width is None or height is None or x is None or y is None:
            raise bad(f"sprite {name!r} has an impossible size or offset")
        pixels = s.pixels
        if not isinstance(pixels, np.ndarray) or pixels.dtype != np.uint8 or pixels.shape != (height, width):
            raise bad(f"sprite {name!r} does not hold {width} x {height} palette indices")
        sprites.append(SpriteResult(name, width, height, x, y, np.ascontiguousarray(pixels), b"", _seconds(s.seconds)))
    warnings = reply.warnings if isinstance(reply.warnings, list) else []
    lines = [_printable(w) for w in warnings[:_MAX_WARNINGS] if isinstance(w, str)]
    if reply.isa not in k4.ISA_CLASSES:
        raise bad("no instruction-set class")
    return ObjectResult(task.name, task.source, sprites, lines, _seconds(reply.load_seconds),
                        _seconds(reply.render_seconds), task.upt, reply.complete, reply.isa)
