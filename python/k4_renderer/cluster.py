"""Rendering objects on a Dask cluster: one of worker processes on this
machine, or an existing one reached by its scheduler's address.

The unit of work is one loaded object with all its views. The client loads
the models, so workers need no access to the input files, and writes every
file from the results, so they need none to the output folder either.
"""

from __future__ import annotations

import contextlib
import logging
import os
from collections import Counter
from typing import Iterator
from urllib.parse import urlsplit

from distributed import Client, LocalCluster, get_worker

from k4_renderer.render import PreparedObject, render_prepared
from k4_renderer.task import ObjectResult


def local_threads(jobs: int) -> int:
    """Render threads per worker so that workers x threads = cores."""
    return max(1, (os.cpu_count() or 1) // jobs)


@contextlib.contextmanager
def open_client(jobs: int, scheduler: str | None) -> Iterator[Client]:
    """A client of the cluster at `scheduler`, or of a local cluster of
    `jobs` worker processes that is closed again on the way out."""
    if scheduler is not None:
        with Client(scheduler, timeout="10s") as client:  # type: ignore[no-untyped-call]
            yield client
        return
    # One task at a time per worker process; the module's own threads share
    # the cores. No dashboard: nobody looks at it during a batch.
    cluster = LocalCluster(n_workers=jobs, threads_per_worker=1, processes=True,  # type: ignore[no-untyped-call]
                           dashboard_address=None, silence_logs=logging.ERROR)
    with cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
        yield client


def threads_by_host(client: Client) -> dict[str, int]:
    """For each worker host: its cores shared among its worker processes."""
    cores: dict[str, int] = client.run(os.cpu_count)
    hosts = Counter(_host(address) for address in cores)
    return {_host(address): max(1, (n or 1) // hosts[_host(address)]) for address, n in cores.items()}


def _host(address: str) -> str:
    return urlsplit(address).hostname or address


def render_on_worker(prepared: PreparedObject, threads: int | None,
                     host_threads: dict[str, int] | None = None) -> ObjectResult:
    """The task function: runs on a worker and returns encoded sprites."""
    if threads is None and host_threads:
        threads = host_threads.get(_host(get_worker().address))
    return render_prepared(prepared, threads)
