"""The dicts _k4_import returns against the records its stub declares: the
keys are spelled in C++ and in the stub, and only this test holds them
together (mypy checks the package's reads against the stub alone)."""

import ast
from pathlib import Path

import pytest

import _k4_import as importer

ROOT = Path(__file__).resolve().parents[3]
STUB = ROOT / "python" / "_k4_import.pyi"
BLENDER = ROOT / "tests" / "python" / "fixtures" / "blender"
LIMIT = 1 << 26


def stub_records() -> dict[str, dict[str, ast.expr]]:
    """Each TypedDict of the stub: its fields and their annotations."""
    records = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.ClassDef) and any(isinstance(b, ast.Name) and b.id == "TypedDict" for b in node.bases):
            records[node.name] = {
                f.target.id: f.annotation
                for f in node.body
                if isinstance(f, ast.AnnAssign) and isinstance(f.target, ast.Name)
            }
    return records


RECORDS = stub_records()


def nested_record(annotation: ast.expr) -> str | None:
    """The record an annotation holds, itself or in a list (list[MeshRecord])."""
    names = {n.id for n in ast.walk(annotation) if isinstance(n, ast.Name) and n.id in RECORDS}
    assert len(names) <= 1, ast.unparse(annotation)
    return names.pop() if names else None


def check(value: object, record: str, seen: set[str], where: str) -> None:
    """value has exactly record's keys, and so does every record inside it."""
    assert isinstance(value, dict), where
    assert sorted(value) == sorted(RECORDS[record]), where
    seen.add(record)
    for key, annotation in RECORDS[record].items():
        inner = nested_record(annotation)
        if inner is None or value[key] is None:
            continue
        items = value[key] if isinstance(value[key], list) else [value[key]]
        for k, item in enumerate(items):
            check(item, inner, seen, f"{where}.{key}[{k}]")


def test_the_stub_declares_the_records_read_scene_and_read_obj_return():
    returns = {
        f.name: ast.unparse(f.returns)
        for f in ast.parse(STUB.read_text()).body
        if isinstance(f, ast.FunctionDef) and f.returns is not None
    }
    assert returns["read_scene"] == "SceneRecord"
    assert returns["read_obj"] == "ObjRecord"


def test_read_scene_and_read_obj_return_exactly_the_keys_of_the_stub():
    seen: set[str] = set()
    # Between them: bones (rig), morph targets and their keys (keys), an
    # embedded texture and node keys (crate).
    for name in ("rig.glb", "keys.glb", "crate.glb"):
        scene = importer.read_scene(str(BLENDER / name), max_file_bytes=LIMIT, max_total_bytes=LIMIT)
        check(scene, "SceneRecord", seen, name)
    obj = importer.read_obj((BLENDER / "grey.obj").read_bytes(), largest=1e6)
    check(obj, "ObjRecord", seen, "grey.obj")
    # Every record the stub declares was met, so none went unchecked.
    assert seen == set(RECORDS)


@pytest.mark.parametrize(
    ("value", "record"),
    [
        ({"library": None}, "ObjRecord"),  # a key left out
        ({"library": None, "groups": [], "extra": 1}, "ObjRecord"),  # one too many
        ({"library": None, "groups": [{"material": None}]}, "ObjRecord"),  # wrong inside a list
    ],
)
def test_the_check_finds_keys_that_differ(value, record):
    with pytest.raises(AssertionError):
        check(value, record, set(), "made up")
