"""What a run says: one line each, under the command's name, and its exit
status. Every error and warning line is made here."""

from __future__ import annotations

import sys

from k4_renderer.core.errors import terminal_text

PROG = "k4-render"
EXIT_OK = 0
EXIT_BUG = 1
EXIT_USER_ERROR = 2
EXIT_INTERRUPTED = 130


def error_line(message: str) -> str:
    return f"{PROG}: error: {terminal_text(message)}"


def warning_line(message: str) -> str:
    return f"{PROG}: warning: {terminal_text(message)}"


def say_error(message: str) -> int:
    print(error_line(message), file=sys.stderr, flush=True)
    return EXIT_USER_ERROR


def say_warning(message: str) -> None:
    print(warning_line(message), file=sys.stderr, flush=True)
