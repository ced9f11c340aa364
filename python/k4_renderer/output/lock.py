"""One run writes to an output folder at a time: a second run into the same
folder is refused at once, rather than leaving an object whose metadata
comes from one run and its sprites from both. The lock is on the folder
itself, so nothing is left in it."""

from __future__ import annotations

import fcntl
import os
from pathlib import Path

from k4_renderer.core.errors import InputError


class FolderLock:
    """Held until closed or the process ends (the system lets go of it even after kill -9)."""

    def __init__(self, fd: int) -> None:
        self._fd: int | None = fd

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> FolderLock:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


def hold_folder(out: Path) -> FolderLock:
    """Takes the output folder's lock for this process."""
    try:
        fd = os.open(out, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise InputError(out, f"cannot lock the output folder: {e.strerror or e}") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise InputError(
            out, "another k4-render run is writing to this folder; wait for it to end or give another --out"
        ) from None
    return FolderLock(fd)
