"""The distributions as a user gets them: the repaired wheel and the sdist,
each installed into a fresh virtual environment with the pinned
dependencies. Building the wheel reuses build/wheel; installing the sdist
compiles it from scratch."""

import email.parser
import os
import subprocess
import sys
import tarfile
import textwrap
import venv
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
CONSTRAINTS = ROOT / "requirements" / "constraints.txt"

pytestmark = pytest.mark.packaging


def run(*command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def fresh_venv(path: Path) -> Path:
    venv.EnvBuilder(with_pip=False).create(path)
    return path / "bin" / "python"


def pip_install(python: Path, *args, env=None):
    # The outer pip installs into the fresh environment: no pip of its own is
    # needed there.
    run(
        sys.executable,
        "-m",
        "pip",
        "--python",
        str(python),
        "install",
        "-q",
        "--no-compile",
        "--disable-pip-version-check",
        "-c",
        str(CONSTRAINTS),
        *args,
        env=env,
    )


PROBE = textwrap.dedent("""
    import json, sys
    from importlib import metadata
    import numpy as np
    import _k4_import
    import _k4_renderer as k4

    light = type("Light", (), {"type": k4.LIGHT_HEMI, "shadow": False, "intensity": 1.0, "direction": (0.0, 1.0, 0.0)})
    ctx = k4.Context([light()], k4.DITHER_NONE, 1.0, 1.0)
    ctx.begin_render()
    ctx.add_mesh(np.array([[0, 0, 0], [0, 0, 1], [1, 0, 0]], np.float32), np.array([[0, 1, 0]] * 3, np.float32),
                 np.zeros((3, 2), np.float32), np.array([[0, 1, 2]], np.uint32), np.array([0], np.uint32),
                 [{"flags": k4.MATERIAL_NO_AO, "region": 0, "specular_exponent": 1.0, "specular_color": [0, 0, 0],
                   "ambient_color": [0.2, 0.2, 0.2], "color": [0.5, 0.5, 0.5]}],
                 np.eye(3, dtype=np.float32), np.zeros(3, np.float32))
    ctx.finalize_render()
    sprite = ctx.render_view(np.eye(3, dtype=np.float32))
    ctx.end_render()
    with open("t.obj", "w") as f:
        f.write("v 0 0 0\\nv 1 0 0\\nv 0 1 0\\nf 1 2 3\\n")
    read = _k4_import.read_scene("t.obj", max_file_bytes=1 << 20, max_total_bytes=1 << 20)
    libs = sorted({line.split()[-1] for line in open("/proc/self/maps")
                   if "/" in line and ("embree" in line or "libtbb" in line or "assimp" in line)})
    print(json.dumps({"version": k4.__version__, "dist_version": metadata.version("k4-renderer"),
                      "drawn": int((sprite["pixels"] != 0).sum()), "libs": libs, "module": k4.__file__,
                      "faces": len(read["meshes"][0]["faces"])}))
""")


def probe(python: Path, cwd: Path) -> dict:
    import json

    return json.loads(run(str(python), "-c", PROBE, cwd=cwd))


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    out = tmp_path_factory.mktemp("dist")
    return Path(run("bash", str(ROOT / "scripts" / "build-wheel.sh"), str(out)).splitlines()[-1])


@pytest.fixture(scope="module")
def wheel_env(wheel, tmp_path_factory) -> Path:
    python = fresh_venv(tmp_path_factory.mktemp("wheel") / "venv")
    pip_install(python, str(wheel))
    return python


def test_wheel_is_tagged_manylinux_and_carries_its_licence(wheel):
    assert "-manylinux_" in wheel.name and wheel.name.endswith("_x86_64.whl")
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        [metadata_name] = [n for n in names if n.endswith(".dist-info/METADATA")]
        meta = email.parser.Parser().parsestr(z.read(metadata_name).decode())
        [licence] = [n for n in names if n.endswith(".dist-info/licenses/LICENSE")]
        assert "Apache License" in z.read(licence).decode()
    assert meta["License-Expression"] == "Apache-2.0"
    assert any(n.startswith("k4_renderer.libs/libembree4") for n in names)
    assert any(n.startswith("k4_renderer.libs/libtbb") for n in names)
    assert any(n.startswith("k4_renderer.libs/libassimp") for n in names)


def test_wheel_resolves_embree_tbb_and_assimp_from_itself(wheel_env, tmp_path):
    found = probe(wheel_env, tmp_path)
    prefix = str(wheel_env.parent.parent) + os.sep
    assert found["module"].startswith(prefix)
    assert found["drawn"] > 0 and found["faces"] == 1
    assert all(any(name in lib for lib in found["libs"]) for name in ("embree", "tbb", "assimp")), found["libs"]
    assert all(lib.startswith(prefix) for lib in found["libs"]), found["libs"]
    assert found["version"] == found["dist_version"]


def test_type_checkers_find_the_stub(wheel_env, tmp_path):
    good = tmp_path / "good.py"
    good.write_text(
        textwrap.dedent("""
        import numpy as np
        import _k4_renderer as k4

        def width(ctx: k4.Context) -> int:
            result: k4.RenderResult = ctx.render_view(np.eye(3, dtype=np.float32), progress=lambda done, total: None)
            return result["width"] + len(k4.__version__)
    """)
    )
    bad = tmp_path / "bad.py"
    bad.write_text("import _k4_renderer as k4\n\nk4.palette_rgb(3)\n")
    mypy = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-executable", str(wheel_env)]
    run(*mypy, str(good), cwd=tmp_path)
    result = subprocess.run([*mypy, str(bad)], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 1
    assert 'Too many arguments for "palette_rgb"' in result.stdout, result.stdout


def test_sdist_installs_and_builds_outside_its_tree(tmp_path):
    run(sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", str(tmp_path), str(ROOT))
    [sdist] = tmp_path.glob("k4_renderer-*.tar.gz")
    with tarfile.open(sdist) as t:
        names = {n.split("/", 1)[1] for n in t.getnames() if "/" in n}
        t.extractall(tmp_path / "src", filter="data")
    assert {"LICENSE", "CMakeLists.txt", "python/_k4_renderer.pyi", "src/module/module.cpp"} <= names
    assert not {n for n in names if n.split("/")[0] in {"build", "dist", ".venv", "out"}}
    [tree] = (tmp_path / "src").iterdir()
    before = sorted(p.relative_to(tree) for p in tree.rglob("*"))

    python = fresh_venv(tmp_path / "venv")
    # The isolated build environment takes the pins from the environment.
    pip_install(python, str(tree), env={**os.environ, "PIP_CONSTRAINT": str(CONSTRAINTS)})

    assert sorted(p.relative_to(tree) for p in tree.rglob("*")) == before
    found = probe(python, tmp_path)
    assert found["drawn"] > 0
    assert found["version"] == found["dist_version"]
