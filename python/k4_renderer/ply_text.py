"""Making the text in PLY files UTF-8 for the mesh loader, which reads
nothing else; binary data is passed through untouched."""

from __future__ import annotations

from k4_renderer.files import as_utf8


def ply_as_utf8(data: bytes) -> bytes:
    # The header is text (comments may come in an 8-bit code page); the body
    # is text only in an ASCII file.
    at = data.find(b"end_header")
    if at < 0:
        return data
    newline = data.find(b"\n", at)
    split = len(data) if newline < 0 else newline + 1
    header, body = data[:split], data[split:]
    lines = header.split(b"\n", 2)
    ascii_body = len(lines) > 1 and b"ascii" in lines[1].lower()
    fixed_header = as_utf8(header)
    fixed_body = as_utf8(body) if ascii_body else body
    if fixed_header is header and fixed_body is body:
        return data
    return fixed_header + fixed_body
