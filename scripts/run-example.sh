#!/usr/bin/env bash
# Installs what is missing and renders the sample scene (the house and the
# animated door) with k4-render into
# out/sprites/. Extra arguments go to k4-render: more inputs, --out DIR,
# --views 8, --dither bayer, ... (see --help).
#
# The module is built and installed only when its sources, the Python
# package or pyproject.toml changed since the last install from here: a hash
# of those files is kept in .venv/.k4-module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
. scripts/python-env.sh

sources_hash() {
    find CMakeLists.txt pyproject.toml src python -name __pycache__ -prune -o -type f -print0 |
        LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}
stamp="$K4_VENV/.k4-module"
hash="$(sources_hash)"
if [ ! -x "$K4_VENV/bin/k4-render" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$hash" ]; then
    k4_install_module
    echo "$hash" >"$stamp"
fi
exec k4-render examples/sample/house.toml examples/sample/door.toml --out out/sprites "$@"
