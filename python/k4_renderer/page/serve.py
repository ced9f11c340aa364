"""k4-render --serve: the output folder over HTTP on 127.0.0.1 only, and the
version the page polls to reload itself when a re-render lands."""

from __future__ import annotations

import threading
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

VERSION_PATH = "/__k4/version"


class _Handler(SimpleHTTPRequestHandler):
    server: PageServer

    def do_GET(self) -> None:  # noqa: N802 - the base class's name
        if self.path.split("?")[0] == VERSION_PATH:
            body = str(self.server.version).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def end_headers(self) -> None:
        # Every reload shows the files as they are now.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        pass


class PageServer(ThreadingHTTPServer):
    """Serves `out` on 127.0.0.1:`port` (0: a free port) from a thread of its own."""

    daemon_threads = True

    def __init__(self, out: Path, port: int) -> None:
        super().__init__(("127.0.0.1", port), partial(_Handler, directory=str(out)))
        self.version = 0
        self._thread = threading.Thread(target=self.serve_forever, name="k4-render serve", daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}/index.html"

    def start(self) -> None:
        self._thread.start()

    def close(self) -> None:
        self.shutdown()
        self.server_close()
