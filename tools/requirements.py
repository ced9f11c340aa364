"""The project's Python requirements, as listed once in pyproject.toml.

    python tools/requirements.py list   # every requirement: build, runtime and all extras
    python tools/requirements.py lock   # rewrite requirements/constraints.txt

`lock` pins, at the versions installed in the running environment, those
requirements and everything they pull in; run it with the project's venv
(.venv/bin/python tools/requirements.py lock) after changing pyproject.toml
or upgrading a package there. `list` needs only the standard library: it runs
before anything is installed.
"""

from __future__ import annotations

import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CONSTRAINTS = ROOT / "requirements" / "constraints.txt"
PROJECT = "k4-renderer"


def requirements() -> list[str]:
    with open(ROOT / "pyproject.toml", "rb") as f:
        data = tomllib.load(f)
    project = data["project"]
    reqs = list(data["build-system"]["requires"]) + list(project.get("dependencies", []))
    for extra in project.get("optional-dependencies", {}).values():
        reqs += extra
    return list(dict.fromkeys(reqs))


def lock() -> str:
    from importlib import metadata

    from packaging.requirements import Requirement
    from packaging.utils import canonicalize_name

    pins: dict[str, str] = {}
    todo = [(Requirement(r), frozenset[str]()) for r in requirements()]
    while todo:
        req, parent_extras = todo.pop()
        if req.marker is not None and not any(req.marker.evaluate({"extra": e}) for e in (parent_extras or {""})):
            continue
        name = canonicalize_name(req.name)
        if name == PROJECT:
            continue
        try:
            dist = metadata.distribution(req.name)
        except metadata.PackageNotFoundError:
            sys.exit(f"{req.name} is not installed in {sys.prefix}; install the requirements first")
        if not req.specifier.contains(dist.version, prereleases=True):
            sys.exit(f"installed {req.name} {dist.version} does not satisfy {req}")
        # Revisit a package when it is asked for with new extras.
        key = f"{name}[{','.join(sorted(req.extras))}]"
        if key in pins:
            continue
        pins[key] = f"{name}=={dist.version}"
        todo += [(Requirement(r), frozenset(req.extras)) for r in dist.requires or []]
    lines = sorted(set(pins.values()))
    return (
        "# Exact versions of the requirements in pyproject.toml and of what they pull in.\n"
        "# Written by tools/requirements.py lock; do not edit by hand.\n" + "".join(f"{p}\n" for p in lines)
    )


def main() -> None:
    command = sys.argv[1] if len(sys.argv) == 2 else ""
    if command == "list":
        print("\n".join(requirements()))
    elif command == "lock":
        CONSTRAINTS.parent.mkdir(exist_ok=True)
        CONSTRAINTS.write_text(lock())
    else:
        sys.exit(f"usage: {sys.argv[0]} list|lock")


if __name__ == "__main__":
    main()
