"""The tool's error types, all in this module: problems a user can fix (in
their input, or in the cluster they named) under one base class, K4Error;
ObjectBug, a bug in the tool, apart from them; and what is said of them."""

from __future__ import annotations

import traceback
import unicodedata
from pathlib import Path

# Characters that reorder the text around them on a terminal or a page.
BIDI_CONTROLS = frozenset("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")


def terminal_text(text: str) -> str:
    """`text` as a terminal may be given it: control characters (ESC, BEL,
    CR, newlines) and bidi controls written as escapes, so that nothing a
    file or a worker says can move the cursor, retitle the window or turn
    the text around."""
    if text.isprintable():
        return text
    return "".join(
        c.encode("unicode_escape").decode("ascii") if unicodedata.category(c) == "Cc" or c in BIDI_CONTROLS else c
        for c in text
    )


def shown_path(path: str) -> str:
    """A path as one line of text: quoted and escaped when it holds control
    characters (a newline in a file name must not split the message)."""
    return repr(path) if any(unicodedata.category(c) == "Cc" for c in path) else path


# References longer than this are shown cut in messages.
LONGEST_SHOWN = 4096


def quoted(reference: str) -> str:
    """A reference from a model file in quotes as the file writes it: a
    Windows path keeps its single backslashes; only control characters are
    escaped, so that a message stays on one line. A reference longer than
    any path is cut, with its length said."""
    cut = len(reference) > LONGEST_SHOWN
    shown = "".join(
        c.encode("unicode_escape").decode("ascii") if unicodedata.category(c) == "Cc" else c
        for c in (reference[: LONGEST_SHOWN // 2] if cut else reference)
    )
    return f"'{shown}...' ({len(reference)} characters)" if cut else f"'{shown}'"


class K4Error(Exception):
    """Every error this package raises on purpose; str() is one line."""


class InputError(K4Error):
    """A model file, description, path or option that cannot be used.

    Printed as one line, `PATH: reason`. Picklable, so it can travel back
    from a worker process.
    """

    def __init__(self, path: Path | str | None, reason: str) -> None:
        super().__init__(path, reason)
        self.path = None if path is None else str(path)
        self.reason = reason

    def __str__(self) -> str:
        return self.reason if self.path is None else f"{shown_path(self.path)}: {self.reason}"


class ClusterError(K4Error):
    """The cluster cannot be used; str() is the one-line reason."""


class UsageError(K4Error):
    """A command line that cannot be used; str() is argparse's reason."""


class WorkerDied(K4Error):
    """The worker process rendering an object ended without a reply."""


class GltfInvalid(K4Error):
    """A glTF structure the loader cannot use; the message says what is wrong."""


class PlyError(K4Error, ValueError):
    """What keeps a PLY file from loading, in words."""


class MessageTooLarge(ValueError):
    """A message from the loader whose lengths say more than the reader takes."""


class ObjectBug(Exception):
    """An unexpected exception while handling one object: a bug in the tool,
    not something a user can fix, so deliberately not a K4Error. Carried
    back with its traceback as text, so it can be shown after the other
    objects are done, also when it happened in another process."""

    def __init__(self, summary: str, details: str) -> None:
        super().__init__(summary, details)
        self.summary = summary
        self.details = details

    def __str__(self) -> str:
        return self.summary


def bug_from(error: BaseException) -> ObjectBug:
    text = "".join(traceback.format_exception(error))
    return ObjectBug(f"{type(error).__name__}: {error}".rstrip(": "), text)
