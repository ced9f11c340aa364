#!/usr/bin/env bash
# Installs what is missing, builds the module with its native tests, then runs
# the native tests (ctest), checks the C++ formatting (clang-format) and
# runs clang-tidy over the native source, checks the stub against the built module
# (stubtest) and the typed code against the stub (mypy --strict), lints and
# checks the formatting (ruff), checks that each stage of the package imports
# only the stages below it (lint-imports), and runs the
# Python tests (pytest), which include building the wheel and the sdist and
# installing each into a fresh environment (-m "not packaging" skips those),
# the sprite page in Chromium (tests/python/browser) and the Godot export in
# Godot's headless editor; then fuzzes the
# model readers for a minute (tools/fuzz_readers.py; any finding fails).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
. scripts/python-env.sh
k4_install_module -C cmake.define.K4_BUILD_TESTS=ON
ctest --test-dir build/release --output-on-failure -j2
# The C++ style (.clang-format) over the native source and tests, and
# clang-tidy (.clang-tidy) over src/ with the flags the build used, two files
# at a time, the bindings (the slowest to parse) first.
find src tests/native -name '*.cpp' -o -name '*.h' | sort | xargs clang-format --dry-run --Werror
if ! ls src/module/*.cpp src/{core,palette,render,importer}/*.cpp |
    xargs -P2 -n1 clang-tidy -p build/release --quiet >build/clang-tidy.log 2>&1; then
    grep -v 'warnings\? generated\.$' build/clang-tidy.log >&2
    exit 1
fi
python -m mypy.stubtest _k4_renderer _k4_import
python -m mypy --strict python/k4_renderer examples benchmarks
ruff check python tests/python benchmarks examples tools
ruff format --check python tests/python benchmarks examples tools
(cd python && lint-imports --no-cache ../pyproject.toml)
python -m pytest -q tests/python "$@"
python tools/fuzz_readers.py --seconds "${K4_FUZZ_SECONDS:-60}" --findings build/fuzz-findings
