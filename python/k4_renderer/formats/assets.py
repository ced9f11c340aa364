"""Finding the files a model refers to (material libraries, textures,
buffers) the way the exporting tool meant them."""

from __future__ import annotations

import io
import os
import warnings
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from contextvars import ContextVar
from dataclasses import dataclass, field
from pathlib import Path

from PIL import Image, UnidentifiedImageError

from k4_renderer.core.defaults import MAX_MODEL_BYTES, MiB
from k4_renderer.core.errors import InputError
from k4_renderer.core.files import as_utf8, is_inside, is_regular_file, read_regular_file


def confined_folder(model: Path, confine_references: bool) -> str:
    """The resolved folder a model's references must stay in, or "" where
    they may go anywhere. Whether they must is a run's policy (a render
    service forbids it), never a model's or a description's to choose."""
    return os.path.realpath(os.path.dirname(os.path.abspath(model))) if confine_references else ""


OUTSIDE = "is outside the model's folder (this run refuses such references)"


@dataclass
class Reads:
    """The files read for a model (and those looked for and missing), as
    `resolved` paths, what an object depends on, and as `opened`, the same
    files with links left as the model named them: where they must be for
    another machine to read the model the same way."""

    resolved: list[str] = field(default_factory=list)
    opened: list[str] = field(default_factory=list)


# The files read for the model being loaded now, when someone is keeping
# count (formats.load does).
_reads: ContextVar[Reads | None] = ContextVar("k4_reads", default=None)


@contextmanager
def recording_reads() -> Iterator[Reads]:
    """Within this block, every file a reader reads is noted in what is yielded."""
    log = Reads()
    token = _reads.set(log)
    try:
        yield log
    finally:
        _reads.reset(token)


def note_read(path: Path | str) -> None:
    log = _reads.get()
    if log is not None:
        log.resolved.append(os.path.realpath(path))
        log.opened.append(os.path.abspath(path))


def _usable(path: Path) -> bool:
    # Anything but a folder: a pipe or device found here is refused, with
    # its reason, when it is read.
    return path.exists() and not path.is_dir()


def match_case(folder: Path, parts: list[str]) -> Path | None:
    """Walks `parts` below `folder`, ignoring case where the exact name is missing."""
    current = folder
    for part in parts:
        if part in ("", "."):
            continue
        if part == "..":
            current = current.parent
            continue
        exact = current / part
        if exact.exists():
            current = exact
            continue
        try:
            found = [e for e in os.listdir(current) if e.lower() == part.lower()]
        except OSError:
            return None
        if not found:
            return None
        current = current / sorted(found)[0]
    return current if _usable(current) else None


def _candidates(reference: str) -> list[str]:
    """The names a reference may mean, in the order they are tried: as
    written with backslashes read as separators, its last word (MTL map
    options such as `-s 1 1 1 file.png` come before the name), and that
    word's bare file name beside the model."""
    ref = reference.strip().strip('"').replace("\\", "/")
    if not ref:
        return []
    last = ref.split()[-1]
    return list(dict.fromkeys([ref, last, last.rsplit("/", 1)[-1]]))


def find_asset(folder: Path, reference: str) -> Path | None:
    """The file an asset reference in a model names, or None: the first of
    its candidates that exists, matched case-insensitively."""
    for candidate in _candidates(reference):
        if os.path.isabs(candidate) and _usable(Path(candidate)):
            return Path(candidate)
        hit = match_case(folder, candidate.split("/"))
        if hit is not None:
            return hit
    return None


def looked_for(folder: Path, reference: str) -> list[Path]:
    """Where a missing reference would be found first, inside the model's
    folder: the paths to watch for the file to appear."""
    candidates = _candidates(reference)
    # No file has a NUL in its name (found by fuzzing: realpath raised).
    if not candidates or "\0" in candidates[0] or os.path.isabs(candidates[0]):
        return []
    paths = [folder / candidates[0], folder / candidates[-1]]
    root = os.path.realpath(folder)
    return [p for p in dict.fromkeys(Path(os.path.normpath(p)) for p in paths) if is_inside(root, p)]


def image_problem(data: bytes) -> str | None:
    """Why `data` cannot be opened as an image, in words; None if it can.
    Reads the header only."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            with Image.open(io.BytesIO(data)):
                return None
    except Image.DecompressionBombError:
        return "is too large an image to decode safely"
    except UnidentifiedImageError:
        return "is not an image in a format we can read"
    except Exception:  # the decoders raise many kinds on damaged headers
        return "is a damaged image"


def _reason(error: InputError) -> str:
    """A refusal from read_regular_file as words that follow a file's name."""
    if error.reason == "no such file":
        return "cannot be found"
    if error.reason.startswith("cannot read: "):
        return f"cannot be read ({error.reason.removeprefix('cannot read: ')})"
    return error.reason


@dataclass
class _Record:
    """What a resolver and its namespaced copies handed out or missed."""

    text_names: set[str]
    buffer_names: set[str]
    missing: list[str] = field(default_factory=list)
    refused: dict[str, str] = field(default_factory=dict)  # name -> why, in words
    buffers: dict[str, bytes] = field(default_factory=dict)  # buffers handed out, by name
    # Each file read, once, by (device, inode) whatever spelling named it,
    # and the bytes of them all: the model's budget.
    files: dict[tuple[int, int], bytes] = field(default_factory=dict)
    images: dict[tuple[int, int], Image.Image] = field(default_factory=dict)
    total: int = 0

    def __getstate__(self) -> dict[str, object]:
        # What was read is for the read; a loaded model travels without it.
        return {**self.__dict__, "files": {}, "images": {}}


class AssetResolver:
    """Resolves a model's references leniently, reads only regular files,
    and remembers what it missed or refused.

    `text_names` are material libraries (handed out as UTF-8, transcoded
    from Latin-1 if need be), `buffer_names` binary data; everything else is
    a texture, handed out only if it opens as an image.
    """

    def __init__(
        self,
        model: Path,
        text_names: Iterable[str] = (),
        buffer_names: Iterable[str] = (),
        record: _Record | None = None,
        *,
        confine_references: bool,
    ) -> None:
        self.folder = Path(os.path.abspath(model)).parent
        self.confined_to = confined_folder(model, confine_references)
        self.record = record if record is not None else _Record(set(text_names), set(buffer_names))

    @property
    def missing(self) -> list[str]:
        return self.record.missing

    @property
    def refused(self) -> dict[str, str]:
        return self.record.refused

    def kind(self, name: str) -> str:
        if name in self.record.text_names or name.strip().lower().endswith(".mtl"):
            return "material library"
        return "buffer" if name in self.record.buffer_names else "texture"

    def _file(self, name: str) -> tuple[tuple[int, int], bytes]:
        """The file a reference names: its identity and bytes, read once however spelt."""
        kind = self.kind(name)
        try:
            path = find_asset(self.folder, name)
        except OSError as e:  # a name longer than the file system allows, a loop of links
            self.refused.setdefault(name, f"cannot be looked for ({e.strerror or e})")
            raise FileNotFoundError(name) from None
        if path is None:
            if name not in self.missing:
                self.missing.append(name)
            for expected in looked_for(self.folder, name):
                note_read(expected)  # a render depends on its absence as well
            raise FileNotFoundError(name)
        if self.confined_to and not is_inside(self.confined_to, path):
            self.refused.setdefault(name, OUTSIDE)
            raise FileNotFoundError(name)
        try:
            if not is_regular_file(path):
                raise InputError(path, "is a device, pipe or socket, not a file")
            info = os.stat(path)
            key = (info.st_dev, info.st_ino)
            if key in self.record.files:
                note_read(path)
                return key, self.record.files[key]
            if self.record.total + info.st_size > MAX_MODEL_BYTES:
                raise InputError(path, f"would bring the files this model reads past {MAX_MODEL_BYTES // MiB} MiB")
            data = read_regular_file(path, MAX_MODEL_BYTES - self.record.total, kind)
        except OSError as e:
            self.refused.setdefault(name, f"cannot be read ({e.strerror or e})")
            raise FileNotFoundError(name) from None
        except InputError as e:
            self.refused.setdefault(name, _reason(e))
            raise FileNotFoundError(name) from None
        self.record.files[key] = data
        self.record.total += len(data)
        note_read(path)
        return key, data

    def get(self, name: str) -> bytes:
        return self._get(name)[1]

    def _get(self, name: str) -> tuple[tuple[int, int], bytes]:
        kind = self.kind(name)
        key, data = self._file(name)
        if kind == "material library":
            return key, as_utf8(data)
        if kind == "buffer":
            self.record.buffers[name] = data
            return key, data
        problem = image_problem(data)
        if problem is not None:
            self.refused.setdefault(name, problem)
            raise FileNotFoundError(name)
        return key, data

    def image(self, name: str) -> Image.Image | None:
        """The image a texture reference names, opened (its header read);
        None where it cannot be handed out, with why noted. One file named
        by several references is one image, decoded once."""
        try:
            key, data = self._get(name)
        except FileNotFoundError:
            return None
        if key not in self.record.images:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", Image.DecompressionBombWarning)
                self.record.images[key] = Image.open(io.BytesIO(data))
        return self.record.images[key]
