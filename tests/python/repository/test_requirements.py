"""requirements/constraints.txt pins what the tests run with: every
requirement in pyproject.toml and what it pulls in, at the installed version."""

import importlib.util
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]


def test_constraints_are_those_of_this_environment():
    spec = importlib.util.spec_from_file_location("requirements_tool", ROOT / "tools" / "requirements.py")
    assert spec and spec.loader
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    # On failure: .venv/bin/python tools/requirements.py lock
    assert tool.lock() == (ROOT / "requirements" / "constraints.txt").read_text()
