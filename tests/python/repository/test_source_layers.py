"""The native folders are layers: each includes only itself and what lies below."""

import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[3] / "src"
# Each folder and what it may include: the renderer's layers in a line, the
# model importer beside palette and render over the core (whose own float
# maths it shares), and the bindings over both.
BELOW = {
    "core": {"core"},
    "palette": {"core", "palette"},
    "render": {"core", "palette", "render"},
    "importer": {"core", "importer"},
    "module": {"core", "palette", "render", "importer", "module"},
}


def test_each_folder_includes_only_itself_and_the_layers_below():
    include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.MULTILINE)
    wrong = []
    for folder, allowed in BELOW.items():
        for path in sorted((SRC / folder).glob("*.[ch]*")):
            for target in include.findall(path.read_text()):
                if target not in allowed:
                    wrong.append(f"{path.relative_to(SRC)} includes {target}/")
    assert not wrong
    assert sorted(p.name for p in SRC.iterdir() if p.is_dir()) == sorted(BELOW)


def test_the_core_never_sees_python():
    for folder in BELOW:
        if folder == "module":
            continue
        for path in (SRC / folder).glob("*.[ch]*"):
            assert "pybind11" not in path.read_text() and "Python.h" not in path.read_text(), path
