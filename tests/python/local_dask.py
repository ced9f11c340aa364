"""A real Dask scheduler and workers on this machine, for the tests and the
cluster benchmark."""

from __future__ import annotations

import contextlib
import socket
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


@contextlib.contextmanager
def dask_cluster(cwd: Path, workers: int = 2, preload: Path | None = None) -> Iterator[str]:
    """A scheduler and `workers` one-thread worker processes started in
    `cwd`, each running the `preload` file if given; yields the scheduler's address."""
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    preloaded = ["--preload", str(preload)] if preload is not None else []
    scheduler = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", str(port)]
        + ["--no-dashboard", *preloaded],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    worker = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nworkers", str(workers)]
        + ["--nthreads", "1", "--no-dashboard", *preloaded],
        cwd=cwd,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        yield address
    finally:
        for p in (worker, scheduler):
            p.terminate()
            p.wait(timeout=60)
