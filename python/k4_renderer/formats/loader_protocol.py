"""What the run and its loader process (formats.loader_child) say to each
other, both sides in one place: the framing of a message, the request, and
the replies, told by the loader and answered here.

A message is a pickle and the buffers it holds out of band (a model's
arrays are written as they are, not copied into the pickle): the count of
parts and each part's length in 8 bytes each, then the parts.
"""

from __future__ import annotations

import io
import pickle
import struct
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

from k4_renderer.core.errors import InputError, MessageTooLarge, ObjectBug, bug_from
from k4_renderer.core.limits import ReadLimits

HEADER = struct.Struct("<Q")


@dataclass(frozen=True)
class Request:
    """Read one model file, as formats.load reads it."""

    path: str
    folder: str  # the caller's working folder: a relative path means what it means there
    limits: ReadLimits
    cpu_seconds: int  # of its own, before SIGXCPU ends the loader


def _read_exactly(stream: IO[bytes], size: int) -> bytearray | None:
    data = bytearray(size)
    view = memoryview(data)
    done = 0
    while done < size:
        got = stream.readinto(view[done:])  # type: ignore[attr-defined]
        if not got:
            return None
        done += got
    return data


def read_message(stream: IO[bytes], max_bytes: int = 1 << 62, max_parts: int = 1 << 20) -> list[bytearray] | None:
    """One message's parts (writable, as arrays built on them may be), or
    None where the stream ends first; MessageTooLarge where it says it is
    larger than `max_bytes` (before any of that is allocated)."""
    header = _read_exactly(stream, HEADER.size)
    if header is None:
        return None
    (count,) = HEADER.unpack(header)
    if not 1 <= count <= max_parts:
        return None
    sizes = _read_exactly(stream, HEADER.size * count)
    if sizes is None:
        return None
    if sum(size for (size,) in HEADER.iter_unpack(sizes)) > max_bytes:
        raise MessageTooLarge(f"a message of more than {max_bytes} bytes")
    parts = []
    for (size,) in HEADER.iter_unpack(sizes):
        part = _read_exactly(stream, size)
        if part is None:
            return None
        parts.append(part)
    return parts


def write_message(stream: IO[bytes], message: object) -> None:
    buffers: list[pickle.PickleBuffer] = []
    data = pickle.dumps(message, protocol=5, buffer_callback=buffers.append)
    parts = [memoryview(data)] + [b.raw() for b in buffers]
    stream.write(HEADER.pack(len(parts)) + b"".join(HEADER.pack(p.nbytes) for p in parts))
    for part in parts:
        stream.write(part)
    stream.flush()


def request_of(parts: list[bytearray]) -> Request:
    """The request a message holds (from the parent, which is trusted)."""
    request = pickle.Unpickler(io.BytesIO(parts[0]), buffers=parts[1:]).load()
    assert isinstance(request, Request)
    return request


# The replies, as the loader tells them.
MEMORY: tuple[Any, ...] = ("memory",)


def reply_for(request: Request, read: Callable[[Path, ReadLimits], object]) -> tuple[Any, ...]:
    """The loader's reply: what `read` gave, or what kept it from giving it."""
    try:
        return ("ok", read(Path(request.path), request.limits))
    except InputError as e:
        return ("input", e.path, e.reason)
    except MemoryError:
        return MEMORY
    except RecursionError:
        return ("input", request.path, "is nested too deeply to read")
    except Exception as e:  # a bug in a reader, told with its traceback
        bug = bug_from(e)
        return ("bug", bug.summary, bug.details)


def answer(path: Path, reply: Any) -> object:
    """The reply, answered here: what was read, or the error it tells of."""
    match reply:
        case ("ok", found):
            return found
        case ("input", str() | None as where, str() as reason):
            raise InputError(where, reason)
        case ("bug", str() as summary, str() as details):
            raise ObjectBug(summary, details)
    raise ObjectBug(f"the loader's reply for {path} is not one it sends", repr(reply)[:200])
