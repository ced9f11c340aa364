"""k4-render --serve: the output folder over HTTP on 127.0.0.1 only, and the
version the page polls to reload itself when a re-render lands.

Only regular files inside the folder are served (a link out of it is not
followed), only to requests addressed to this machine's loopback name (a
page elsewhere cannot reach it by rebinding a name of its own to
127.0.0.1), by a few threads, each connection for a bounded time."""

from __future__ import annotations

import os
import stat
import sys
import threading
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from functools import partial
from http.server import HTTPServer, SimpleHTTPRequestHandler
from pathlib import Path
from typing import Any

from k4_renderer.core.files import is_inside

VERSION_PATH = "/__k4/version"

# Connections served at once, and seconds a connection may stay idle.
SERVE_THREADS = 8
CONNECTION_SECONDS = 10


class _Handler(SimpleHTTPRequestHandler):
    server: PageServer
    timeout = CONNECTION_SECONDS

    def do_GET(self) -> None:  # noqa: N802 - the base class's name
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

    def do_HEAD(self) -> None:  # noqa: N802 - the base class's name
        if not self._addressed_here():
            self.send_error(421, "Misdirected request")
            return
        super().do_HEAD()

    def _addressed_here(self) -> bool:
        port = self.server.server_address[1]
        host = self.headers.get("Host", "")
        return host in {f"127.0.0.1:{port}", f"localhost:{port}"}

    def send_head(self) -> Any:
        """Regular files inside the folder only: no listings, no links out."""
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        if path.endswith("/"):
            path += "index.html"
        try:
            root = os.path.realpath(self.server.out)
            target = os.path.realpath(os.path.join(root, path.lstrip("/")))
            regular = is_inside(root, target) and stat.S_ISREG(os.stat(target).st_mode)
        except (OSError, ValueError):  # a NUL, a name too long, a file gone
            regular = False
        if not regular:
            self.send_error(404, "Not found")
            return None
        self.path = "/" + urllib.parse.quote(os.path.relpath(target, root))
        return super().send_head()

    def end_headers(self) -> None:
        # Every reload shows the files as they are now.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        pass


class PageServer(HTTPServer):
    """Serves `out` on 127.0.0.1:`port` (0: a free port) from a thread of its own."""

    def __init__(self, out: Path, port: int) -> None:
        super().__init__(("127.0.0.1", port), partial(_Handler, directory=str(out)))
        self.out = out
        self.version = 0
        self._pool = ThreadPoolExecutor(SERVE_THREADS, thread_name_prefix="k4-render serve")
        self._thread = threading.Thread(target=self.serve_forever, name="k4-render serve", daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}/index.html"

    def process_request(self, request: Any, client_address: Any) -> None:
        self._pool.submit(self._serve, request, client_address)

    def _serve(self, request: Any, client_address: Any) -> None:
        try:
            self.finish_request(request, client_address)
        except Exception:
            self.handle_error(request, client_address)
        finally:
            self.shutdown_request(request)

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
