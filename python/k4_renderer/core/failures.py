"""Keeping one object's failure to that object.

Work on an object runs guarded: a user's problem (an InputError, running
out of memory) stays what it is, while anything else is a bug in the tool,
carried back as an ObjectBug with its traceback as text, so it can be shown
after the other objects are done, also when it happened in another process.
"""

from __future__ import annotations

import traceback
from collections.abc import Callable
from pathlib import Path
from typing import TypeVar

from k4_renderer.core.errors import InputError, K4Error

T = TypeVar("T")


class ObjectBug(K4Error):
    """An unexpected exception while handling one object."""

    def __init__(self, summary: str, details: str) -> None:
        super().__init__(summary, details)
        self.summary = summary
        self.details = details

    def __str__(self) -> str:
        return self.summary


def bug_from(error: BaseException) -> ObjectBug:
    text = "".join(traceback.format_exception(error))
    return ObjectBug(f"{type(error).__name__}: {error}".rstrip(": "), text)


def guarded(source: Path, work: Callable[[], T]) -> T:
    """Runs `work` for the object from `source`: InputError passes, running
    out of memory becomes one, and any other exception an ObjectBug."""
    try:
        return work()
    except InputError:
        raise
    except MemoryError:
        raise InputError(source, "ran out of memory") from None
    except Exception as e:  # anything else is a bug, reported after the others are done
        raise bug_from(e) from None
