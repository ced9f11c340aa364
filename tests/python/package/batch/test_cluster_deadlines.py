"""Every way of failing to use a remote Dask cluster ends within its deadline
as one ClusterError line: peers that are no scheduler, a scheduler without
workers, a cluster lost in the middle of a batch, TLS settings gone wrong."""

import contextlib
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import dask
import pytest
from distributed import Client

from k4_renderer.batch.cluster import as_completed_within, connect, scheduler_address, threads_by_host
from k4_renderer.core.errors import ClusterError
from local_dask import free_port

PYTHON = sys.executable
GRACE = 15  # beyond the deadline, for a busy machine; a hang takes far longer

# Every test here holds the code to a deadline.
pytestmark = pytest.mark.bounds


def _within(seconds: float, call):
    """call()'s result, or the exception it raised; fails the test rather
    than hang when it has neither after `seconds`."""
    outcome = []

    def run():
        try:
            outcome.append((call(), None))
        except BaseException as e:
            outcome.append((None, e))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    if not outcome:
        pytest.fail(f"still waiting after {seconds} s")
    return outcome[0]


def _fails(address: str, timeout: float) -> str:
    """The ClusterError message of connecting, which must come within the
    deadline, leaving the context included."""

    def attempt():
        with connect(address, timeout):
            pass

    _, error = _within(timeout + GRACE, attempt)
    assert isinstance(error, ClusterError), error
    return str(error)


def _assert_one_line(message: str) -> None:
    assert message and "\n" not in message and "Traceback" not in message


# -- peers that are not schedulers ------------------------------------------


@pytest.fixture
def silent_server():
    """Accepts connections on 127.0.0.1 and never says a word."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.1)
    stop = threading.Event()
    accepted = []

    def accept():
        while not stop.is_set():
            with contextlib.suppress(TimeoutError, OSError):
                accepted.append(listener.accept()[0])

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield f"tcp://127.0.0.1:{listener.getsockname()[1]}"
    stop.set()
    thread.join(5)
    for s in [*accepted, listener]:
        s.close()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def http_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _QuietHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join(5)


@pytest.mark.slow
@pytest.mark.parametrize(
    "peer, reason",
    [
        ("silent_server", "cannot reach the scheduler (no answer within 2 s)"),
        ("http_server", "cannot reach the scheduler ("),
        ("nothing", "cannot reach the scheduler (connection refused)"),
    ],
)
def test_a_peer_that_is_no_scheduler_fails_within_the_deadline(request, peer, reason):
    if peer == "nothing":
        address = f"tcp://127.0.0.1:{free_port()}"
    else:
        address = request.getfixturevalue(peer)
    message = _fails(address, 2)
    _assert_one_line(message)
    assert message.startswith(f"{scheduler_address(address)}: {reason}")


@pytest.mark.parametrize(
    "address, reason",
    [
        ("http://127.0.0.1:8787", "http:// is for web pages such as the dashboard"),
        ("https://sched.example:8786", "https:// is for web pages such as the dashboard"),
        ("notaurl", "no port"),
        ("tcp://127.0.0.1", "no port"),
        ("udp://127.0.0.1:8786", "unknown scheme udp://"),
        ("tcp://:8786", "no host"),
        ("tcp://a b:8786", "bad host 'a b'"),
        ("127.0.0.1:dask", "bad port 'dask'"),
        ("127.0.0.1:70000", "bad port '70000'"),
        ("tcp://127.0.0.1:8786/status", "bad port '8786/status'"),
        ("tcp://::1:8786", "an IPv6 host goes in brackets, as in [::1]:8786"),
        ("", "no port"),
    ],
)
def test_a_malformed_address_says_what_an_address_looks_like(address, reason):
    message = _fails(address, 2)
    _assert_one_line(message)
    assert message == (
        f"{address}: not a scheduler address ({reason}); it looks like tcp://host:port, tls://host:port or host:port"
    )


@pytest.mark.parametrize(
    "address, expected",
    [
        ("127.0.0.1:8786", "tcp://127.0.0.1:8786"),
        ("tcp://127.0.0.1:8786", "tcp://127.0.0.1:8786"),
        ("TLS://sched-1.example:08786", "tls://sched-1.example:8786"),
        ("[::1]:8786", "tcp://[::1]:8786"),
        ("tls://[fe80::1]:1", "tls://[fe80::1]:1"),
    ],
)
def test_accepted_addresses_get_their_scheme(address, expected):
    assert scheduler_address(address) == expected


# -- real schedulers and workers ---------------------------------------------


class _Cluster:
    """Scheduler and worker processes, all killed on teardown."""

    def __init__(self, folder: Path, tls_args: list[str]):
        self.folder = folder
        self.tls_args = tls_args
        self.processes: list[subprocess.Popen] = []

    def scheduler(self) -> tuple[subprocess.Popen, str]:
        info = self.folder / f"scheduler{len(self.processes)}.json"
        protocol = ["--protocol", "tls"] if self.tls_args else []
        process = self._start(
            "distributed.cli.dask_scheduler",
            *protocol,
            "--host",
            "127.0.0.1",
            "--port",
            "0",
            "--no-dashboard",
            "--scheduler-file",
            str(info),
        )
        for _ in range(600):
            with contextlib.suppress(OSError, ValueError, KeyError):
                return process, json.loads(info.read_text())["address"]
            if process.poll() is not None:
                break
            time.sleep(0.1)
        pytest.fail("the scheduler did not start")

    def worker(self, address: str) -> subprocess.Popen:
        # No nanny: killing the worker process is then killing the worker.
        return self._start(
            "distributed.cli.dask_worker",
            address,
            "--no-nanny",
            "--nthreads",
            "1",
            "--no-dashboard",
            "--host",
            "127.0.0.1",
        )

    def _start(self, module: str, *args: str) -> subprocess.Popen:
        process = subprocess.Popen(
            [PYTHON, "-m", module, *args, *self.tls_args],
            cwd=self.folder,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.processes.append(process)
        return process

    def kill_all(self) -> None:
        for p in self.processes:
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(p.pid, signal.SIGCONT)  # a stopped one cannot die
                p.kill()
            p.wait(timeout=60)


@pytest.fixture
def cluster(tmp_path):
    c = _Cluster(tmp_path, [])
    yield c
    c.kill_all()


def _wait_for_workers(address: str, n: int = 1) -> None:
    """Dask's own wait, so that the deadlines under test are not spent on a
    worker that is still starting."""
    with Client(address, timeout=60, set_as_default=False) as client:
        client.wait_for_workers(n, timeout=120)


@pytest.fixture
def with_worker(cluster):
    scheduler, address = cluster.scheduler()
    worker = cluster.worker(address)
    _wait_for_workers(address)
    return scheduler, worker, address


def test_a_scheduler_without_workers_fails_within_the_deadline(cluster):
    _, address = cluster.scheduler()
    message = _fails(address, 2)
    _assert_one_line(message)
    assert message == f"{address}: the scheduler has no workers (waited 2 s)"


def test_a_cluster_renders_and_returns_errors_as_finished_futures(with_worker):
    _, _, address = with_worker

    def batch():
        with connect(address, 5) as client:
            host_threads = threads_by_host(client, 5)
            futures = [client.submit(sum, [1, 2]), client.submit(divmod, 7, 2), client.submit(int, "seven")]
            results, errors = [], []
            for future in as_completed_within(client, futures, 5):
                try:
                    results.append(future.result())
                except ValueError as e:
                    errors.append(str(e))
            return host_threads, results, errors, list(as_completed_within(client, [], 5))

    (host_threads, results, errors, nothing), error = _within(5 + GRACE, batch)
    assert error is None
    # The CPUs the worker may use: the test command's own (taskset -c 0,1 gives 2).
    assert host_threads == {"127.0.0.1": len(os.sched_getaffinity(0))}
    assert len(results) == 2 and set(results) == {3, (3, 1)}
    assert errors == ["invalid literal for int() with base 10: 'seven'"]
    assert nothing == []


def test_a_worker_address_is_not_taken_for_the_scheduler(with_worker):
    _, _, address = with_worker
    with Client(address, timeout=30, set_as_default=False) as client:
        (worker,) = client.scheduler_info()["workers"]
    assert _fails(worker, 2) == f"{worker}: not a scheduler but a Dask Worker"


@pytest.mark.slow
def test_a_slow_render_on_a_healthy_cluster_is_waited_for(with_worker):
    _, _, address = with_worker

    def batch():
        with connect(address, 1) as client:
            slow = client.submit(time.sleep, 4, pure=False)
            return [(f is slow, f.status) for f in as_completed_within(client, [slow], 1)]

    done, error = _within(4 + GRACE, batch)
    assert error is None
    assert done == [(True, "finished")]


# A batch as k4-render runs it, in a process of its own so that all it
# prints is seen: it kills or stops a process of the cluster once the first
# object is back.
_LOSING_BATCH = """
import os, sys, time
from k4_renderer.batch.cluster import ClusterError, as_completed_within, connect
address, pid, sig = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
try:
    with connect(address, 2) as client:
        futures = [client.submit(sum, [1, 2]), client.submit(time.sleep, 60, pure=False)]
        for future in as_completed_within(client, futures, 2):
            print(future.result(), flush=True)
            os.kill(pid, sig)
except ClusterError as e:
    sys.exit(f"{e}")
"""


@pytest.mark.slow
@pytest.mark.parametrize(
    "victim, sig, reason",
    [
        ("scheduler", signal.SIGKILL, "lost the connection to the scheduler"),
        ("scheduler", signal.SIGSTOP, "the scheduler stopped answering (no answer for 2 s)"),
        ("worker", signal.SIGKILL, "the scheduler has no workers (waited 2 s)"),
    ],
)
def test_a_cluster_lost_mid_batch_is_one_line_within_the_deadline_after_finished_objects(
    with_worker, victim, sig, reason
):
    scheduler, worker, address = with_worker
    pid = (scheduler if victim == "scheduler" else worker).pid
    # The bound leaves room for starting Python and importing Dask.
    done = subprocess.run(
        [PYTHON, "-c", _LOSING_BATCH, address, str(pid), str(int(sig))],
        capture_output=True,
        text=True,
        timeout=2 + GRACE + 15,
    )
    assert (done.returncode, done.stdout, done.stderr) == (1, "3\n", f"{address}: {reason}\n")


# -- TLS -------------------------------------------------------------------


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """Two unrelated self-signed certificates: (cert, key) each."""
    # scripts/install-deps.sh installs it: its absence is a fault, not a reason to skip.
    assert shutil.which("openssl") is not None, "the openssl command is not installed"
    folder = tmp_path_factory.mktemp("tls")
    pairs = []
    for name in ("cluster", "stranger"):
        cert, key = folder / f"{name}.pem", folder / f"{name}-key.pem"
        subprocess.run(
            [
                "openssl",
                "req",
                "-x509",
                "-newkey",
                "rsa:2048",
                "-nodes",
                "-keyout",
                str(key),
                "-out",
                str(cert),
                "-days",
                "2",
                "-subj",
                f"/CN={name}",
                "-addext",
                "subjectAltName=IP:127.0.0.1",
            ],
            check=True,
            capture_output=True,
            timeout=120,
        )
        pairs.append((str(cert), str(key)))
    return pairs


@pytest.fixture(scope="module")
def tls_cluster(tmp_path_factory, certificates):
    """A TLS scheduler and one worker, both with the first certificate."""
    cert, key = certificates[0]
    c = _Cluster(tmp_path_factory.mktemp("tls-cluster"), ["--tls-ca-file", cert, "--tls-cert", cert, "--tls-key", key])
    try:
        _, address = c.scheduler()
        c.worker(address)
        with dask.config.set(_tls_settings(cert, cert, key)):
            _wait_for_workers(address)
        yield address
    finally:
        c.kill_all()


def _tls_settings(ca: str, cert: str, key: str) -> dict[str, str]:
    return {
        "distributed.comm.tls.ca-file": ca,
        "distributed.comm.tls.client.cert": cert,
        "distributed.comm.tls.client.key": key,
    }


@pytest.mark.slow
def test_tls_cluster_with_the_certificate_settings_from_the_environment(tls_cluster, certificates):
    cert, key = certificates[0]
    assert tls_cluster.startswith("tls://127.0.0.1:")
    env = {
        **os.environ,
        "DASK_DISTRIBUTED__COMM__TLS__CA_FILE": cert,
        "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT": cert,
        "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY": key,
    }
    script = (
        "import sys\n"
        "from k4_renderer.batch.cluster import as_completed_within, connect\n"
        "with connect(sys.argv[1], 10) as client:\n"
        "    futures = [client.submit(sum, [1, 2])]\n"
        "    print([f.result() for f in as_completed_within(client, futures, 10)])\n"
    )
    done = subprocess.run([PYTHON, "-c", script, tls_cluster], env=env, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, "[3]\n", "")


@pytest.mark.parametrize(
    "settings, scheme, reason",
    [
        (
            None,
            "tls",
            "tls:// needs the client's CA file and certificate in Dask's configuration "
            "(DASK_DISTRIBUTED__COMM__TLS__CA_FILE, DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT "
            "and DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY)",
        ),
        ("stranger", "tls", "cannot reach the scheduler (TLS handshake failed: CERTIFICATE_VERIFY_FAILED)"),
        ("missing CA", "tls", "Dask's TLS setting ca_file names no file: "),
        ("cluster", "tcp", "cannot reach the scheduler ("),
    ],
)
def test_tls_settings_gone_wrong_are_one_line_within_the_deadline(
    tls_cluster, certificates, tmp_path, settings, scheme, reason
):
    address = tls_cluster.replace("tls://", f"{scheme}://")
    cert, key = certificates[0]
    config = {
        None: {"distributed.comm.tls.ca-file": None, "distributed.comm.tls.client.cert": None},
        "stranger": _tls_settings(certificates[1][0], *certificates[1]),
        "missing CA": _tls_settings(str(tmp_path / "nowhere.pem"), cert, key),
        "cluster": _tls_settings(cert, cert, key),
    }[settings]
    with dask.config.set(config):
        message = _fails(address, 2)
    _assert_one_line(message)
    assert message.startswith(f"{address}: {reason}")
