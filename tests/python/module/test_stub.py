"""The stub against the module. stubtest checks names, kinds and the class
layout, but cannot read the signatures of pybind11's functions; these come
from the signature line pybind11 writes at the top of each docstring."""

import ast
import re
from importlib import metadata
from pathlib import Path

import pytest

import _k4_renderer as k4

STUB = Path(__file__).resolve().parents[3] / "python" / "_k4_renderer.pyi"


def stub_functions() -> dict[str, ast.FunctionDef]:
    tree = ast.parse(STUB.read_text())
    found: dict[str, ast.FunctionDef] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef) and node.name == "Context":
            found.update({f"Context.{f.name}": f for f in node.body if isinstance(f, ast.FunctionDef)})
    return found


def parameters(names: list[str], kw_only: list[str], defaults: set[str]) -> list[tuple[str, bool, bool]]:
    """(name, keyword-only, has a default) for each parameter but self."""
    return [(n, n in kw_only, n in defaults) for n in names + kw_only if n != "self"]


def stub_parameters(f: ast.FunctionDef) -> list[tuple[str, bool, bool]]:
    args = f.args
    positional = [a.arg for a in args.posonlyargs + args.args]
    defaulted = set(positional[len(positional) - len(args.defaults) :])
    defaulted |= {a.arg for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None}
    return parameters(positional, [a.arg for a in args.kwonlyargs], defaulted)


def runtime_parameters(function: object) -> list[tuple[str, bool, bool]]:
    first_line = (function.__doc__ or "").splitlines()[0]
    inside = re.fullmatch(r"\w+\((.*)\) -> .*", first_line)
    assert inside, first_line
    # Split at top-level commas only: annotations carry their own.
    items, depth, current = [], 0, ""
    for ch in inside.group(1):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            items.append(current.strip())
            current = ""
        else:
            current += ch
    items.append(current.strip())
    positional, kw_only, defaulted, star = [], [], set(), False
    for item in filter(None, items):
        if item == "*":
            star = True
            continue
        name = item.split(":")[0].split("=")[0].strip()
        (kw_only if star else positional).append(name)
        if "=" in item:
            defaulted.add(name)
    return parameters(positional, kw_only, defaulted)


STUBBED = stub_functions()


@pytest.mark.parametrize("name", sorted(STUBBED))
def test_stub_signature_matches_the_binding(name):
    owner = vars(k4.Context) if "." in name else vars(k4)
    runtime = owner[name.split(".")[-1]]
    decorators = [d.id for d in STUBBED[name].decorator_list if isinstance(d, ast.Name)]
    if isinstance(runtime, property):
        # A read-only attribute: no call signature, and no setter.
        assert decorators == ["property"] and runtime.fset is None
        return
    assert "property" not in decorators
    assert stub_parameters(STUBBED[name]) == runtime_parameters(runtime)


def test_every_function_is_stubbed():
    runtime = {n for n in vars(k4) if callable(getattr(k4, n)) and not isinstance(getattr(k4, n), type)}
    runtime |= {f"Context.{n}" for n in vars(k4.Context) if not n.startswith("_")} | {"Context.__init__"}
    assert runtime == set(STUBBED)


def test_version_is_the_distribution_version():
    assert k4.__version__ == metadata.version("k4-renderer")
