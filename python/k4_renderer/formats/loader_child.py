"""The loader process: reads model files, one request at a time, for the
process that started it (formats.contained). Whatever a file does to it
(a crash, an abort, a stack overflow, a runaway allocation or loop) ends
this process, not the run.

A message is a pickle and the buffers it holds out of band (a model's
arrays are written as they are, not copied into the pickle): the count of
parts and each part's length in 8 bytes each, then the parts.
"""

from __future__ import annotations

import io
import os
import pickle
import resource
import signal
import struct
import sys
from pathlib import Path
from typing import IO, Any

from k4_renderer.core.processes import die_with_parent

HEADER = struct.Struct("<Q")


class MessageTooLarge(ValueError):
    """A message whose lengths say more than the reader takes."""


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


def message(parts: list[bytearray]) -> Any:
    """The object a message's parts hold (a request: the parent is trusted)."""
    return pickle.Unpickler(io.BytesIO(parts[0]), buffers=parts[1:]).load()


def _limit(kind: int, soft: int) -> None:
    _, hard = resource.getrlimit(kind)
    if hard != resource.RLIM_INFINITY:
        soft = min(soft, hard)
    resource.setrlimit(kind, (soft, hard))


def _cpu_used() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def _clips(path: Path, max_texture_size: int) -> Any:
    from k4_renderer.formats.importer import ImportedModel

    return ImportedModel(path, max_texture_size).clips


def _load(path: Path, max_texture_size: int) -> Any:
    from k4_renderer.formats.load import load

    return load(path, max_texture_size)


# What a request may ask for: a model as formats.load reads it, or the
# clips of a file the importer reads.
WORK = {"load": _load, "clips": _clips}


def _answer(work: str, path: str, max_texture_size: int, confined: bool) -> tuple[Any, ...]:
    from k4_renderer.core.errors import InputError
    from k4_renderer.formats.assets import references_confined

    try:
        with references_confined(confined):
            return ("ok", WORK[work](Path(path), max_texture_size))
    except InputError as e:
        return ("input", e.path, e.reason)
    except MemoryError:
        return ("memory",)
    except RecursionError:
        return ("input", path, "is nested too deeply to read")
    except Exception as e:  # a bug in a reader, told with its traceback
        from k4_renderer.core.failures import bug_from

        bug = bug_from(e)
        return ("bug", bug.summary, bug.details)


def main() -> None:
    # Ctrl-C is the parent's to handle: it ends this process when it needs to.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    die_with_parent(int(sys.argv[2]))
    replies = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)  # anything a library prints goes to stderr, not into the replies
    sys.stdout = sys.stderr
    _limit(resource.RLIMIT_CORE, 0)
    memory = int(sys.argv[1])
    # AddressSanitizer reserves terabytes of address space for itself.
    if memory > 0 and "ASAN_OPTIONS" not in os.environ:
        _limit(resource.RLIMIT_AS, memory)
    requests = sys.stdin.buffer
    import k4_renderer.formats.load  # noqa: F401  (imported before the first file's CPU time starts)

    while (request := read_message(requests)) is not None:
        work, path, folder, max_texture_size, confined, cpu_seconds = message(request)
        # A file that loops is stopped by SIGXCPU after cpu_seconds of its own.
        _limit(resource.RLIMIT_CPU, int(_cpu_used()) + 1 + cpu_seconds)
        try:
            os.chdir(folder)
        except OSError as e:
            reply: tuple[Any, ...] = ("input", path, f"cannot be read: the working folder is gone ({e.strerror})")
        else:
            reply = _answer(work, path, max_texture_size, confined)
        try:
            write_message(replies, reply)
        except MemoryError:
            reply = ("memory",)
            write_message(replies, reply)
        if reply[0] == "memory":
            # What was left of the address space may stay scattered; the
            # next file gets a process of its own.
            return


if __name__ == "__main__":
    main()
