"""Child processes that end with the process that started them: a worker
or a loader must never go on rendering or reading after its run stopped,
however the run stopped (Ctrl-C, SIGTERM, SIGHUP, SIGKILL)."""

from __future__ import annotations

import ctypes
import os
import signal

PR_SET_PDEATHSIG = 1


def die_with_parent(parent: int) -> None:
    """Ends this process when `parent` (the process that started it) ends.
    Linux only; elsewhere a child outlives a killed parent."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:  # it ended before the line above
        os._exit(1)


def usable_cores() -> int:
    """The CPUs this process may run on (its affinity, as taskset or a
    container's CPU set gives it), not every CPU the machine has."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # not on Linux
        return os.cpu_count() or 1


def narrower_than_the_machine() -> int | None:
    """usable_cores() where that is fewer than the machine has, else None
    (the renderer's own default, every core or TOVREL_K4_NUM_THREADS, holds)."""
    if "TOVREL_K4_NUM_THREADS" in os.environ:
        return None
    cores = usable_cores()
    return cores if cores < (os.cpu_count() or cores) else None
