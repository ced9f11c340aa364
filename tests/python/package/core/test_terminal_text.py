"""What reaches a terminal from a model file, a name or a worker: escaped,
so that it cannot move the cursor, retitle the window or turn text around."""

from __future__ import annotations

import subprocess
import sys

import pytest

from k4_renderer.core.errors import terminal_text
from k4_renderer.core.names import name_problem


@pytest.mark.parametrize(
    "text, shown",
    [
        ("plain words, ünïcödé and 漢字", "plain words, ünïcödé and 漢字"),
        ("title\x1b]0;pwned\x07", "title\\x1b]0;pwned\\x07"),
        ("over\rwrite", "over\\rwrite"),
        ("two\nlines", "two\\nlines"),
        ("evil\u202egnp.exe", "evil\\u202egnp.exe"),
        ("isolate\u2066x\u2069", "isolate\\u2066x\\u2069"),
        ("zero\u200bwidth", "zero\u200bwidth"),  # shown as it is: it moves nothing
    ],
)
def test_control_and_bidi_characters_are_escaped(text, shown):
    assert terminal_text(text) == shown


@pytest.mark.parametrize("char", ["\u202e", "\u2067", "\u200f"])
def test_a_name_that_turns_text_around_is_refused(char):
    assert "turns the text around it" in name_problem(f"odd{char}gnp")


def test_a_models_bad_line_reaches_the_terminal_escaped(tmp_path):
    (tmp_path / "bad.obj").write_bytes(b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 \x1b]0;pwned\x07\rX\n")
    (tmp_path / "odd\u202egnp.obj").write_bytes((tmp_path / "bad.obj").read_bytes())
    r = subprocess.run(
        [sys.executable, "-m", "k4_renderer.cli", "bad.obj", "odd\u202egnp.obj"], cwd=tmp_path, capture_output=True
    )
    assert r.returncode == 2
    assert not any(c in r.stderr for c in b"\x1b\x07\r")
    assert "\u202e".encode() not in r.stderr
    lines = r.stderr.decode().splitlines()
    assert any(line.startswith("k4-render: error: bad.obj: line 4:") and "\\x1b" in line for line in lines)
    assert any("odd\\u202egnp.obj" in line and "turns the text around it" in line for line in lines)
