"""Fuzzes every model reader through the loader process, as a run reads
files: small valid files of every format, mutated, each read under tight
limits. A file may load, or be refused in one line, or end the loader (the
importer crashed) or be stopped at its CPU limit: both contained, reported
and kept with --keep-crashes. Anything else is a finding that fails the run:
a bug's traceback, a message of more than one line, an exception that
reached this process.

    python tools/fuzz_readers.py --seconds 60             # the CI smoke
    python tools/fuzz_readers.py --seconds 3600 --seed 7  # a longer run

The mutations follow from --seed, so a run with the same seed tries the
same files in the same order. Findings are saved under --findings with
their companion files, one folder each, for a regression fixture.
"""

from __future__ import annotations

import argparse
import random
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "tests" / "python"))

from k4_renderer.core.errors import InputError, ObjectBug  # noqa: E402
from k4_renderer.core.limits import ReadLimits  # noqa: E402
from k4_renderer.formats.contained import Loader  # noqa: E402
from k4_renderer.formats.kinds import MODEL_SUFFIXES  # noqa: E402

SEED_FOLDERS = [ROOT / "tests" / "python" / "fixtures", ROOT / "examples"]

# Text that readers turn into numbers and sizes.
INTERESTING_WORDS = [
    b"-1",
    b"0",
    b"-9223372036854775808",
    b"18446744073709551616",
    b"4294967295",
    b"-1e308",
    b"1e308",
    b"nan",
    b"inf",
    b"65536",
    b"1e-320",
]
INTERESTING_BYTES = [0x00, 0x01, 0x7F, 0x80, 0xFF]


@dataclass
class Seed:
    path: Path
    data: bytes
    companions: list[Path]  # files beside it that it may name


def generated_seeds(folder: Path) -> list[Path]:
    """Formats the fixtures lack: PLY and STL, as text and binary."""
    import numpy as np
    import trimesh
    from PIL import Image

    from model_files import write_ply

    Image.new("RGB", (4, 4), (200, 30, 30)).save(folder / "paint.png")
    quad = [(-1, 0, -1), (1, 0, -1), (1, 0, 1), (-1, 0, 1), (0, 1, 0)]
    faces = [(0, 1, 2, 3), (0, 1, 4), (1, 2, 4)]
    uvs = [(0, 0), (1, 0), (1, 1), (0, 1), (0.5, 0.5)]
    made = [write_ply(folder / "text.ply", quad, faces, uvs=uvs, colours=[(9, 8, 7)] * 5, texture="paint.png")]
    box = trimesh.creation.box()
    box.visual.vertex_colors = np.tile([10, 20, 30, 255], (len(box.vertices), 1))
    for name, kind in (("binary.ply", "ply"), ("binary.stl", "stl"), ("text.stl", "stl_ascii")):
        (folder / name).write_bytes(
            box.export(file_type=kind) if kind != "stl_ascii" else box.export(file_type=kind).encode()
        )
        made.append(folder / name)
    return made


def seeds(extra: Path) -> list[Seed]:
    found = []
    for path in generated_seeds(extra):
        found.append(Seed(path, path.read_bytes(), [extra / "paint.png"]))
    for folder in SEED_FOLDERS:
        for path in sorted(folder.rglob("*")):
            if path.suffix.lower() in MODEL_SUFFIXES and path.is_file() and path.stat().st_size <= 512 * 1024:
                companions = [p for p in path.parent.iterdir() if p.is_file() and p != path]
                found.append(Seed(path, path.read_bytes(), companions))
    return found


def mutate(rng: random.Random, data: bytes, other: bytes) -> bytes:
    """One to four edits of the kinds that break parsers."""
    out = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        if not out:
            out += other[:64]
            continue
        at = rng.randrange(len(out))
        kind = rng.randrange(7)
        if kind == 0:
            out[at] ^= 1 << rng.randrange(8)
        elif kind == 1:
            out[at] = rng.choice(INTERESTING_BYTES)
        elif kind == 2:  # a number in text replaced by an awkward one
            end = at
            while end < len(out) and chr(out[end]).isdigit():
                end += 1
            out[at : max(end, at + 1)] = rng.choice(INTERESTING_WORDS)
        elif kind == 3:
            del out[at : at + rng.randint(1, 64)]
        elif kind == 4:
            length = rng.randint(1, 256)
            out[at:at] = out[at : at + length] * rng.randint(1, 8)
        elif kind == 5 and other:
            start = rng.randrange(len(other))
            out[at:at] = other[start : start + rng.randint(1, 256)]
        else:  # a 32-bit little-endian field set to an extreme
            out[at : at + 4] = rng.choice([b"\xff\xff\xff\xff", b"\x00\x00\x00\x80", b"\xff\xff\xff\x7f"])
    return bytes(out)


def outcome(loader: Loader, path: Path) -> tuple[str, str]:
    """(kind, text): ok, refused (one line), crashed (contained), or a finding."""
    try:
        loader.load(path, ReadLimits(1024))
        return "ok", ""
    except InputError as e:
        text = str(e)
        if "\n" in text or "\r" in text:
            return "finding", f"a message of more than one line: {text!r}"
        if "the importer crashed" in text or "the importer ended" in text:
            return "crashed", text
        if "of CPU time" in text:
            return "slow", text
        return "refused", text
    except ObjectBug as e:
        return "finding", e.details
    except Exception as e:  # anything else reached the parent
        return "finding", f"{type(e).__name__}: {e}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60.0, help="stop after this long (default 60)")
    parser.add_argument("--seed", type=int, default=1, help="the mutations' random seed (default 1)")
    parser.add_argument("--findings", type=Path, default=Path("fuzz-findings"), help="where findings are kept")
    parser.add_argument(
        "--keep-crashes", action="store_true", help="keep files that crashed the importer or hit the CPU limit too"
    )
    args = parser.parse_args()

    rng = random.Random(args.seed)
    loader = Loader(cpu_seconds=5, memory=2048 * 1024 * 1024)
    counts: dict[str, int] = {}
    findings = 0
    with tempfile.TemporaryDirectory(prefix="k4-fuzz-") as scratch:
        (Path(scratch) / "seeds").mkdir()
        pool = seeds(Path(scratch) / "seeds")
        end = time.monotonic() + args.seconds
        tried = 0
        while time.monotonic() < end:
            seed = rng.choice(pool)
            data = mutate(rng, seed.data, rng.choice(pool).data)
            folder = Path(scratch) / f"case{tried % 2}"
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            for companion in seed.companions:
                if companion.stat().st_size <= 4 * 1024 * 1024:
                    shutil.copy(companion, folder / companion.name)
            path = folder / seed.path.name
            path.write_bytes(data)
            kind, text = outcome(loader, path)
            counts[kind] = counts.get(kind, 0) + 1
            tried += 1
            if kind == "finding" or (kind in ("crashed", "slow") and args.keep_crashes):
                kept = args.findings / f"{kind}-{args.seed}-{tried}"
                shutil.copytree(folder, kept)
                (kept / "outcome.txt").write_text(text + "\n")
                print(f"fuzz: {kind}: {kept}: {text.splitlines()[-1] if text else ''}", file=sys.stderr)
                findings += kind == "finding"
    loader.stop()
    summary = ", ".join(f"{n} {k}" for k, n in sorted(counts.items()))
    print(f"fuzz: {tried} files from {len(pool)} seeds in {args.seconds:g} s: {summary}")
    return 1 if findings else 0


if __name__ == "__main__":
    raise SystemExit(main())
