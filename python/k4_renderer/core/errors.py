"""The tool's error types, under one base class: problems a user can fix
(in their input, or in the cluster they named) and what is said of them."""

from __future__ import annotations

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
