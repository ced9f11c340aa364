"""Small animated glTF files the tests write, with animations whose result
is known in closed form."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from model_files import write_gltf


class GltfBuilder:
    """Accumulates accessors in one buffer and writes a .gltf or .glb."""

    TYPES = {1: "SCALAR", 2: "VEC2", 3: "VEC3", 4: "VEC4", 16: "MAT4"}

    def __init__(self) -> None:
        self.blob = bytearray()
        self.tree: dict[str, Any] = {
            "asset": {"version": "2.0"},
            "scene": 0,
            "scenes": [{"nodes": []}],
            "nodes": [],
            "meshes": [],
            "accessors": [],
            "bufferViews": [],
        }

    def accessor(self, values: Any, dtype: Any = np.float32, components: int | None = None) -> int:
        array = np.asarray(values, dtype)
        count = len(array)
        width = components or (array.shape[1] if array.ndim > 1 else 1)
        data = array.tobytes()
        self.tree["bufferViews"].append({"buffer": 0, "byteOffset": len(self.blob), "byteLength": len(data)})
        self.blob += data + b"\0" * (-len(data) % 4)
        accessor: dict[str, Any] = {
            "bufferView": len(self.tree["bufferViews"]) - 1,
            "count": count,
            "type": self.TYPES[width],
            "componentType": 5126 if array.dtype == np.float32 else 5123 if array.dtype == np.uint16 else 5125,
        }
        if array.dtype == np.float32 and width == 3 and array.ndim > 1:
            accessor["min"] = array.min(axis=0).tolist()
            accessor["max"] = array.max(axis=0).tolist()
        if array.dtype == np.float32 and width == 1:
            accessor["min"] = [float(array.min())]
            accessor["max"] = [float(array.max())]
        self.tree["accessors"].append(accessor)
        return len(self.tree["accessors"]) - 1

    def mesh(self, positions: Any, faces: Any, **attributes: Any) -> int:
        flat = np.asarray(faces).reshape(-1)
        wide = len(flat) and int(flat.max()) > 0xFFFF
        primitive: dict[str, Any] = {
            "attributes": {"POSITION": self.accessor(positions)},
            "indices": self.accessor(flat, np.uint32 if wide else np.uint16),
        }
        for key, value in attributes.items():
            if key == "targets":
                primitive["targets"] = [{"POSITION": self.accessor(t)} for t in value]
            else:
                primitive["attributes"][key] = self.accessor(
                    value, np.uint16 if key.startswith("JOINTS") else np.float32
                )
        self.tree["meshes"].append({"primitives": [primitive]})
        return len(self.tree["meshes"]) - 1

    def node(self, name: str, root: bool = True, **fields: Any) -> int:
        self.tree["nodes"].append({"name": name, **fields})
        index = len(self.tree["nodes"]) - 1
        if root:
            self.tree["scenes"][0]["nodes"].append(index)
        return index

    def animation(self, name: str, channels: list[tuple[int, str, Any, Any, str]]) -> None:
        """channels: (node, path, times, values, interpolation)."""
        samplers, targets = [], []
        for node, path, times, values, interpolation in channels:
            samplers.append(
                {
                    "input": self.accessor(np.asarray(times, np.float32)),
                    "output": self.accessor(np.asarray(values, np.float32)),
                    "interpolation": interpolation,
                }
            )
            targets.append({"sampler": len(samplers) - 1, "target": {"node": node, "path": path}})
        self.tree.setdefault("animations", []).append({"name": name, "channels": targets, "samplers": samplers})

    def write(self, path: Path) -> Path:
        if path.suffix == ".glb":
            self.tree["buffers"] = [{"byteLength": len(self.blob)}]
        else:
            self.tree["buffers"] = [{"byteLength": len(self.blob), "uri": path.stem + ".bin"}]
        return write_gltf(path, self.tree, bytes(self.blob))


def quarter_turn(axis: str) -> list[list[float]]:
    """Rotations (x, y, z, w) from none to 90 degrees about an axis."""
    s = float(np.sin(np.pi / 4))
    end = {"x": [s, 0, 0, s], "y": [0, s, 0, s], "z": [0, 0, s, s]}[axis]
    return [[0, 0, 0, 1], end]


BAR = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
BAR_FACES = [[0, 1, 2], [0, 2, 3]]


def spinning_square(path: Path, interpolation: str = "LINEAR", clip: str = "spin") -> Path:
    """A unit square in the xy plane on a node turning 90 degrees about y in 1 s."""
    g = GltfBuilder()
    g.node("spinner", mesh=g.mesh(BAR, BAR_FACES))
    g.animation(clip, [(0, "rotation", [0.0, 1.0], quarter_turn("y"), interpolation)])
    return g.write(path)
