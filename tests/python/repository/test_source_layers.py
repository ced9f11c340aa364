"""The native folders are layers: each includes only itself and what lies below,
and the library each builds links only the libraries of the layers below."""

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


CMAKE = SRC.parent / "CMakeLists.txt"
# The library each layer builds and the libraries it may link. The core's
# float maths are a library of their own, so that the importer takes them
# without the renderer's core; the modules sit over everything.
LIBRARIES = {"k4math": "core", "k4core": "core", "k4palette": "palette", "k4render": "render", "k4import": "importer"}
MODULES = {"_k4_renderer", "_k4_import"}
MAY_LINK = {
    "k4math": set(),
    "k4core": {"k4math"},
    "k4palette": {"k4core", "k4math"},
    "k4render": {"k4palette", "k4core", "k4math"},
    "k4import": {"k4math"},
    "_k4_renderer": {"k4render", "k4palette", "k4core", "k4math"},
    "_k4_import": {"k4import", "k4math"},
}


def cmake_calls(command: str) -> list[list[str]]:
    """The arguments of every call of command in CMakeLists.txt, comments left out."""
    text = re.sub(r"#[^\n]*", "", CMAKE.read_text())
    return [body.split() for body in re.findall(rf"^\s*{command}\(([^)]*)\)", text, re.MULTILINE)]


def test_each_library_builds_one_layer_and_every_source_is_built():
    built = {}
    for command in ("k4_layer", "add_library", "pybind11_add_module"):
        for name, *args in cmake_calls(command):
            built.setdefault(name, []).extend(a for a in args if a.startswith("src/"))
    built.pop("${name}", None)  # k4_layer's own add_library
    assert set(built) == set(LIBRARIES) | MODULES
    for name, sources in built.items():
        layer = LIBRARIES.get(name, "module")
        assert sources and all(s.startswith(f"src/{layer}/") for s in sources), name
    everything = sorted(s for sources in built.values() for s in sources)
    assert everything == sorted(str(p.relative_to(SRC.parent)) for p in SRC.glob("*/*.cpp"))


def test_each_library_links_only_the_layers_below_it():
    links: dict[str, set[str]] = {name: set() for name in MAY_LINK}
    for name, *args in cmake_calls("target_link_libraries"):
        if name in links:
            links[name] |= {a for a in args if a in MAY_LINK}
        else:
            # The tests and benchmarks may link anything; the layers nothing
            # but what this table allows.
            assert name.startswith("k4_"), name
    wrong = {name: linked - MAY_LINK[name] for name, linked in links.items() if linked - MAY_LINK[name]}
    assert not wrong
    # Each links what it builds on, so that a layer cannot reach up through
    # a library it happens to be linked beside.
    assert links["k4core"] == {"k4math"}
    assert links["k4palette"] and links["k4render"] >= {"k4palette"}
    assert links["k4import"] == {"k4math"}
