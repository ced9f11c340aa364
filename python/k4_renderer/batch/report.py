"""What a run says: one line each, under the command's name, and its exit
status."""

from __future__ import annotations

import sys

from k4_renderer.core.errors import terminal_text

PROG = "k4-render"
EXIT_OK = 0
EXIT_BUG = 1
EXIT_USER_ERROR = 2
EXIT_INTERRUPTED = 130


def say_error(message: str) -> int:
    print(f"{PROG}: error: {terminal_text(message)}", file=sys.stderr)
    return EXIT_USER_ERROR
