"""scripts/install-deps.sh as root, as a user with sudo and as one without,
with everything present and with the compiler missing. apt-get and sudo are
stand-ins that record their calls; the checks themselves are the real ones."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
SCRIPT = ROOT / "scripts" / "install-deps.sh"
NOBODY = 65534

RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >>"{log}"
{tail}
"""


def path_without(directory: Path, hidden: set[str]) -> None:
    """Fill directory with links to every command on the usual PATH but the hidden ones."""
    for d in ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            link = directory / name
            if name not in hidden and not link.exists() and not link.is_symlink():
                link.symlink_to(os.path.join(d, name))


@pytest.fixture
def sandbox():
    # Not under pytest's tmp_path: another user must be able to enter it.
    with tempfile.TemporaryDirectory(dir="/tmp") as d:
        os.chmod(d, 0o777)
        yield Path(d)


@pytest.mark.slow
@pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("setpriv") is None, reason="switches users: needs root and setpriv"
)
@pytest.mark.parametrize(
    ("user", "sudo", "hide_compiler", "status", "calls"),
    [
        ("root", False, False, 0, []),
        ("nobody", False, False, 0, []),
        ("nobody", True, False, 0, []),
        ("nobody", False, True, 1, []),
        (
            "nobody",
            True,
            True,
            1,
            [
                "sudo apt-get update -qq",
                "apt-get update -qq",
                "sudo apt-get install -y -qq g++",
                "apt-get install -y -qq g++",
            ],
        ),
        ("root", False, True, 1, ["apt-get update -qq", "apt-get install -y -qq g++"]),
    ],
)
def test_install_deps(sandbox, user, sudo, hide_compiler, status, calls):
    for tool in ("g++", "pkg-config", "dpkg-query"):
        if shutil.which(tool) is None:
            pytest.skip(f"needs {tool} installed")
    clean_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    if subprocess.run(["bash", str(SCRIPT)], capture_output=True, env=clean_env).returncode != 0:
        pytest.skip("the system packages are not all installed here")
    log = sandbox / "calls.log"
    log.touch()
    log.chmod(0o666)
    bin_dir = sandbox / "bin"
    bin_dir.mkdir()
    fakes = {"apt-get": RECORDER.format(log=log, tail="exit 0")}
    if sudo:
        fakes["sudo"] = RECORDER.format(log=log, tail='exec "$@"')
    for name, text in fakes.items():
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    path_without(bin_dir, {"sudo", "apt-get"} | ({"g++"} if hide_compiler else set()))

    command = ["bash", str(SCRIPT)]
    if user == "nobody":
        command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *command]
    env = {"PATH": str(bin_dir), "HOME": str(sandbox), "LC_ALL": "C"}
    result = subprocess.run(command, env=env, capture_output=True, text=True, cwd=sandbox)

    assert result.returncode == status, result.stderr
    assert log.read_text().splitlines() == calls
    if status == 0:
        assert result.stdout == result.stderr == ""
    else:
        [line] = result.stderr.splitlines()
        assert "g++" in line
