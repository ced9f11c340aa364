"""The one error type for problems a user can fix in their input."""

from __future__ import annotations

from pathlib import Path


class InputError(Exception):
    """A model file, description, path or option that cannot be used.

    Printed as one line, `PATH: reason`. Picklable, so it can travel back
    from a worker process.
    """

    def __init__(self, path: Path | str | None, reason: str) -> None:
        super().__init__(path, reason)
        self.path = None if path is None else str(path)
        self.reason = reason

    def __str__(self) -> str:
        return self.reason if self.path is None else f"{self.path}: {self.reason}"
