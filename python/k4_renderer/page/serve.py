"""k4-render --serve: the output folder over HTTP on 127.0.0.1 only, and the
version the page polls to reload itself when a re-render lands.

Only regular files inside the folder are served, each opened once from
the folder down without following a link (a file swapped for a link while
it is looked at is never read through it), only to requests addressed to
this machine's loopback name (a page elsewhere cannot reach it by
rebinding a name of its own to 127.0.0.1), by a few threads; a request
has a bounded time as a whole, however slowly its bytes come, and few
connections wait for a thread: the rest are closed at once."""

from __future__ import annotations

import contextlib
import os
import socket
import stat
import sys
import threading
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from functools import partial
from http.server import HTTPServer, SimpleHTTPRequestHandler
from pathlib import Path
from typing import Any

from k4_renderer.core.files import open_in

VERSION_PATH = "/__k4/version"

# Connections served at once, seconds a connection may stay idle and a
# request may take as a whole, and connections that may wait for a thread.
SERVE_THREADS = 8
CONNECTION_SECONDS = 10
WAITING_CONNECTIONS = 32


class _Handler(SimpleHTTPRequestHandler):
    server: PageServer
    timeout = CONNECTION_SECONDS

    def setup(self) -> None:
        super().setup()
        self._deadline: threading.Timer | None = None
        self._arm()

    def _arm(self) -> None:
        """A whole request within CONNECTION_SECONDS: a client that sends a
        byte now and then is cut off all the same."""
        if self._deadline is not None:
            self._deadline.cancel()
        self._deadline = threading.Timer(CONNECTION_SECONDS, self._cut_off)
        self._deadline.daemon = True
        self._deadline.start()

    def _cut_off(self) -> None:
        with contextlib.suppress(OSError):
            self.connection.shutdown(socket.SHUT_RDWR)

    def handle_one_request(self) -> None:
        super().handle_one_request()
        self._arm()  # the next request on this connection has its own time

    def finish(self) -> None:
        if self._deadline is not None:
            self._deadline.cancel()
        super().finish()

    def do_GET(self) -> None:  # the base class's name
        if not self._addressed_here():
            self.send_error(421, "Misdirected request")
            return
        if self.path.split("?")[0] == VERSION_PATH:
            body = str(self.server.version).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def do_HEAD(self) -> None:  # the base class's name
        if not self._addressed_here():
            self.send_error(421, "Misdirected request")
            return
        super().do_HEAD()

    def _addressed_here(self) -> bool:
        port = self.server.server_address[1]
        host = self.headers.get("Host", "")
        return host in {f"127.0.0.1:{port}", f"localhost:{port}"}

    def send_head(self) -> Any:
        """A regular file inside the folder, opened once: no listings, no links."""
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        if path.endswith("/"):
            path += "index.html"
        fd = _open_inside(self.server.out, path)
        if fd is None:
            self.send_error(404, "Not found")
            return None
        f = os.fdopen(fd, "rb")
        try:
            info = os.fstat(fd)
            self.send_response(200)
            self.send_header("Content-Type", self.guess_type(path))
            self.send_header("Content-Length", str(info.st_size))
            self.send_header("Last-Modified", self.date_time_string(int(info.st_mtime)))
            self.end_headers()
        except Exception:
            f.close()
            raise
        return f

    def end_headers(self) -> None:
        # Every reload shows the files as they are now.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, format: str, *args: Any) -> None:  # the base class's name
        pass


def _open_inside(out: Path, path: str) -> int | None:
    """A descriptor of the regular file `path` names inside `out`, never
    through a link; None for anything else (a link, a folder, a FIFO, "..",
    a NUL, a file gone)."""
    try:
        found = open_in(out, [p for p in path.split("/") if p])
    except (OSError, ValueError):
        return None
    if not stat.S_ISREG(os.fstat(found).st_mode):
        os.close(found)
        return None
    return found


class PageServer(HTTPServer):
    """Serves `out` on 127.0.0.1:`port` (0: a free port) from a thread of its own."""

    def __init__(self, out: Path, port: int) -> None:
        super().__init__(("127.0.0.1", port), partial(_Handler, directory=str(out)))
        self.out = out
        self.version = 0
        self._pool = ThreadPoolExecutor(SERVE_THREADS, thread_name_prefix="k4-render serve")
        self._room = threading.BoundedSemaphore(SERVE_THREADS + WAITING_CONNECTIONS)
        self._thread = threading.Thread(target=self.serve_forever, name="k4-render serve", daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}/index.html"

    def process_request(self, request: Any, client_address: Any) -> None:
        if not self._room.acquire(blocking=False):
            self.shutdown_request(request)  # more waiting than any page makes: not served
            return
        self._pool.submit(self._serve, request, client_address)

    def _serve(self, request: Any, client_address: Any) -> None:
        try:
            self.finish_request(request, client_address)
        except Exception:
            self.handle_error(request, client_address)
        finally:
            self.shutdown_request(request)
            self._room.release()

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that goes away or times out is not the user's problem.
        error = sys.exc_info()[1]
        if not isinstance(error, (ConnectionError, TimeoutError)):
            print(f"k4-render: serving {client_address[0]}: {type(error).__name__}: {error}", file=sys.stderr)

    def start(self) -> None:
        self._thread.start()

    def close(self) -> None:
        self.shutdown()
        self.server_close()
        self._pool.shutdown(wait=False, cancel_futures=True)
