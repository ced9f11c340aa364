"""Reading TOML files into typed values: the file read safely, and each
table read through a reader that refuses unknown keys, wrong types and
numbers the renderer's 32-bit floats cannot hold, naming the key."""

from __future__ import annotations

import math
import tomllib
from pathlib import Path
from typing import Any

from k4_renderer.core.defaults import MAX_DESCRIPTION_BYTES
from k4_renderer.core.errors import InputError
from k4_renderer.core.files import read_regular_file

FLOAT32_MAX = 3.4028234663852886e38


class TableReader:
    """Typed access to a TOML table that refuses unknown keys and wrong types."""

    def __init__(self, path: Path, table: dict[str, Any], prefix: str = "") -> None:
        self.path, self.table, self.prefix = path, table, prefix
        self.seen: set[str] = set()

    def key(self, name: str) -> str:
        return f"{self.prefix}{name}"

    def fail(self, name: str, expected: str) -> InputError:
        value = self.table.get(name)
        return InputError(self.path, f"{self.key(name)}: expected {expected}, got {show(value)}")

    def raw(self, name: str) -> Any:
        self.seen.add(name)
        return self.table.get(name)

    def string(self, name: str, choices: tuple[str, ...] | None = None) -> str | None:
        value = self.raw(name)
        if value is None:
            return None
        expected = "one of " + ", ".join(f'"{c}"' for c in choices) if choices else "a string"
        if not isinstance(value, str) or (choices is not None and value not in choices):
            raise self.fail(name, expected)
        return value

    def number(self, name: str, positive: bool = False) -> float | None:
        """A finite number; `positive` excludes zero and below."""
        value = self.raw(name)
        if value is None:
            return None
        problem = number_problem(value, positive)
        if problem is not None:
            raise self.fail(name, problem)
        return float(value)

    def integer(self, name: str, low: int, high: int) -> int | None:
        value = self.raw(name)
        if value is None:
            return None
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            raise self.fail(name, f"a whole number from {low} to {high}")
        return value

    def boolean(self, name: str) -> bool | None:
        value = self.raw(name)
        if value is None:
            return None
        if not isinstance(value, bool):
            raise self.fail(name, "true or false")
        return value

    def vector(self, name: str) -> tuple[float, float, float] | None:
        value = self.raw(name)
        if value is None:
            return None
        if not (isinstance(value, list) and len(value) == 3 and all(is_number(v) for v in value)):
            raise self.fail(name, "a list of 3 numbers")
        if not all(number_problem(v, False) is None for v in value):
            raise self.fail(name, "a list of 3 finite numbers")
        return (float(value[0]), float(value[1]), float(value[2]))

    def table_of(self, name: str) -> dict[str, Any] | None:
        value = self.raw(name)
        if value is None:
            return None
        if not isinstance(value, dict):
            raise self.fail(name, "a table")
        return value

    def done(self) -> None:
        unknown = sorted(set(self.table) - self.seen)
        if unknown:
            allowed = ", ".join(sorted(self.seen))
            raise InputError(self.path, f"{self.key(unknown[0])}: unknown key (allowed here: {allowed})")


def is_number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def number_problem(value: Any, positive: bool) -> str | None:
    """What a number from a description was expected to be, if it is not;
    None if it is fine. TOML allows inf and nan, and integers of any size,
    which the renderer's 32-bit floats cannot hold."""
    expected = "a positive number" if positive else "a number"
    if not is_number(value) or (positive and not value > 0):
        return expected
    if not math.isfinite(value) or abs(value) > FLOAT32_MAX:
        return f"a finite {expected.removeprefix('a ')}"
    return None


def show(value: Any) -> str:
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return "a list" if len(repr(value)) > 40 else repr(value)
    return repr(value)


def read_toml(path: Path) -> dict[str, Any]:
    data = read_regular_file(path, MAX_DESCRIPTION_BYTES, "description")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise InputError(path, f"not UTF-8 text (byte {e.start})") from None
    if not text.strip():
        raise InputError(path, "file is empty")
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise InputError(path, f"not valid TOML: {e}") from None
    except RecursionError:
        raise InputError(path, "not valid TOML: lists or tables are nested too deeply") from None
    except ValueError:
        # Integers of thousands of digits.
        raise InputError(path, "not valid TOML: a number is too long") from None
