"""Keeping one object's failure to that object.

Work on an object runs guarded: a user's problem (an InputError, running
out of memory) stays what it is, while anything else is a bug in the tool,
carried back as an ObjectBug with its traceback as text.
"""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import TypeVar

from k4_renderer.core.errors import InputError, bug_from

T = TypeVar("T")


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
