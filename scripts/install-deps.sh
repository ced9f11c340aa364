#!/usr/bin/env bash
# Installs the system packages the build and tests need: a compiler, CMake,
# GoogleTest and Embree 4. Idempotent and quick when everything is present.
#
# Debian 12 ships no Embree 4. There, the next release (trixie) is added as an
# extra apt source that reuses the URI of the machine's own Debian source, it is
# pinned at low priority so nothing else is taken from it, and libembree-dev is
# installed from it with -t trixie. That pulls a newer libc6 / libstdc++6 from
# trixie as well.
set -euo pipefail

have_embree() { [ -f /usr/include/embree4/rtcore.h ] && ldconfig -p | grep -q 'libembree4\.so'; }
have_gtest() { [ -f /usr/include/gtest/gtest.h ] && { [ -f /usr/lib/x86_64-linux-gnu/libgtest.a ] || ls /usr/lib/*/libgtest.a >/dev/null 2>&1; }; }
have_tools() { command -v g++ >/dev/null && command -v pkg-config >/dev/null; }
# Python 3.11 with venv, ensurepip and its C headers.
have_python() {
    for py in python3.11 python3; do
        command -v "$py" >/dev/null 2>&1 && "$py" -c '
import os, sys, sysconfig, venv, ensurepip
ok = sys.version_info[:2] == (3, 11) and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
sys.exit(0 if ok else 1)' 2>/dev/null && return 0
    done
    return 1
}

if have_embree && have_gtest && have_tools && have_python; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

updated=0
apt_update() { if [ "$updated" -eq 0 ]; then $SUDO apt-get update -qq; updated=1; fi; }

if ! have_gtest || ! have_tools; then
    apt_update
    $SUDO apt-get install -y -qq g++ pkg-config libgtest-dev >/dev/null
fi

if ! have_python; then
    apt_update
    $SUDO apt-get install -y -qq python3 python3-venv python3-dev >/dev/null
fi

if ! have_embree; then
    apt_update
    if apt-cache show libembree-dev 2>/dev/null | grep -q '^Version: 4'; then
        $SUDO apt-get install -y -qq libembree-dev >/dev/null
    else
        . /etc/os-release
        if [ "${VERSION_CODENAME:-}" != "bookworm" ]; then
            echo "Embree 4 not available from apt on ${PRETTY_NAME:-this system}; install it by hand." >&2
            exit 1
        fi
        # Reuse the URI of the machine's own Debian source entry.
        uri=""
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            uri=$(awk '/^URIs:/ {for (i = 2; i <= NF; i++) if ($i !~ /security/) {print $i; exit}}' /etc/apt/sources.list.d/debian.sources)
        fi
        if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
            uri=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
        fi
        if [ -z "$uri" ]; then
            echo "No Debian apt source found to derive the trixie source from." >&2
            exit 1
        fi
        $SUDO tee /etc/apt/sources.list.d/k4-trixie.sources >/dev/null <<SRC
Types: deb
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
        $SUDO tee /etc/apt/preferences.d/k4-trixie >/dev/null <<PIN
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
        updated=0
        apt_update
        $SUDO apt-get install -y -qq -t trixie libembree-dev >/dev/null
    fi
fi

have_embree || { echo "Embree 4 install failed" >&2; exit 1; }
