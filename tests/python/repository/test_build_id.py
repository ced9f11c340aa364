"""The native modules name the source they were built from, so that a sprite
set records which renderer drew it: the digest is of this tree's native
source, and a build from another tree (or a stale one) says so."""

import hashlib
import re
from pathlib import Path

import _k4_import
import _k4_renderer as k4

ROOT = Path(__file__).resolve().parents[3]


def source_digest() -> str:
    """The digest as the build computes it: each file under src/ and the
    CMake file, by its path from the root in sorted order, with its SHA-256."""
    files = [*(ROOT / "src").rglob("*.cpp"), *(ROOT / "src").rglob("*.h"), ROOT / "CMakeLists.txt"]
    listing = "".join(
        f"{p.relative_to(ROOT).as_posix()} {hashlib.sha256(p.read_bytes()).hexdigest()}\n"
        for p in sorted(files, key=lambda p: p.relative_to(ROOT).as_posix())
    )
    return hashlib.sha256(listing.encode()).hexdigest()


def test_both_modules_name_this_trees_source_and_their_libraries():
    renderer = re.fullmatch(r"([0-9a-f]{64}) embree (\d+\.\d+\.\d+)", k4.BUILD_ID)
    importer = re.fullmatch(r"([0-9a-f]{64}) assimp (\d+\.\d+\.\d+)", _k4_import.BUILD_ID)
    assert renderer and importer, (k4.BUILD_ID, _k4_import.BUILD_ID)
    assert renderer[1] == importer[1] == source_digest()
