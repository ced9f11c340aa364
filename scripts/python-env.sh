# Sourced by the run scripts: makes (or reuses) the project's Python 3.11
# virtual environment in .venv, installs the Python packages the build, the
# tests and the example need, and activates it.
K4_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
K4_VENV="$K4_ROOT/.venv"

k4_python() {
    for candidate in python3.11 python3; do
        if command -v "$candidate" >/dev/null 2>&1 &&
            "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "Python 3.11 not found" >&2
    return 1
}

if [ ! -x "$K4_VENV/bin/python" ]; then
    "$(k4_python)" -m venv "$K4_VENV"
fi
# shellcheck disable=SC1091
. "$K4_VENV/bin/activate"

# The requirements are listed once, in pyproject.toml (build, runtime and
# every extra); requirements/constraints.txt pins the versions the tests saw.
# Installed again only when either file changed.
K4_CONSTRAINTS="$K4_ROOT/requirements/constraints.txt"
k4_stamp="$K4_VENV/.k4-packages"
k4_hash="$(cat "$K4_ROOT/pyproject.toml" "$K4_CONSTRAINTS" | sha256sum | cut -d' ' -f1)"
if [ "$(cat "$k4_stamp" 2>/dev/null)" != "$k4_hash" ]; then
    mapfile -t k4_wanted < <(python "$K4_ROOT/tools/requirements.py" list)
    python -m pip install -q --disable-pip-version-check -c "$K4_CONSTRAINTS" "${k4_wanted[@]}"
    echo "$k4_hash" >"$k4_stamp"
fi

# Builds and installs the module into the venv; the build tree is kept, so
# a second run only recompiles what changed. Extra arguments go to pip.
k4_install_module() {
    python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
        -C build-dir="$K4_ROOT/build/release" "$@" "$K4_ROOT"
}

# The module built and installed only when its sources, the Python package,
# CMakeLists.txt or pyproject.toml changed since the last install made by
# this function (a hash of them is kept in .venv/.k4-module).
k4_install_module_if_changed() {
    local stamp="$K4_VENV/.k4-module" hash
    hash="$(cd "$K4_ROOT" && find CMakeLists.txt pyproject.toml src python -name __pycache__ -prune -o -type f -print0 |
        LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)"
    if [ ! -x "$K4_VENV/bin/k4-render" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$hash" ]; then
        k4_install_module
        echo "$hash" >"$stamp"
    fi
}
