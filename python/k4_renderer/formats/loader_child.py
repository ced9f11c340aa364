"""The loader process: reads model files, one request at a time, for the
process that started it (formats.contained). Whatever a file does to it
(a crash, an abort, a stack overflow, a runaway allocation or loop) ends
this process, not the run. What the two say to each other is
formats.loader_protocol.
"""

from __future__ import annotations

import os
import resource
import signal
import sys
from typing import Any

from k4_renderer.core.processes import die_with_parent
from k4_renderer.formats.loader_protocol import MEMORY, read_message, reply_for, request_of, write_message


def _limit(kind: int, soft: int) -> None:
    _, hard = resource.getrlimit(kind)
    if hard != resource.RLIM_INFINITY:
        soft = min(soft, hard)
    resource.setrlimit(kind, (soft, hard))


def _cpu_used() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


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
    # Imported before the first file's CPU time starts.
    from k4_renderer.formats.load import load

    while (message := read_message(requests)) is not None:
        request = request_of(message)
        # A file that loops is stopped by SIGXCPU after cpu_seconds of its own.
        _limit(resource.RLIMIT_CPU, int(_cpu_used()) + 1 + request.cpu_seconds)
        try:
            os.chdir(request.folder)
        except OSError as e:
            reply: tuple[Any, ...] = (
                "input",
                request.path,
                f"cannot be read: the working folder is gone ({e.strerror})",
            )
        else:
            reply = reply_for(request, load)
        try:
            write_message(replies, reply)
        except MemoryError:
            reply = MEMORY
            write_message(replies, reply)
        if reply == MEMORY:
            # What was left of the address space may stay scattered; the
            # next file gets a process of its own.
            return


if __name__ == "__main__":
    main()
