"""Prints the options table of docs/command-line.md from k4-render's own
parser, or with --write puts it there (between its two marker lines), so
that the help and the docs say the same. A test checks they agree."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from k4_renderer.cli import build_parser

DOC = Path(__file__).resolve().parents[1] / "docs" / "command-line.md"
BEGIN = "<!-- options: made by tools/option_table.py from k4-render's parser; do not edit -->"
END = "<!-- end of options -->"


def option_table(parser: argparse.ArgumentParser) -> str:
    """The parser's usage and a Markdown row per argument, as --help says them."""
    # A fixed width: the table must not depend on the terminal that made it.
    parser.formatter_class = lambda prog: argparse.HelpFormatter(prog, width=100)
    formatter = parser._get_formatter()
    usage = parser.format_usage().removeprefix("usage: ").rstrip()
    rows = ["```text", usage, "```", "", "| option | what it does |", "|---|---|"]
    for action in parser._actions:
        if action.help in (None, argparse.SUPPRESS):
            continue
        invocation = formatter._format_action_invocation(action)
        words = " ".join(action.help.split()).replace("|", "\\|")
        rows.append(f"| `{invocation}` | {words} |")
    return "\n".join(rows) + "\n"


def documented(text: str) -> str | None:
    """The table as the docs hold it, or None without its markers."""
    if BEGIN not in text or END not in text:
        return None
    return text.split(BEGIN, 1)[1].split(END, 1)[0].lstrip("\n")


def main(argv: list[str]) -> int:
    table = option_table(build_parser())
    if argv[1:] == ["--write"]:
        text = DOC.read_text()
        before, rest = text.split(BEGIN, 1)
        DOC.write_text(f"{before}{BEGIN}\n{table}{END}{rest.split(END, 1)[1]}")
    else:
        sys.stdout.write(table)
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv))
