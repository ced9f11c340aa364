"""A model read on another machine (a cluster's worker) as this one read it.

Its files go there by content, each once, and are laid out in a folder of
their own where they were relative to each other, links as the model named
them. The worker reads the model from there in its own loader process and
checks that it opened the same files in the same order. A model that names
a file by an absolute path, or through a link that leads elsewhere there,
reads differently: the worker says so rather than render something else,
and is sent the model as this machine read it."""

from __future__ import annotations

import hashlib
import os
import tempfile
import threading
from collections import OrderedDict
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from k4_renderer.core.defaults import MAX_MODEL_BYTES
from k4_renderer.core.errors import InputError
from k4_renderer.core.files import is_inside, is_regular_file, read_regular_file
from k4_renderer.core.limits import ReadLimits
from k4_renderer.formats.contained import load_contained
from k4_renderer.formats.loaded import LoadedModel

FILE_KEY = "k4-file-"


@dataclass(frozen=True)
class ModelFiles:
    """What a worker needs to read a model as this machine did. Paths are
    relative to the folder the model's files have in common."""

    model: str
    opened: tuple[str, ...]  # every file the loader opened or looked for, in order, the model first
    contents: tuple[tuple[str, str], ...]  # (path, content key) of each of them that exists
    limits: ReadLimits

    @property
    def key(self) -> str:
        return hashlib.sha256(repr(self).encode()).hexdigest()


def content_key(data: bytes) -> str:
    """The name a file's content goes to the cluster under: the same bytes, the same name."""
    return FILE_KEY + hashlib.sha256(data).hexdigest()


def model_files(loaded: LoadedModel, limits: ReadLimits) -> tuple[ModelFiles, dict[str, bytes]]:
    """The files `loaded` was read from, read again here, and their bytes
    by content key. InputError when one cannot be read now."""
    if not loaded.opened:
        raise InputError(Path("."), "no record of the files the model was read from")
    root = os.path.commonpath([os.path.dirname(p) for p in loaded.opened])
    opened = tuple(os.path.relpath(p, root) for p in loaded.opened)
    contents: list[tuple[str, str]] = []
    blobs: dict[str, bytes] = {}
    for path, relative in zip(loaded.opened, opened):
        if not is_regular_file(Path(path)):
            continue  # looked for and missing
        data = read_regular_file(path, MAX_MODEL_BYTES)
        key = content_key(data)
        blobs[key] = data
        contents.append((relative, key))
    return ModelFiles(opened[0], opened, tuple(contents), limits), blobs


# Models this process read from files, by ModelFiles.key: a worker given
# several parts of one object reads its models once.
_KEEP = 4
_read: OrderedDict[str, LoadedModel] = OrderedDict()
_read_lock = threading.Lock()


def read_files(files: ModelFiles, blobs: Mapping[str, bytes]) -> LoadedModel | None:
    """The model `files` describes, read here from `blobs` (their bytes by
    content key); None when it does not read as it did where it was planned."""
    with _read_lock:
        if files.key in _read:
            _read.move_to_end(files.key)
            return _read[files.key]
    with tempfile.TemporaryDirectory(prefix="k4-model-") as made:
        folder = os.path.realpath(made)
        for relative, key in files.contents:
            target = os.path.join(folder, relative)
            if not is_inside(folder, target) or key not in blobs:
                return None
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "xb") as f:
                f.write(blobs[key])
        try:
            loaded = load_contained(Path(folder, files.model), files.limits)
        except InputError:
            return None  # it read where it was planned
        opened = tuple(os.path.relpath(p, folder) for p in loaded.opened)
    if opened != files.opened:
        return None
    with _read_lock:
        _read[files.key] = loaded
        while len(_read) > _KEEP:
            _read.popitem(last=False)
    return loaded
