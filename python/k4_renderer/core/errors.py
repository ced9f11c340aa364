"""The tool's error types, under one base class: problems a user can fix
(in their input, or in the cluster they named) and what is said of them."""

from __future__ import annotations

import unicodedata
from pathlib import Path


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
