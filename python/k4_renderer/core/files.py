"""Reading input files safely: regular files only, and no more than a limit.

Model files, material libraries, textures, buffers and descriptions come
from users and other tools, so a path may name a FIFO, a device or a file
far larger than anything sensible. Opening a FIFO blocks until a writer
comes (and ignores Ctrl-C), so files are opened without blocking and
checked before a byte is read.
"""

from __future__ import annotations

import codecs
import hashlib
import os
import stat
from pathlib import Path

from k4_renderer.core.defaults import MiB
from k4_renderer.core.errors import InputError


def _size_text(n: int) -> str:
    return f"{n / MiB:.0f} MiB" if n >= MiB else f"{n} bytes"


_READ_FLAGS = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0)


def read_regular_file(path: Path | str, limit: int, what: str = "file") -> bytes:
    """The bytes of a regular file (symlinks to one are fine), at most
    `limit` of them; InputError naming the path otherwise."""
    try:
        fd = os.open(path, _READ_FLAGS)
    except FileNotFoundError:
        raise InputError(path, "no such file") from None
    except IsADirectoryError:
        raise InputError(path, f"is a folder, not a {what}") from None
    except OSError as e:
        raise InputError(path, f"cannot read: {e.strerror or e}") from None
    return _read_open(fd, path, limit, what)


def open_in(folder: Path | str, names: list[str]) -> int:
    """A descriptor of folder/names[0]/names[1]/..., opened from `folder`
    down one name at a time and never through a link (a file planted in an
    output folder may link anywhere, or be swapped for a link meanwhile);
    without blocking, so a FIFO is opened and can be told apart. OSError
    (ValueError for a NUL) otherwise."""
    if not names or any(n in ("", ".", "..") or os.sep in n for n in names):
        raise FileNotFoundError(f"not a path inside the folder: {'/'.join(names)!r}")
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | getattr(os, "O_CLOEXEC", 0))
    try:
        for name in names[:-1]:
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0), dir_fd=fd)
            os.close(fd)
            fd = inner
        return os.open(names[-1], _READ_FLAGS | os.O_NOFOLLOW, dir_fd=fd)
    finally:
        os.close(fd)


def read_file_in(folder: Path, name: str, limit: int, what: str = "file") -> bytes:
    """The bytes of the regular file `name` right inside `folder`, never
    through a link, at most `limit` of them; InputError naming the path otherwise."""
    path = folder / name
    if os.sep in name or name in ("", ".", ".."):
        raise InputError(path, f"is not a plain file name; expected a {what}")
    try:
        fd = open_in(folder, [name])
    except FileNotFoundError:
        raise InputError(path, "no such file") from None
    except OSError as e:
        why = "is a link; only files inside the folder are read" if os.path.islink(path) else e.strerror or e
        raise InputError(path, f"cannot read: {why}") from None
    return _read_open(fd, path, limit, what)


def _read_open(fd: int, path: Path | str, limit: int, what: str) -> bytes:
    try:
        info = os.fstat(fd)
        if stat.S_ISDIR(info.st_mode):
            raise InputError(path, f"is a folder, not a {what}")
        if not stat.S_ISREG(info.st_mode):
            raise InputError(path, f"is not a regular file (a device, pipe or socket); expected a {what}")
        if info.st_size > limit:
            raise InputError(path, f"is {_size_text(info.st_size)}, more than the limit of {_size_text(limit)}")
        # Read one byte past the limit, so a file that grows meanwhile is still caught.
        chunks = []
        left = limit + 1
        while left > 0:
            chunk = os.read(fd, min(left, 16 * MiB))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        data = b"".join(chunks)
    except OSError as e:
        raise InputError(path, f"cannot read: {e.strerror or e}") from None
    finally:
        os.close(fd)
    if len(data) > limit:
        raise InputError(path, f"is more than the limit of {_size_text(limit)}")
    return data


# What file_digest gives for a path where no file is.
ABSENT = "absent"


def file_digest(path: Path | str) -> str | None:
    """The SHA-256 of a regular file's bytes (hex), ABSENT where nothing
    is, None for anything that cannot be read as a regular file. Opened as
    read_regular_file does, so a FIFO planted there never blocks."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        return ABSENT
    except (OSError, ValueError):  # ValueError: a NUL in the name
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        with os.fdopen(os.dup(fd), "rb") as f:
            return hashlib.file_digest(f, "sha256").hexdigest()
    except OSError:
        return None
    finally:
        os.close(fd)


def is_inside(folder: str, path: Path | str) -> bool:
    """Whether `path`, its links resolved, is inside the resolved `folder`
    (not the folder itself)."""
    resolved = os.path.realpath(path)
    return resolved.startswith(folder.rstrip("/") + "/")


def is_regular_file(path: Path) -> bool:
    """True for a regular file or a symlink to one; never opens the path."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def _utf16(data: bytes) -> str | None:
    """UTF-16 text, which Windows tools save as "Unicode", known by its
    byte-order mark; None for anything else."""
    if data.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
        return data.decode("utf-16", errors="replace")
    return None


def decode_text(data: bytes) -> str:
    """Text in UTF-8 (with or without a byte-order mark), UTF-16 with its
    mark, or else Latin-1.

    Exporters on Windows still write names in the local 8-bit code page;
    Latin-1 never fails and gets the common Western letters right.
    """
    wide = _utf16(data)
    if wide is not None:
        return wide
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def as_utf8(data: bytes) -> bytes:
    """Text bytes as UTF-8 without a byte-order mark, transcoded from UTF-16
    (with its mark) or from Latin-1 where they are not UTF-8."""
    wide = _utf16(data)
    if wide is not None:
        return wide.encode("utf-8")
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1").encode("utf-8")
    return data[3:] if data.startswith(codecs.BOM_UTF8) else data
