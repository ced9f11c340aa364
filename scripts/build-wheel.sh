#!/usr/bin/env bash
# Builds the wheel and repairs it with auditwheel, which copies Embree, TBB
# and the libraries they need beyond the manylinux baseline into the wheel
# and tags it with the oldest glibc its symbols allow. The build tree
# build/wheel is kept, so a second run only recompiles what changed.
# Usage: scripts/build-wheel.sh [OUTPUT_DIR]   (default dist/); prints the
# repaired wheel's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(mkdir -p "${1:-dist}" && cd "${1:-dist}" && pwd)"
bash scripts/install-deps.sh
. scripts/python-env.sh

raw=build/wheel-raw
rm -rf "$raw"
python -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
    -C build-dir=build/wheel -w "$raw" .
auditwheel repair -w "$out" "$raw"/k4_renderer-*.whl
ls -t "$out"/k4_renderer-*manylinux*.whl | head -n 1
