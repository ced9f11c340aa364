"""Small model files written by the tests, and a quick way to render them."""

from __future__ import annotations

import json
import struct
from pathlib import Path

import numpy as np
import trimesh

from k4_renderer.inputs.lights import PRESETS
from k4_renderer.inputs.material_map import MaterialMapping
from k4_renderer.inputs.task import ModelSpec, ObjectTask
from k4_renderer.inputs.views import ViewSet
from k4_renderer.scene.render import render_object
from k4_renderer.scene.result import ObjectResult


def write_obj(path: Path, vertices, faces, materials=None, mtl: str | None = None, uvs=None) -> Path:
    """An OBJ file; `faces` are 0-based corner lists, `materials` one name per
    face (usemtl), `mtl` the text of a material library written beside it."""
    lines = []
    if mtl is not None:
        path.with_suffix(".mtl").write_text(mtl)
        lines.append(f"mtllib {path.with_suffix('.mtl').name}")
    lines += [f"v {x!r} {y!r} {z!r}" for x, y, z in np.asarray(vertices, float).tolist()]
    if uvs is not None:
        lines += [f"vt {u!r} {v!r}" for u, v in np.asarray(uvs, float).tolist()]
    current = None
    for i, face in enumerate(faces):
        if materials is not None and materials[i] != current:
            current = materials[i]
            lines.append(f"usemtl {current}")
        refs = [f"{k + 1}/{k + 1}" if uvs is not None else str(k + 1) for k in face]
        lines.append("f " + " ".join(refs))
    path.write_text("\n".join(lines) + "\n")
    return path


def gltf_tree(
    vertices,
    indices,
    buffer_uri=None,
    image: bytes | None = None,
    material: str = "Paint",
    normals=None,
    node: dict | None = None,
):
    """A glTF tree for one triangle mesh, and the bytes of its one buffer:
    positions, then 16-bit indices, then (if given) image bytes used as the
    material's base-colour texture, with UVs, then (if given) normals.
    `node` holds more keys of the mesh's node, such as "scale"."""
    positions = np.asarray(vertices, np.float32)
    corners = np.asarray(indices, np.uint16).reshape(-1)
    uvs = np.zeros((len(positions), 2), np.float32)
    chunks = [positions.tobytes(), corners.tobytes()]
    views = [(0, len(chunks[0])), (len(chunks[0]), len(chunks[1]))]
    blob = b"".join(chunks)
    blob += b"\0" * (-len(blob) % 4)
    tree = {
        "asset": {"version": "2.0"},
        "scene": 0,
        "scenes": [{"nodes": [0]}],
        "nodes": [{"mesh": 0, **(node or {})}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
        "accessors": [
            {
                "bufferView": 0,
                "componentType": 5126,
                "count": len(positions),
                "type": "VEC3",
                "min": positions.min(axis=0).tolist(),
                "max": positions.max(axis=0).tolist(),
            },
            {"bufferView": 1, "componentType": 5123, "count": len(corners), "type": "SCALAR"},
        ],
    }
    if image is not None:
        views.append((len(blob), len(uvs.tobytes())))
        blob += uvs.tobytes()
        views.append((len(blob), len(image)))
        blob += image
        blob += b"\0" * (-len(blob) % 4)
        tree["accessors"].append({"bufferView": 2, "componentType": 5126, "count": len(uvs), "type": "VEC2"})
        tree["meshes"][0]["primitives"][0]["attributes"]["TEXCOORD_0"] = 2
        tree["meshes"][0]["primitives"][0]["material"] = 0
        tree["materials"] = [{"name": material, "pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}]
        tree["textures"] = [{"source": 0}]
        tree["images"] = [{"bufferView": 3, "mimeType": "image/png"}]
    if normals is not None:
        data = np.asarray(normals, np.float32).tobytes()
        tree["accessors"].append(
            {"bufferView": len(views), "componentType": 5126, "count": len(positions), "type": "VEC3"}
        )
        tree["meshes"][0]["primitives"][0]["attributes"]["NORMAL"] = len(tree["accessors"]) - 1
        views.append((len(blob), len(data)))
        blob += data
    tree["bufferViews"] = [{"buffer": 0, "byteOffset": start, "byteLength": length} for start, length in views]
    buffer = {"byteLength": len(blob)}
    if buffer_uri is not None:
        buffer["uri"] = buffer_uri
    tree["buffers"] = [buffer]
    return tree, blob


def write_gltf(path: Path, tree, blob: bytes | None = None) -> Path:
    """A .gltf file (the buffer, if given, beside it under its uri) or, for
    a .glb path, a binary glTF holding the buffer."""
    if path.suffix == ".glb":
        text = json.dumps(tree).encode()
        text += b" " * (-len(text) % 4)
        body = struct.pack("<II", len(text), 0x4E4F534A) + text
        if blob is not None:
            body += struct.pack("<II", len(blob), 0x004E4942) + blob
        path.write_bytes(struct.pack("<III", 0x46546C67, 2, 12 + len(body)) + body)
        return path
    path.write_text(json.dumps(tree))
    if blob is not None:
        (path.parent / tree["buffers"][0]["uri"]).write_bytes(blob)
    return path


def write_ply(path: Path, vertices, faces, uvs=None, colours=None, texture: str | None = None) -> Path:
    """An ASCII PLY file; `uvs` per vertex (v = 0 at the bottom of the
    image), `colours` per vertex as 0..255 RGB, `texture` the image file
    named in a TextureFile comment."""
    head = ["ply", "format ascii 1.0"]
    if texture is not None:
        head.append(f"comment TextureFile {texture}")
    head += [f"element vertex {len(vertices)}", "property float x", "property float y", "property float z"]
    if uvs is not None:
        head += ["property float texture_u", "property float texture_v"]
    if colours is not None:
        head += ["property uchar red", "property uchar green", "property uchar blue"]
    head += [f"element face {len(faces)}", "property list uchar int vertex_indices", "end_header"]
    rows = []
    for k, v in enumerate(np.asarray(vertices, float).tolist()):
        row = [repr(c) for c in v]
        if uvs is not None:
            row += [repr(float(c)) for c in uvs[k]]
        if colours is not None:
            row += [str(int(c)) for c in colours[k]]
        rows.append(" ".join(row))
    rows += [" ".join(str(int(i)) for i in [len(f), *f]) for f in faces]
    path.write_text("\n".join(head + rows) + "\n")
    return path


def sphere(subdivisions: int = 3):
    """The corners and outward-wound triangles of a unit icosphere."""
    mesh = trimesh.creation.icosphere(subdivisions=subdivisions)
    return np.asarray(mesh.vertices, float), np.asarray(mesh.faces, int)


def box(lo, hi):
    """Corners and outward-wound quads of an axis-aligned box."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = [(x0, y0, z0), (x1, y0, z0), (x1, y1, z0), (x0, y1, z0), (x0, y0, z1), (x1, y0, z1), (x1, y1, z1), (x0, y1, z1)]
    quads = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (3, 7, 6, 2), (0, 4, 7, 3), (1, 2, 6, 5)]
    return v, quads


def boxes(*pairs):
    """Several boxes in one vertex list."""
    vertices, faces = [], []
    for lo, hi in pairs:
        v, q = box(lo, hi)
        faces += [tuple(k + len(vertices) for k in f) for f in q]
        vertices += v
    return vertices, faces


def textured_box(folder: Path, reference: str) -> Path:
    """A unit box, folder/crate.obj, its material's texture the file `reference` names."""
    v, quads = box((0, 0, 0), (1, 1, 1))
    faces = [(a, b, c) for a, b, c, d in quads] + [(a, c, d) for a, b, c, d in quads]
    uvs = [(i % 2, i // 4 % 2) for i in range(8)]
    mtl = f"newmtl wood\nKd 1 1 1\nmap_Kd {reference}\n"
    return write_obj(folder / "crate.obj", v, faces, ["wood"] * len(faces), mtl=mtl, uvs=uvs)


def small_texture(path: Path, size: int = 4) -> None:
    """A `size` x `size` RGB texture of varied texels at `path`, its folders made."""
    from PIL import Image

    path.parent.mkdir(parents=True, exist_ok=True)
    pixels = (np.arange(size * size * 3).reshape(size, size, 3) * 5 % 256).astype(np.uint8)
    Image.fromarray(pixels).save(path)


def task_for(
    *models: ModelSpec,
    materials: dict[str, MaterialMapping] | None = None,
    upt: float = 1.0,
    views: ViewSet | None = None,
    dither: str = "none",
    lights=PRESETS["default"],
) -> ObjectTask:
    return ObjectTask(
        name="test",
        source=models[0].path,
        models=models,
        materials=materials or {},
        lights=lights,
        dither=dither,
        upt=upt,
        views=views or ViewSet((0.0,)),
    )


def render(*models: ModelSpec, **kwargs) -> ObjectResult:
    return render_object(task_for(*models, **kwargs), threads=2)


def lines(warnings: list) -> list[str]:
    """Warnings as a user reads them, one line each."""
    return [str(w) for w in warnings]
