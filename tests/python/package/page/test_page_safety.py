"""The page and its server with hostile names and requests: no string in the
data changes how the HTML is parsed; the server hands out regular files
inside the folder, to requests addressed to it, and says one line at most."""

import contextlib
import http.client
import json
import socket
import threading
import time
from html.parser import HTMLParser

import pytest

from k4_renderer.page import serve
from k4_renderer.page.index import page_html
from k4_renderer.page.serve import PageServer

HOSTILE = ["<!--<script>", "</script><script>alert(1)</script>", "<!--", "-->", "&lt;", "\u2028", "]]>"]


class _Scripts(HTMLParser):
    def __init__(self):
        super().__init__()
        self.data, self._in = [], False

    def handle_starttag(self, tag, attrs):
        self._in = tag == "script" and ("id", "k4-data") in attrs
        if self._in:
            self.data.append("")

    def handle_endtag(self, tag):
        self._in = False

    def handle_data(self, data):
        if self._in:
            self.data[-1] += data


@pytest.mark.parametrize("text", HOSTILE)
def test_no_string_in_the_data_changes_how_the_page_is_parsed(text):
    data = {"objects": [{"name": text, "meta": {"warnings": [text]}, "sheet": None, "error": text}]}
    html = page_html(data)
    parser = _Scripts()
    parser.feed(html)
    # The data element holds exactly the data, and the page's own script
    # after it is still parsed as a script.
    assert len(parser.data) == 1 and json.loads(parser.data[0]) == data
    assert html.count("<!--") == page_html({"objects": []}).count("<!--")


@pytest.fixture
def served(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "index.html").write_text("<p>page</p>")
    (out / "a b%.png").write_bytes(b"png")
    (out / "sub").mkdir()
    (tmp_path / "secret.txt").write_text("secret")
    (out / "secret.png").symlink_to(tmp_path / "secret.txt")
    (out / "etc").symlink_to("/etc")
    server = PageServer(out, 0)
    server.start()
    yield server
    server.close()


def get(server, path, host=None):
    port = server.server_address[1]
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.putrequest("GET", path, skip_host=True)
    c.putheader("Host", f"127.0.0.1:{port}" if host is None else host)
    c.endheaders()
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


@pytest.mark.slow
@pytest.mark.parametrize(
    ("path", "status", "body"),
    [
        ("/index.html", 200, b"<p>page</p>"),
        ("/", 200, b"<p>page</p>"),
        ("/a%20b%25.png", 200, b"png"),
        ("/__k4/version", 200, b"0"),
        ("/secret.png", 404, None),  # a link out of the folder
        ("/etc/passwd", 404, None),
        ("/etc/", 404, None),
        ("/sub/", 404, None),  # no listings
        ("/../secret.txt", 404, None),
        ("/..%2fsecret.txt", 404, None),
        ("/%00", 404, None),
        ("/" + "a" * 5000, 404, None),
    ],
)
def test_only_regular_files_inside_the_folder_are_served(served, capfd, path, status, body):
    got_status, got_body = get(served, path)
    assert got_status == status
    if body is not None:
        assert got_body == body
    assert "Traceback" not in capfd.readouterr().err


@pytest.mark.parametrize("host", ["evil.example", "evil.example:80", "127.0.0.1", "localhost:1", ""])
def test_a_request_addressed_to_another_name_is_refused(served, host):
    # A page on another site that rebinds its name to 127.0.0.1 sends its own name.
    assert get(served, "/index.html", host=host)[0] == 421


def test_localhost_by_name_is_served(served):
    assert get(served, "/index.html", host=f"localhost:{served.server_address[1]}")[0] == 200


def test_an_idle_connection_is_closed_and_does_not_hold_the_server(tmp_path, monkeypatch, capfd):
    monkeypatch.setattr(serve._Handler, "timeout", 1)
    (tmp_path / "index.html").write_text("x")
    server = PageServer(tmp_path, 0)
    server.start()
    try:
        idle = [socket.create_connection(server.server_address) for _ in range(serve.SERVE_THREADS)]
        start = time.monotonic()
        assert get(server, "/index.html")[0] == 200  # answered once the idle ones time out
        for s in idle:
            s.settimeout(10)
            assert s.recv(1) == b""  # closed by the server
            s.close()
        assert time.monotonic() - start < 10
    finally:
        server.close()
    assert "Traceback" not in capfd.readouterr().err


def test_a_file_swapped_for_a_link_is_never_served_through_it(tmp_path):
    # The name was checked, then opened: a link put there between the two
    # served the file outside the folder (327 of 1,134 answers).
    out = tmp_path / "out"
    out.mkdir()
    (tmp_path / "secret.txt").write_bytes(b"secret")
    flip = out / "flip.png"
    stop = threading.Event()

    def flipping():
        while not stop.is_set():
            flip.unlink(missing_ok=True)
            flip.write_bytes(b"sprite")
            flip.unlink()
            flip.symlink_to(tmp_path / "secret.txt")

    server = PageServer(out, 0)
    server.start()
    flipper = threading.Thread(target=flipping)
    flipper.start()
    try:
        answers = [get(server, "/flip.png") for _ in range(400)]
    finally:
        stop.set()
        flipper.join()
        server.close()
    assert not [body for status, body in answers if b"secret" in body]
    assert {status for status, _ in answers} <= {200, 404}


def test_clients_trickling_their_headers_cannot_hold_the_server(tmp_path, monkeypatch):
    # Each byte came within the idle time, so no client was ever cut off and
    # SERVE_THREADS of them kept every other request waiting.
    monkeypatch.setattr(serve, "CONNECTION_SECONDS", 1)
    (tmp_path / "index.html").write_text("page")
    server = PageServer(tmp_path, 0)
    server.start()
    stop = threading.Event()

    def trickle():
        with contextlib.suppress(OSError), socket.create_connection(server.server_address) as s:
            s.sendall(b"GET /index.html HTTP/1.1\r\n")
            while not stop.wait(0.2):
                s.sendall(b"X")

    slow = [threading.Thread(target=trickle) for _ in range(serve.SERVE_THREADS)]
    for t in slow:
        t.start()
    try:
        assert get(server, "/index.html") == (200, b"page")
    finally:
        stop.set()
        for t in slow:
            t.join()
        server.close()


@pytest.mark.slow
def test_connections_past_those_that_may_wait_are_closed_at_once(tmp_path):
    (tmp_path / "index.html").write_text("page")
    server = PageServer(tmp_path, 0)
    server.start()
    held = serve.SERVE_THREADS + serve.WAITING_CONNECTIONS
    try:
        idle = [socket.create_connection(server.server_address) for _ in range(held + 4)]
        extra = idle[held:]
        for s in extra:
            s.settimeout(60)
            assert s.recv(1) == b""  # closed, not queued without end
    finally:
        for s in idle:
            s.close()
        server.close()
