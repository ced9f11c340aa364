#!/usr/bin/env bash
# The fast tier, for a developer between edits: installs what is missing,
# rebuilds the module only when its sources changed (as run-example.sh
# does), lints and type-checks the package, then runs the Python tests not
# marked slow on two worker processes (pytest-xdist). A few minutes on 2
# cores; scripts/run-tests.sh runs everything. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
. scripts/python-env.sh
k4_install_module_if_changed
ruff check python tests/python benchmarks examples tools
python -m mypy --strict python/k4_renderer
python -m pytest -q -m "not slow" -n 2 tests/python "$@"
