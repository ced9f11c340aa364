#!/usr/bin/env bash
# Installs what is missing, builds the module with its native tests, then runs
# the native tests (ctest) and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
. scripts/python-env.sh
k4_install_module -C cmake.define.K4_BUILD_TESTS=ON
ctest --test-dir build/release --output-on-failure -j2
python -m pytest -q tests/python "$@"
