#!/usr/bin/env bash
# Installs what is missing, builds the module and renders the sample scene
# (or your own model with --obj PATH) to palette PNG sprites.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
. scripts/python-env.sh
k4_install_module
python examples/render_sprites.py "$@"
