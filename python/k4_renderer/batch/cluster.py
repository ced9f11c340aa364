"""Rendering objects on an existing Dask cluster, reached by its
scheduler's address.

The unit of work is one part of a loaded object (see split). The client
loads the models, so workers need no access to the input files, and writes
every file from the results, so they need none to the output folder either.

Dask waits without limit in several places (a peer that accepts a
connection and never answers, a scheduler without workers, a scheduler that
stops answering), so everything here that talks to a remote cluster has a
deadline of its own and fails with a one-line ClusterError.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import queue
import re
import ssl
import threading
import time
import warnings
from collections import Counter
from collections.abc import Callable, Iterable, Iterator
from dataclasses import replace
from typing import Any, TypeVar
from urllib.parse import urlsplit

import dask.config
import distributed
from distributed import Client, Future, get_worker
from distributed.comm.core import connect as comm_connect
from distributed.security import Security

from k4_renderer.batch.split import Part, PartResult, Source
from k4_renderer.batch.work import PlannedPart, render_unit
from k4_renderer.core.errors import ClusterError as ClusterError
from k4_renderer.core.limits import RenderLimits
from k4_renderer.core.processes import usable_cores
from k4_renderer.core.records import PLAIN_CALLABLES, PLAIN_CLASSES, Rules, read_records

T = TypeVar("T")

ADDRESS_FORMS = "tcp://host:port, tls://host:port or host:port"
TLS_SETTINGS = (
    "DASK_DISTRIBUTED__COMM__TLS__CA_FILE, DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT "
    "and DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY"
)

# What anything the cluster sends this client may hold: a part's result
# (the package's records and arrays), a task's error (the package's, Dask's
# and the built-in exceptions, with tblib's tracebacks), an answer to a
# question put to every worker, Dask's own headers (the type of a value).
_PLAIN_TYPES = ("tuple", "list", "dict", "bytes", "str", "int", "float", "bool", "complex", "set", "frozenset")
REPLY_RULES = Rules(
    "a reply from the cluster",
    ("k4_renderer.",),
    classes=PLAIN_CLASSES
    | {("builtins", name) for name in _PLAIN_TYPES}
    | {("tblib", name) for name in ("Traceback", "Frame", "Code")},
    exception_modules=("k4_renderer.", "distributed.", "dask.", "tblib", "concurrent.futures", "asyncio"),
    callables=PLAIN_CALLABLES
    | {
        ("tblib.pickling_support", name)
        for name in ("unpickle_traceback", "unpickle_exception", "unpickle_exception_with_attrs")
    },
)


@contextlib.contextmanager
def _replies_as_records() -> Iterator[None]:
    """While the block runs, whatever this process unpickles of what Dask
    brings (results, errors, answers) is rebuilt under REPLY_RULES: a worker
    is another machine, and Dask would unpickle anything it sent. A client
    made meanwhile takes no "print" or "warn" events from workers: Dask
    prints their text as it comes and unpickles their warnings freely."""
    from distributed import client as dask_client
    from distributed.protocol import pickle as dask_pickle

    def loads(x: Any, *, buffers: Any = ()) -> Any:
        return read_records(x, list(buffers), REPLY_RULES)

    # The client module holds its own name for Dask's loads.
    before = dask_pickle.loads, getattr(dask_client, "loads"), Client._default_event_handlers  # noqa: B009
    dask_pickle.loads = loads
    setattr(dask_client, "loads", loads)  # noqa: B010
    Client._default_event_handlers = {}
    try:
        yield
    finally:
        dask_pickle.loads, client_loads, Client._default_event_handlers = before
        setattr(dask_client, "loads", client_loads)  # noqa: B010


_HOST = re.compile(r"\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9_](?:[A-Za-z0-9_.-]*[A-Za-z0-9_])?")


def scheduler_address(address: str) -> str:
    """`address` with its scheme, or ClusterError saying what an address
    looks like."""

    def refuse(why: str) -> ClusterError:
        return ClusterError(f"{address}: not a scheduler address ({why}); it looks like {ADDRESS_FORMS}")

    scheme, sep, location = address.partition("://")
    if not sep:
        scheme, location = _default_scheme(), address
    scheme = scheme.lower()
    if scheme in ("http", "https"):
        raise refuse(f"{scheme}:// is for web pages such as the dashboard")
    if scheme not in ("tcp", "tls"):
        raise refuse(f"unknown scheme {scheme}://")
    host, colon, port = location.rpartition(":")
    if not colon:
        raise refuse("no port")
    if ":" in host and not host.startswith("["):
        raise refuse("an IPv6 host goes in brackets, as in [::1]:8786")
    if not _HOST.fullmatch(host):
        raise refuse(f"bad host {host!r}" if host else "no host")
    if not port.isascii() or not port.isdigit() or not 0 < int(port) < 65536:
        raise refuse(f"bad port {port!r}")
    return f"{scheme}://{host}:{int(port)}"


def _default_scheme() -> str:
    # A bare host:port means what it means to Dask itself.
    scheme = str(dask.config.get("distributed.comm.default-scheme", "tcp")).lower()
    return scheme if scheme in ("tcp", "tls") else "tcp"


def _security(address: str) -> Security:
    """Dask's certificate settings; for tls:// they must be there."""
    try:
        security = Security()  # type: ignore[no-untyped-call]
        settings = security.get_tls_config_for_role("client")  # type: ignore[no-untyped-call]
        for name in ("ca_file", "cert", "key"):
            value = settings.get(name)
            # Settings may hold the certificate itself rather than a path.
            if isinstance(value, str) and value and "\n" not in value and not os.path.isfile(value):
                raise ClusterError(f"{address}: Dask's TLS setting {name} names no file: {value}")
        args = security.get_connection_args("client")  # type: ignore[no-untyped-call]
    except (OSError, ssl.SSLError, ValueError, TypeError) as e:
        raise ClusterError(f"{address}: cannot load Dask's TLS settings: {_one_line(e)}") from None
    if address.startswith("tls://") and args.get("ssl_context") is None:
        raise ClusterError(
            f"{address}: tls:// needs the client's CA file and certificate in Dask's configuration ({TLS_SETTINGS})"
        )
    return security


@contextlib.contextmanager
def connect(address: str, timeout: float) -> Iterator[Client]:
    """A client of the scheduler at `address` with at least one worker,
    closed again on the way out.

    Raises ClusterError for a malformed address, missing TLS settings, a
    scheduler that does not answer as one within `timeout` seconds, or one
    that has no worker within the same `timeout`.
    """
    deadline = time.monotonic() + timeout
    address = scheduler_address(address)
    security = _security(address)
    with _quiet_dask(), _replies_as_records():
        identity = _identify(address, security, timeout)
        if identity.get("type") != "Scheduler":
            kind = identity.get("type") or "something else"
            raise ClusterError(f"{address}: not a scheduler but a Dask {kind}")
        # The default client, as Dask's helpers such as as_completed expect.
        client: Client = _bounded(
            lambda: Client(address, timeout=timeout, security=security),  # type: ignore[no-untyped-call]
            deadline,
            timeout,
            address,
            "cannot reach the scheduler",
        )
        try:
            _wait_for_a_worker(client, address, deadline, timeout)
            yield client
        finally:
            _close(client, timeout)


def _close(client: Client, timeout: float) -> None:
    """Closes `client` within about `timeout` seconds whatever state its
    scheduler is in (Dask's own close waits on it); what is left behind is
    Dask's to clean up at exit."""
    with contextlib.suppress(Exception):
        client.close(timeout=max(timeout, 1.0))  # type: ignore[no-untyped-call]


def _identify(address: str, security: Security, timeout: float) -> dict[str, Any]:
    """The peer's answer to 'identity', asked on a loop of its own so that a
    silent peer can be given up on cleanly."""
    args = security.get_connection_args("client")  # type: ignore[no-untyped-call]
    silent = f"no answer within {timeout:g} s"

    async def ask() -> Any:
        comm = await comm_connect(address, timeout=timeout, **args)  # type: ignore[no-untyped-call]
        try:
            # Without arguments, which workers and nannies would refuse.
            await comm.write({"op": "identity", "reply": True})
            return await comm.read()
        finally:
            comm.abort()

    async def identify() -> Any:
        try:
            return await asyncio.wait_for(ask(), timeout)
        except TimeoutError:
            reason = silent
        except Exception as e:  # whatever the peer did, it was not a scheduler's answer
            reason = _reason(e, silent)
        if reason == silent:
            reason = await _refused(address) or silent
        raise ClusterError(f"{address}: cannot reach the scheduler ({reason})")

    answer = asyncio.run(identify())
    if not isinstance(answer, dict):
        raise ClusterError(f"{address}: cannot reach the scheduler (the peer does not speak Dask)")
    return answer


async def _refused(address: str) -> str | None:
    """Why nothing at all can be reached at `address`, if so: Dask retries a
    refused connection until its time is up and then reports only that."""
    host, _, port = address.partition("://")[2].rpartition(":")
    try:
        _, writer = await asyncio.wait_for(asyncio.open_connection(host.strip("[]"), int(port)), 0.5)
    except ConnectionRefusedError:
        return "connection refused"
    except OSError as e:
        return e.strerror or None
    except TimeoutError:
        return None
    writer.close()
    return None


def _reason(error: BaseException, silent: str) -> str:
    """The most telling cause of a failed connection, on one line; `silent`
    when it only ran out of time."""
    causes = [error]
    while causes[-1].__cause__ is not None and len(causes) < 10:
        causes.append(causes[-1].__cause__)
    for e in reversed(causes):
        if isinstance(e, ssl.SSLError):
            return f"TLS handshake failed: {getattr(e, 'reason', None) or _one_line(e)}"
        if isinstance(e, ConnectionRefusedError):
            return "connection refused"
        if isinstance(e, OSError) and e.strerror:
            return e.strerror
    if any(isinstance(e, (TimeoutError, asyncio.CancelledError)) for e in causes):
        return silent
    return _one_line(error) or type(error).__name__


def _one_line(e: BaseException | str) -> str:
    return " ".join(str(e).split())


def _bounded(call: Callable[[], T], deadline: float, timeout: float, where: str, what: str) -> T:
    """call() on a thread of its own, given up on at `deadline` (the end of
    `timeout` seconds): some of Dask's blocking calls have no limit."""
    box: list[T] = []
    failure: list[BaseException] = []

    def run() -> None:
        try:
            box.append(call())
        except BaseException as e:  # handed to the waiting thread
            failure.append(e)

    thread = threading.Thread(target=run, name="k4-cluster-call", daemon=True)
    thread.start()
    thread.join(max(deadline - time.monotonic(), 0.0))
    silent = f"no answer within {timeout:g} s"
    if thread.is_alive():
        raise ClusterError(f"{where}: {what} ({silent})")
    if failure:
        raise ClusterError(f"{where}: {what} ({_reason(failure[0], silent)})") from None
    return box[0]


def _health(client: Client, seconds: float) -> tuple[int | None, str]:
    """(number of workers, "") or (None, why the scheduler cannot be asked)."""
    if client.status != "running":
        return None, "lost the connection to the scheduler"
    try:
        ask = client.scheduler.identity  # type: ignore[union-attr]
        info = client.sync(ask, n_workers=0, callback_timeout=max(seconds, 0.1))  # type: ignore[no-untyped-call]
        return int(info["n_workers"]), ""
    except TimeoutError:
        return None, "the scheduler stopped answering"
    except Exception:
        return None, "lost the connection to the scheduler"


def _wait_for_a_worker(client: Client, address: str, deadline: float, timeout: float) -> None:
    while True:
        workers, problem = _health(client, deadline - time.monotonic())
        if workers:
            return
        if time.monotonic() >= deadline:
            if workers is None:
                raise ClusterError(f"{address}: {problem} (no answer within {timeout:g} s)")
            raise ClusterError(f"{address}: the scheduler has no workers (waited {timeout:g} s)")
        time.sleep(min(0.2, max(deadline - time.monotonic(), 0.0)))


def as_completed_within(client: Client, futures: Iterable[Future[Any]], timeout: float) -> Iterator[Future[Any]]:
    """The futures as they finish, whether with a result or an error.

    Raises ClusterError once the cluster has been unusable for `timeout`
    seconds (the scheduler does not answer, or has no workers), or at once
    when the work is lost (its futures were cancelled because the connection
    to the scheduler broke). A future the scheduler cancelled while the
    connection holds (a worker died with the only copy of what it needed)
    is given back cancelled, for the caller to send again. A render that is
    slow while the cluster is well is waited for as long as it takes.
    Futures appended to a list given as `futures` while it is iterated are
    waited for too.
    """
    pending: list[Future[Any]] = futures if isinstance(futures, list) else list(futures)
    where = getattr(client.scheduler, "address", None) or "scheduler"
    finished: queue.SimpleQueue[Future[Any]] = queue.SimpleQueue()
    every = min(1.0, timeout / 4)
    registered = left = 0
    ill_since: float | None = None
    problem = ""
    next_check = time.monotonic() + every
    while True:
        while registered < len(pending):
            pending[registered].add_done_callback(finished.put)  # type: ignore[no-untyped-call]
            registered += 1
            left += 1
        if not left:
            return
        now = time.monotonic()
        if now >= next_check:
            limit = timeout if ill_since is None else ill_since + timeout - now
            workers, why = _health(client, limit)
            if workers:
                ill_since = None
            else:
                ill_since = now if ill_since is None else ill_since
                problem = (
                    f"{why} (no answer for {timeout:g} s)"
                    if workers is None
                    else f"the scheduler has no workers (waited {timeout:g} s)"
                )
            now = time.monotonic()
            if ill_since is not None and now - ill_since >= timeout:
                raise ClusterError(f"{where}: {problem}")
            next_check = now + every
        try:
            future = finished.get(timeout=max(next_check - now, 0.0))
        except queue.Empty:
            continue
        if future.cancelled() and client.status != "running":  # type: ignore[no-untyped-call]
            # Dask cancels every future of a client whose connection broke:
            # they will not finish, whatever happens to the scheduler now.
            raise ClusterError(f"{where}: lost the connection to the scheduler")
        if not future.cancelled():  # type: ignore[no-untyped-call]
            ill_since = None  # a result is proof enough that the cluster works
        left -= 1
        yield future


@contextlib.contextmanager
def _quiet_dask() -> Iterator[None]:
    """Dask logs what goes wrong with a connection, with tracebacks; here it
    is reported once, as a ClusterError."""
    # Dask's logging configuration gives some of its loggers levels of their
    # own, so silencing their parent is not enough.
    names = [
        name for name in logging.root.manager.loggerDict if name == "distributed" or name.startswith("distributed.")
    ]
    loggers = [logging.getLogger(name) for name in dict.fromkeys(["distributed", *names])]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.CRITICAL + 1)
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


@contextlib.contextmanager
def one_line_messages(say: Callable[[str], None]) -> Iterator[None]:
    """What Dask warns of while the block runs reaches `say` as one line each
    (its own run over several, with advice and links); other warnings are
    shown as ever. Dask's logging is quiet already (see connect)."""
    dask = os.path.dirname(os.path.abspath(distributed.__file__)) + os.sep
    with warnings.catch_warnings():
        shown_before = warnings.showwarning

        def shown(
            message: Warning | str,
            category: type[Warning],
            filename: str,
            lineno: int,
            file: Any = None,
            line: str | None = None,
        ) -> None:
            if os.path.abspath(filename).startswith(dask):
                say(_first_line(str(message)))
            else:
                shown_before(message, category, filename, lineno, file, line)

        warnings.showwarning = shown
        yield


def _first_line(text: str) -> str:
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    return lines[0] if lines else "(no message)"


def scatter(
    client: Client, payloads: dict[str, Any], workers: list[str] | None, timeout: float
) -> dict[str, Future[Any]]:
    """Each payload sent to one worker, once, under its key; the others
    fetch it from there when a part needs it. Straight to the workers when
    this machine can reach them, else through the scheduler. ClusterError
    when neither can take it (Dask's own time limits end a stalled transfer)."""
    where = getattr(client.scheduler, "address", None) or "scheduler"
    try:
        try:
            futures: dict[str, Future[Any]] = client.scatter(  # type: ignore[no-untyped-call]
                payloads, workers=workers, direct=True, hash=False, timeout=timeout
            )
        except (OSError, TimeoutError):
            futures = client.scatter(  # type: ignore[no-untyped-call]
                payloads, workers=workers, direct=False, hash=False, timeout=timeout
            )
    except Exception as e:  # whatever broke, it was the cluster
        reason = _reason(e, f"no answer within {timeout:g} s")
        raise ClusterError(f"{where}: cannot send the workers what they render ({reason})") from None
    return futures


def _ask_workers(client: Client, function: Callable[[], Any], timeout: float | None, what: str) -> dict[str, Any]:
    """function() run on every worker, by worker address; with a `timeout`,
    ClusterError when the workers do not all answer within it."""
    if timeout is None:
        answers: dict[str, Any] = client.run(function)
        return answers
    where = getattr(client.scheduler, "address", None) or "scheduler"
    return _bounded(
        lambda: client.run(function), time.monotonic() + timeout, timeout, where, f"cannot ask the workers for {what}"
    )


def threads_by_host(client: Client, timeout: float | None = None) -> dict[str, int]:
    """For each worker host: its cores shared among its worker processes.
    With a `timeout`, ClusterError when the workers do not all answer in it."""
    cores: dict[str, int] = _ask_workers(client, usable_cores, timeout, "their cores")
    hosts = Counter(_host(address) for address in cores)
    return {_host(address): max(1, (n or 1) // hosts[_host(address)]) for address, n in cores.items()}


def worker_isa() -> str:
    """Run on each worker: the instruction-set class it would render with."""
    import _k4_renderer

    try:
        return _k4_renderer.isa()
    except ValueError as e:
        return f"unusable ({e})"


def workers_by_isa(client: Client, timeout: float) -> dict[str, str]:
    """Each worker's address and the instruction-set class it renders with."""
    classes = _ask_workers(client, worker_isa, timeout, "their instruction-set class")
    return {address: value if isinstance(value, str) else "unknown" for address, value in classes.items()}


def _host(address: str) -> str:
    return urlsplit(address).hostname or address


def render_on_worker(
    part: Part,
    sources: list[Source],
    blobs: dict[str, bytes],
    limits: RenderLimits,
    host_threads: dict[str, int] | None = None,
) -> PartResult:
    """The task function: runs on a worker and returns the rendered sprites
    of one part of an object, given what its models are read from (their
    files' bytes by content key, sent apart, each once). Nothing reports
    its rows: the client said the object's sprites when it planned it."""
    if limits.threads is None and host_threads:
        limits = replace(limits, threads=host_threads.get(_host(get_worker().address)))
    return render_unit(PlannedPart(part, sources, blobs, limits))
