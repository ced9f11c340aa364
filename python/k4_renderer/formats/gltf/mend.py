"""glTF files mended before the importer reads them, where the format gives
a default the importer does not apply (and crashes without)."""

from __future__ import annotations

import base64
import copy
import json
import struct
from typing import Any

import numpy as np

_GLB_MAGIC = 0x46546C67
_GLB_JSON = 0x4E4F534A
_GLB_BIN = 0x004E4942
_MAT4 = 5126  # FLOAT


def mended(tree: Any, glb_binary: bytes | None, is_glb: bool) -> bytes | None:
    """The file's bytes with its defaults written out, or None where it
    needs none. A skin without inverseBindMatrices has identity matrices."""
    skins = tree.get("skins")
    bare = [
        i
        for i, skin in enumerate(skins if isinstance(skins, list) else [])
        if isinstance(skin, dict) and "inverseBindMatrices" not in skin and isinstance(skin.get("joints"), list)
    ]
    if not bare:
        return None
    tree = copy.deepcopy(tree)
    for i in bare:
        skin = tree["skins"][i]
        count = len(skin["joints"])
        data = np.tile(np.eye(4, dtype="<f4").reshape(-1), count).tobytes()
        tree.setdefault("buffers", []).append(
            {"byteLength": len(data), "uri": "data:application/octet-stream;base64," + base64.b64encode(data).decode()}
        )
        tree.setdefault("bufferViews", []).append({"buffer": len(tree["buffers"]) - 1, "byteLength": len(data)})
        tree.setdefault("accessors", []).append(
            {"bufferView": len(tree["bufferViews"]) - 1, "componentType": _MAT4, "count": count, "type": "MAT4"}
        )
        skin["inverseBindMatrices"] = len(tree["accessors"]) - 1
    text = json.dumps(tree, separators=(",", ":")).encode()
    if not is_glb:
        return text
    text += b" " * (-len(text) % 4)
    chunks = struct.pack("<II", len(text), _GLB_JSON) + text
    if glb_binary is not None:
        padded = glb_binary + b"\0" * (-len(glb_binary) % 4)
        chunks += struct.pack("<II", len(padded), _GLB_BIN) + padded
    return struct.pack("<III", _GLB_MAGIC, 2, 12 + len(chunks)) + chunks
