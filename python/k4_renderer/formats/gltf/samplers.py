"""glTF step and cubic-spline animation samplers, read from the file itself:
the importer treats both as linear, dropping the steps and the tangents
that shape the curves."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from k4_renderer.formats.animation import Track
from k4_renderer.formats.assets import AssetResolver
from k4_renderer.formats.gltf.accessors import read_accessor
from k4_renderer.formats.gltf.checks import buffer_bytes, buffer_uris

_PATHS = {"translation": 3, "rotation": 4, "scale": 3}
_FLOAT = 5126
# The interpolations read here; the importer's linear keys stand for the rest.
_OWN = ("STEP", "CUBICSPLINE")


def _floats(tree: dict[str, Any], buffers: list[bytes | None], index: int, components: int) -> np.ndarray | None:
    """An accessor of 32-bit floats as (count, components); None for any other."""
    if tree["accessors"][index].get("componentType") != _FLOAT:
        return None
    values = read_accessor(tree, buffers, index)
    return values if values is not None and values.shape[1] == components else None


def stepped_and_cubic_tracks(
    path: Path, tree: Any, binary: bytes | None, node_names: list[str], confine_references: bool
) -> dict[tuple[int, str, str], Track]:
    """The step and cubic-spline tracks of a glTF file (its JSON `tree` and
    binary chunk, as read_tree gives them) by (animation index, node name as
    the importer gives it, property). Anything it cannot read is left out
    (the importer's values stand)."""
    tracks: dict[tuple[int, str, str], Track] = {}
    try:
        animations = tree.get("animations") or []
        if not any(s.get("interpolation") in _OWN for a in animations for s in a.get("samplers", [])):
            return {}
        uris = buffer_uris(tree)
        resolver = AssetResolver(path, buffer_names=uris, confine_references=confine_references)
        fetched: dict[str, bytes] = {}
        for uri in uris:
            try:
                fetched[uri] = resolver.get(uri)
            except FileNotFoundError:
                pass
        buffers = buffer_bytes(tree, binary, fetched)
        nodes = tree.get("nodes", [])
        for a, animation in enumerate(animations):
            for channel in animation.get("channels", []):
                sampler = animation["samplers"][int(channel["sampler"])]
                target = channel.get("target", {})
                prop = target.get("path")
                interpolation = sampler.get("interpolation")
                if interpolation not in _OWN or prop not in _PATHS or "node" not in target:
                    continue
                node = int(target["node"])
                name = nodes[node].get("name") or f"nodes[{node}]"
                if name not in node_names:
                    continue
                times = _floats(tree, buffers, int(sampler["input"]), 1)
                values = _floats(tree, buffers, int(sampler["output"]), _PATHS[prop])
                per_key = 3 if interpolation == "CUBICSPLINE" else 1
                if times is None or values is None or len(values) != per_key * len(times) or len(times) == 0:
                    continue
                tracks[(a, name, prop)] = Track(times.reshape(-1), values, interpolation)
    except (KeyError, IndexError, TypeError, ValueError, AttributeError):
        return tracks
    return tracks
