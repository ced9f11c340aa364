"""Replies from another process (a loader, a cluster's worker) rebuilt from
plain data only: a pickle may name a closed list of things, the package's
records are rebuilt from their fields without calling them, and nothing it
names can run (subprocess.Popen reached through a module that imports it,
a base class's constructor through copyreg)."""

from __future__ import annotations

import copyreg
import io
import pickle
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

# What any reply may call (the pickle REDUCE step): builders of plain values
# and of numpy arrays, none with an effect beyond the value.
PLAIN_CALLABLES = frozenset(
    {
        ("builtins", "set"),
        ("builtins", "frozenset"),
        ("builtins", "complex"),
        ("builtins", "bytearray"),
        ("builtins", "slice"),
        ("collections", "OrderedDict"),
        ("copyreg", "_reconstructor"),
        ("pathlib", "PosixPath"),
        ("numpy", "dtype"),
        ("numpy.core.multiarray", "_reconstruct"),
        ("numpy.core.multiarray", "scalar"),
        ("numpy._core.multiarray", "_reconstruct"),
        ("numpy._core.multiarray", "scalar"),
        ("numpy.core.numeric", "_frombuffer"),
        ("numpy._core.numeric", "_frombuffer"),
    }
)
PLAIN_CLASSES = frozenset({("builtins", "object"), ("numpy", "ndarray")})

_RECONSTRUCTOR: Any = copyreg.__dict__["_reconstructor"]  # not in the typing stubs

# Deeper than this, a traceback is not one a task raised.
MAX_TRACEBACK_DEPTH = 10_000
# What tblib sets on an exception it rebuilds.
_EXCEPTION_ATTRIBUTES = frozenset({"__dict__", "args", "errno", "strerror", "winerror", "filename", "filename2"})


@dataclass(frozen=True)
class Rules:
    """What one kind of reply may hold."""

    who: str  # "the loader's reply", named in every refusal
    packages: tuple[str, ...]  # module prefixes whose own classes it may hold
    callables: frozenset[tuple[str, str]] = PLAIN_CALLABLES
    classes: frozenset[tuple[str, str]] = PLAIN_CLASSES
    # Exceptions it may carry (a task's error): those of these modules and
    # the built-in ones, each built by its class from the reply's arguments.
    exception_modules: tuple[str, ...] = ()


def _defined_in(found: Any, module: str, name: str) -> bool:
    """Whether `found` is the class `module` itself defines as `name`."""
    return isinstance(found, type) and found.__module__ == module and found.__qualname__ == name


class RecordReader(pickle._Unpickler):
    """The pure-Python unpickler, so that what it may call can be checked."""

    dispatch = dict(pickle._Unpickler.dispatch)

    def __init__(self, data: bytes | bytearray | memoryview, buffers: Sequence[Any], rules: Rules) -> None:
        super().__init__(io.BytesIO(data), buffers=buffers)
        self.rules = rules
        self._callables: list[Any] = []  # what find_class handed out that may be called

    def _refuse(self, what: str) -> pickle.UnpicklingError:
        return pickle.UnpicklingError(f"{self.rules.who} {what}")

    def find_class(self, module: str, name: str) -> Any:
        rules = self.rules
        callable_ = (module, name) in rules.callables
        known = (
            callable_
            or (module, name) in rules.classes
            or module.startswith(rules.packages)
            or (module.startswith("numpy") and name.endswith("DType"))  # numpy 2's dtype classes
            or (bool(rules.exception_modules) and (module == "builtins" or module.startswith(rules.exception_modules)))
        )
        found = super().find_class(module, name) if known else None
        if module.startswith(rules.packages) and not callable_ and not _defined_in(found, module, name):
            found = None  # a name it imported (subprocess.Popen) is not one of its records
        if self._exception(found, module):
            self._callables.append(found)
            return found
        if module == "builtins" and (module, name) not in rules.classes and not callable_:
            found = None  # of the built-ins only exceptions, and what is listed
        if found is None or (not callable_ and not isinstance(found, type)):
            raise self._refuse(f"names {module}.{name}")
        if callable_:
            self._callables.append(found)
        return found

    def _exception(self, found: Any, module: str) -> bool:
        return (
            bool(self.rules.exception_modules)
            and isinstance(found, type)
            and issubclass(found, BaseException)
            and (module == "builtins" or module.startswith(self.rules.exception_modules))
        )

    def _load_reduce(self) -> None:
        stack: list[Any] = self.stack  # type: ignore[attr-defined]
        args = stack.pop()
        function = stack[-1]
        if not any(function is c for c in self._callables):
            raise self._refuse(f"calls {function!r}")
        if function is _RECONSTRUCTOR and not (len(args) == 3 and args[1] is object and args[2] is None):
            # With another base it would call that base's constructor on the reply's arguments.
            raise self._refuse("builds an object through a constructor")
        if getattr(function, "__module__", "").startswith("tblib"):
            self._check_tblib(function, args)
        stack[-1] = function(*args)

    def _check_tblib(self, function: Any, args: Any) -> None:
        """tblib's helpers build an exception of the class they are given,
        and a traceback from a chain of frames: the class must be an
        exception it may hold, the chain must end."""
        if function.__name__ == "unpickle_traceback":
            seen: set[int] = set()
            link = args[2] if len(args) == 3 else None
            while link is not None:
                if id(link) in seen or len(seen) > MAX_TRACEBACK_DEPTH:
                    raise self._refuse("holds a traceback that never ends")
                seen.add(id(link))
                link = getattr(link, "tb_next", None)
            return
        kind = args[0] if args else None
        if not (isinstance(kind, type) and issubclass(kind, BaseException) and any(kind is c for c in self._callables)):
            raise self._refuse("builds an exception of a class it may not hold")
        if function.__name__ == "unpickle_exception_with_attrs":
            attrs = args[1] if len(args) > 1 else None
            if not isinstance(attrs, dict) or not set(attrs) <= _EXCEPTION_ATTRIBUTES:
                raise self._refuse("sets attributes an exception does not have")

    dispatch[pickle.REDUCE[0]] = _load_reduce  # type: ignore[assignment]  # its own subclass


def read_records(data: bytes | bytearray | memoryview, buffers: Sequence[Any], rules: Rules) -> Any:
    """The reply `data` (with its out-of-band `buffers`), rebuilt under `rules`."""
    return RecordReader(data, buffers, rules).load()
