"""The package's Python face: light to import, every public name there,
and every deliberate error under one base class."""

import json
import subprocess
import sys

import pytest

import k4_renderer
from k4_renderer.core.errors import ClusterError, GltfInvalid, InputError, K4Error, ObjectBug, PlyError, WorkerDied


def _loaded_after(code: str) -> set[str]:
    probe = code + "\nimport sys\nprint(' '.join(m for m in sys.modules if m.startswith(('_k4', 'k4_renderer'))))"
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    return set(done.stdout.split())


@pytest.mark.parametrize(
    "code",
    ["import k4_renderer", "import k4_renderer.core.errors", "from k4_renderer import InputError, K4Error"],
)
def test_importing_the_package_or_its_errors_loads_no_native_module(code):
    loaded = _loaded_after(code)
    assert not {"_k4_renderer", "_k4_import"} & loaded
    assert len(loaded) <= 3


def test_rendering_names_load_the_renderer_when_asked_for():
    assert "_k4_renderer" in _loaded_after("from k4_renderer import render_object")


def test_every_public_name_resolves_and_unknown_ones_fail():
    for name in k4_renderer.__all__:
        assert getattr(k4_renderer, name) is not None
    assert set(k4_renderer.__all__) <= set(dir(k4_renderer))
    with pytest.raises(AttributeError, match="no attribute 'nothing'"):
        k4_renderer.nothing  # noqa: B018


def test_every_deliberate_error_shares_one_base_and_a_bug_is_apart():
    for error in (InputError, ClusterError, WorkerDied, GltfInvalid, PlyError):
        assert issubclass(error, K4Error)
    # `except K4Error` is for what a user can fix: it must not swallow the tool's bugs.
    assert not issubclass(ObjectBug, K4Error)
    assert k4_renderer.K4Error is K4Error
    assert str(InputError("a.obj", "has no faces")) == "a.obj: has no faces"


def test_the_api_renders_and_writes_as_the_command_does(tmp_path):
    from pathlib import Path

    from k4_renderer import ModelSpec, ObjectTask, ViewSet, render_object, write_result

    model = Path(__file__).resolve().parents[3] / "examples" / "models" / "pyramid.obj"
    task = ObjectTask(name="pyramid", source=model, models=(ModelSpec(model, scale=0.5),), views=ViewSet((0.0,)))
    result = render_object(task, threads=1)
    written = write_result(result, tmp_path)
    command = subprocess.run(
        [
            sys.executable,
            "-m",
            "k4_renderer.cli",
            str(model),
            "--scale",
            "0.5",
            "--angles",
            "0",
            "--threads",
            "1",
            "--out",
            str(tmp_path / "cli"),
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    assert command.returncode == 0
    for path in written:
        twin = tmp_path / "cli" / path.relative_to(tmp_path)
        if path.suffix != ".json":
            assert twin.read_bytes() == path.read_bytes(), path.name
            continue
        # The command also records how the files were made, so that its
        # next run can skip them; otherwise the metadata is the same.
        ours, its = json.loads(path.read_text()), json.loads(twin.read_text())
        assert "build" not in ours["meta"] and its["meta"].pop("build")["key"]
        assert its == ours
