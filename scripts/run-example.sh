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

k4_install_module_if_changed
exec k4-render examples/sample/house.toml examples/sample/door.toml --out out/sprites "$@"
