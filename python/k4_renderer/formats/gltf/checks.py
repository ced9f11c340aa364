"""Checking a glTF / GLB file's structure before the importer reads it,
so that what is wrong is said in a user's words and nothing is allocated
that a few bytes of JSON ask for; and finding the images inside it that do
not open."""

from __future__ import annotations

import base64
import binascii
import json
import math
import struct
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from k4_renderer.core.defaults import MAX_NODE_DEPTH, MAX_NODE_INSTANCES, MiB
from k4_renderer.core.errors import GltfInvalid, InputError, quoted
from k4_renderer.core.notes import Note, note
from k4_renderer.formats.assets import image_problem

NOT_GLTF = {"gltf": "not a valid glTF file", "glb": "not a valid glTF binary (GLB) file"}

_COMPONENT_BYTES = {5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4}
_INDEX_COMPONENTS = (5121, 5123, 5125)
_TYPE_COMPONENTS = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT2": 4, "MAT3": 9, "MAT4": 16}
_ARRAYS = (
    "buffers",
    "bufferViews",
    "accessors",
    "meshes",
    "materials",
    "textures",
    "images",
    "nodes",
    "scenes",
    "cameras",
    "samplers",
    "skins",
)
_SINGULAR = {
    "buffers": "buffer",
    "bufferViews": "buffer view",
    "accessors": "accessor",
    "meshes": "mesh",
    "materials": "material",
    "textures": "texture",
    "images": "image",
    "nodes": "node",
    "scenes": "scene",
    "cameras": "camera",
    "samplers": "sampler",
    "skins": "skin",
}
_TRIANGLES, _STRIP = 4, 5
_DRAWN_MODES = (0, 1, _TRIANGLES, _STRIP)  # points, lines, triangles, strips; the loader skips the rest

# Accessors without a buffer view stand for data this loader does not
# decode (compressed meshes) and are filled with zeros; so much and no more.
MAX_BLANK_ACCESSOR_BYTES = 64 * MiB

_GLB_MAGIC, _GLB_JSON, _GLB_BIN = 0x46546C67, 0x4E4F534A, 0x004E4942


def glb_parts(path: Path, data: bytes) -> tuple[str, bytes | None]:
    """The JSON text and binary chunk of a GLB file."""

    def invalid(reason: str) -> InputError:
        return InputError(path, f"{NOT_GLTF['glb']} ({reason})")

    if len(data) < 20 or struct.unpack_from("<I", data, 0)[0] != _GLB_MAGIC:
        raise invalid("it does not start with the glTF binary header")
    version, length = struct.unpack_from("<II", data, 4)
    if version != 2:
        raise invalid(f"version {version}; only glTF 2 is supported")
    if length > len(data):
        raise invalid(f"it is cut short: {len(data)} of {length} bytes")
    json_length, json_type = struct.unpack_from("<II", data, 12)
    if json_type != _GLB_JSON:
        raise invalid("its first chunk is not JSON")
    if 20 + json_length > length:
        raise invalid("its JSON chunk runs past the end of the file")
    try:
        text = data[20 : 20 + json_length].decode("utf-8")
    except UnicodeDecodeError as e:
        raise invalid(f"its JSON is not UTF-8 text (byte {20 + e.start})") from None
    at = 20 + json_length
    binary = None
    if at + 8 <= length:
        chunk_length, chunk_type = struct.unpack_from("<II", data, at)
        if chunk_type == _GLB_BIN:
            if at + 8 + chunk_length > length:
                raise invalid("its binary chunk runs past the end of the file")
            binary = data[at + 8 : at + 8 + chunk_length]
    return text, binary


def read_tree(path: Path, data: bytes) -> tuple[Any, bytes | None] | None:
    """A glTF or GLB file's JSON tree and its binary chunk (None for .gltf),
    from the file's bytes; None if they cannot be read as one. For readers
    of extra detail from a file the importer reads."""
    try:
        if path.suffix.lower() == ".glb":
            text, binary = glb_parts(path, data)
        else:
            text, binary = data.decode("utf-8-sig"), None
        return parse_json(text), binary
    except (InputError, GltfInvalid, UnicodeDecodeError):
        return None


def parse_json(text: str) -> Any:
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        raise GltfInvalid(f"broken JSON at line {e.lineno}, column {e.colno}: {e.msg}") from None
    except RecursionError:
        raise GltfInvalid("its JSON is nested too deeply") from None


def _is_int(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _is_number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _numbers(v: Any, sizes: tuple[int, ...]) -> bool:
    return isinstance(v, list) and len(v) in sizes and all(_is_number(x) for x in v)


def _major_version(version: Any) -> int | None:
    try:
        if isinstance(version, str):
            return int(version.split(".", 1)[0])
        if _is_number(version):
            return int(float(version))
    except ValueError:
        pass
    return None


def gltf_check(tree: Any, glb: bool, binary_length: int | None) -> None:
    """Raises GltfInvalid for a structure the importer cannot use."""
    if not isinstance(tree, dict):
        raise GltfInvalid("its JSON is not an object")
    _check_version(tree)
    seen = _Seen(_arrays(tree), glb, binary_length, has_cameras="cameras" in tree)
    for key, check in _CHECKS:
        for i, item in enumerate(seen.items[key]):
            check(seen, item, f"{key}[{i}]")
    if "scenes" in tree:
        if not seen.items["scenes"]:
            raise GltfInvalid("'scenes' is empty")
        seen.index(tree, "scene", "scenes", "the file")
    _check_node_trees(seen.items["nodes"], [r for scene in seen.items["scenes"] for r in scene.get("nodes", [])])


def buffer_uris(tree: Any) -> list[str]:
    """The buffer files a model that has passed gltf_check refers to."""
    uris = (buffer.get("uri") for buffer in tree.get("buffers", []))
    return [uri for uri in uris if isinstance(uri, str) and not uri.startswith("data:")]


def _check_version(tree: dict[str, Any]) -> None:
    asset = tree.get("asset", {})
    if not isinstance(asset, dict):
        raise GltfInvalid("'asset' is not an object")
    version = asset.get("version", "2.0")
    major = _major_version(version)
    if major is None:
        raise GltfInvalid(f"its version {version!r} is not a version number")
    if major != 2:
        raise GltfInvalid(f"version {version}; only glTF 2 is supported")


def _arrays(tree: dict[str, Any]) -> dict[str, list[dict[str, Any]]]:
    items: dict[str, list[dict[str, Any]]] = {}
    for key in _ARRAYS:
        value = tree.get(key, [])
        if not isinstance(value, list):
            raise GltfInvalid(f"'{key}' is not a list")
        for i, item in enumerate(value):
            if not isinstance(item, dict):
                raise GltfInvalid(f"{key}[{i}] is not an object")
        items[key] = value
    return items


@dataclass
class _Seen:
    """A tree's arrays, and what the checks of the earlier ones found that
    the later ones measure against."""

    items: dict[str, list[dict[str, Any]]]
    glb: bool
    binary_length: int | None
    has_cameras: bool
    binary_used: bool = False
    buffer_sizes: list[int] = field(default_factory=list)
    view_lengths: list[int] = field(default_factory=list)
    accessors: list[tuple[str, int, int]] = field(default_factory=list)  # (type, component type, count)
    blank: int = 0

    def index(self, obj: dict[str, Any], name: str, key: str, where: str) -> int | None:
        return None if name not in obj else self.entry(obj[name], key, f"{where}.{name}")

    def entry(self, value: Any, key: str, where: str) -> int:
        n = len(self.items[key])
        if not _is_int(value) or not 0 <= value < n:
            there = "there are none" if n == 0 else f"there {'is' if n == 1 else 'are'} only {n}"
            raise GltfInvalid(f"{where} refers to {_SINGULAR[key]} {value!r}, but {there}")
        return int(value)


def _size(obj: dict[str, Any], name: str, where: str, required: bool = False, least: int = 0) -> int:
    if name not in obj:
        if required:
            raise GltfInvalid(f"{where} has no '{name}'")
        return 0
    value = obj[name]
    if not _is_int(value) or value < least:
        raise GltfInvalid(f"{where}.{name} is {value!r}, not a whole number of at least {least}")
    return int(value)


def _check_name(obj: dict[str, Any], where: str) -> None:
    if "name" in obj and not isinstance(obj["name"], str):
        raise GltfInvalid(f"{where}.name is not a string")


def _check_buffer(seen: _Seen, buffer: dict[str, Any], where: str) -> None:
    length = _size(buffer, "byteLength", where, required=True)
    uri = buffer.get("uri")
    if uri is None:
        if not seen.glb or seen.binary_used:
            raise GltfInvalid(f"{where} has no 'uri'")
        if seen.binary_length is None:
            raise GltfInvalid(f"{where} has no 'uri' and the file has no binary chunk")
        seen.binary_used = True
        if seen.binary_length < length:
            raise GltfInvalid(f"{where} is {length} bytes, but the binary chunk holds only {seen.binary_length}")
    elif not isinstance(uri, str):
        raise GltfInvalid(f"{where}.uri is not a string")
    elif uri.startswith("data:") and "base64," not in uri:
        raise GltfInvalid(f"{where}.uri is data that is not base64")
    seen.buffer_sizes.append(length)


def _check_buffer_view(seen: _Seen, view: dict[str, Any], where: str) -> None:
    if "buffer" not in view:
        raise GltfInvalid(f"{where} has no 'buffer'")
    b = seen.entry(view["buffer"], "buffers", f"{where}.buffer")
    length = _size(view, "byteLength", where, required=True)
    offset = _size(view, "byteOffset", where)
    _size(view, "byteStride", where, least=1)
    if offset + length > seen.buffer_sizes[b]:
        raise GltfInvalid(
            f"{where} runs past the end of buffers[{b}] (bytes {offset} to {offset + length} of {seen.buffer_sizes[b]})"
        )
    seen.view_lengths.append(length)


def _check_accessor(seen: _Seen, accessor: dict[str, Any], where: str) -> None:
    component = accessor.get("componentType")
    if not _is_int(component) or component not in _COMPONENT_BYTES:
        raise GltfInvalid(f"{where}.componentType is {component!r}, not a glTF component type")
    kind = accessor.get("type")
    if not isinstance(kind, str) or kind not in _TYPE_COMPONENTS:
        raise GltfInvalid(f"{where}.type is {kind!r}, not one of {', '.join(_TYPE_COMPONENTS)}")
    count = _size(accessor, "count", where, required=True)
    element = _COMPONENT_BYTES[component] * _TYPE_COMPONENTS[kind]
    offset = _size(accessor, "byteOffset", where)
    v = seen.index(accessor, "bufferView", "bufferViews", where)
    if v is None:
        seen.blank += count * element
        if seen.blank > MAX_BLANK_ACCESSOR_BYTES:
            raise GltfInvalid(f"{where} holds no data but asks for {count} elements")
    elif count:
        stride = seen.items["bufferViews"][v].get("byteStride", element)
        need = offset + (count - 1) * stride + element
        if need > seen.view_lengths[v]:
            raise GltfInvalid(f"{where} needs {need} bytes, but bufferViews[{v}] holds {seen.view_lengths[v]}")
    seen.accessors.append((kind, component, count))


def _check_mesh(seen: _Seen, mesh: dict[str, Any], where: str) -> None:
    _check_name(mesh, where)
    primitives = mesh.get("primitives")
    if not isinstance(primitives, list) or not all(isinstance(p, dict) for p in primitives):
        raise GltfInvalid(f"{where}.primitives is not a list of objects")
    for j, primitive in enumerate(primitives):
        _check_primitive(seen, primitive, f"{where}.primitives[{j}]")


def _check_primitive(seen: _Seen, primitive: dict[str, Any], where: str) -> None:
    mode = primitive.get("mode", _TRIANGLES)
    attributes = primitive.get("attributes")
    if not isinstance(attributes, dict):
        raise GltfInvalid(f"{where} has no 'attributes' object")
    if mode not in _DRAWN_MODES:
        return  # skipped by the loader
    for name in attributes:
        # Colours are read leniently; these are not.
        if name in ("POSITION", "NORMAL", "TEXCOORD_0") or name.startswith("_"):
            seen.index(attributes, name, "accessors", f"{where}.attributes")
    if "POSITION" not in attributes:
        raise GltfInvalid(f"{where} has no POSITION attribute")
    for name, kind in (("POSITION", "VEC3"), ("NORMAL", "VEC3"), ("TEXCOORD_0", "VEC2")):
        if name in attributes and seen.accessors[attributes[name]][0] != kind:
            raise GltfInvalid(f"{where}.attributes.{name} is {seen.accessors[attributes[name]][0]}, not {kind}")
    if mode not in (_TRIANGLES, _STRIP):
        return
    seen.index(primitive, "material", "materials", where)
    indices = seen.index(primitive, "indices", "accessors", where)
    if indices is not None:
        kind, component, count = seen.accessors[indices]
        if kind != "SCALAR" or component not in _INDEX_COMPONENTS:
            raise GltfInvalid(f"{where}.indices is not a list of whole numbers (unsigned SCALAR)")
    else:
        count = seen.accessors[attributes["POSITION"]][2]
    if mode == _TRIANGLES and count % 3:
        raise GltfInvalid(f"{where} has {count} corners, which is not a whole number of triangles")


def _check_material(seen: _Seen, material: dict[str, Any], where: str) -> None:
    # Broken texture references only cost the texture (see gltf_image_warnings);
    # the loader gives up on broken material values.
    pbr = material.get("pbrMetallicRoughness", {})
    if not isinstance(pbr, dict):
        raise GltfInvalid(f"{where}.pbrMetallicRoughness is not an object")
    where_pbr = f"{where}.pbrMetallicRoughness"
    if "baseColorFactor" in pbr and not _numbers(pbr["baseColorFactor"], (3, 4)):
        raise GltfInvalid(f"{where_pbr}.baseColorFactor is not 3 or 4 numbers")
    for key in ("metallicFactor", "roughnessFactor"):
        if key in pbr and not _is_number(pbr[key]):
            raise GltfInvalid(f"{where_pbr}.{key} is not a number")
    if "emissiveFactor" in material and not (
        _numbers(material["emissiveFactor"], (3,)) and min(material["emissiveFactor"]) >= 0
    ):
        raise GltfInvalid(f"{where}.emissiveFactor is not 3 numbers of at least 0")
    if "alphaCutoff" in material and not _is_number(material["alphaCutoff"]):
        raise GltfInvalid(f"{where}.alphaCutoff is not a number")
    if "alphaMode" in material and material["alphaMode"] not in ("OPAQUE", "MASK", "BLEND"):
        raise GltfInvalid(f"{where}.alphaMode is {material['alphaMode']!r}, not OPAQUE, MASK or BLEND")


def _check_image(seen: _Seen, image: dict[str, Any], where: str) -> None:
    if "uri" in image and not isinstance(image["uri"], str):
        raise GltfInvalid(f"{where}.uri is not a string")
    seen.index(image, "bufferView", "bufferViews", where)


def _check_node(seen: _Seen, node: dict[str, Any], where: str) -> None:
    _check_name(node, where)
    if seen.has_cameras:
        seen.index(node, "camera", "cameras", where)
    children = node.get("children", [])
    if not isinstance(children, list):
        raise GltfInvalid(f"{where}.children is not a list")
    for k, child in enumerate(children):
        seen.entry(child, "nodes", f"{where}.children[{k}]")
    for key, sizes in (("matrix", (16,)), ("translation", (3,)), ("rotation", (4,)), ("scale", (3,))):
        if key in node and not _numbers(node[key], sizes):
            raise GltfInvalid(f"{where}.{key} is not {sizes[0]} numbers")


def _check_skin(seen: _Seen, skin: dict[str, Any], where: str) -> None:
    joints = skin.get("joints")
    if not isinstance(joints, list) or not joints:
        raise GltfInvalid(f"{where}.joints is not a list of nodes")
    for k, joint in enumerate(joints):
        seen.entry(joint, "nodes", f"{where}.joints[{k}]")
    seen.index(skin, "inverseBindMatrices", "accessors", where)
    seen.index(skin, "skeleton", "nodes", where)


def _check_node_skin(seen: _Seen, node: dict[str, Any], where: str) -> None:
    seen.index(node, "skin", "skins", where)


def _check_scene(seen: _Seen, scene: dict[str, Any], where: str) -> None:
    roots = scene.get("nodes", [])
    if not isinstance(roots, list):
        raise GltfInvalid(f"{where}.nodes is not a list")
    for k, root in enumerate(roots):
        seen.entry(root, "nodes", f"{where}.nodes[{k}]")


# In this order: each check may use what the ones before it found, and the
# first problem found is the one reported. Node skins come after the skins.
_CHECKS: tuple[tuple[str, Callable[[_Seen, dict[str, Any], str], None]], ...] = (
    ("buffers", _check_buffer),
    ("bufferViews", _check_buffer_view),
    ("accessors", _check_accessor),
    ("meshes", _check_mesh),
    ("materials", _check_material),
    ("images", _check_image),
    ("nodes", _check_node),
    ("skins", _check_skin),
    ("nodes", _check_node_skin),
    ("scenes", _check_scene),
)


def _check_node_trees(nodes: list[Any], roots: list[int]) -> None:
    """glTF nodes form trees: one parent each, no cycles; and no deeper or
    larger than the importer can expand (it recurses, and copies shared parts)."""
    parent: dict[int, int] = {}
    for i, node in enumerate(nodes):
        for child in node.get("children", []):
            if child in parent:
                raise GltfInvalid(
                    f"nodes[{i}] lists nodes[{child}] as a child twice"
                    if parent[child] == i
                    else f"nodes[{child}] is a child of both nodes[{parent[child]}] and nodes[{i}]"
                )
            parent[child] = i
    order: list[int] = []
    depth = dict.fromkeys((i for i in range(len(nodes)) if i not in parent), 1)
    stack = list(depth)
    while stack:
        i = stack.pop()
        order.append(i)
        if depth[i] > MAX_NODE_DEPTH:
            raise GltfInvalid(f"its nodes are nested more than {MAX_NODE_DEPTH} deep")
        for child in nodes[i].get("children", []):
            depth[child] = depth[i] + 1
            stack.append(child)
    if len(order) < len(nodes):
        first = min(set(range(len(nodes))) - set(order))
        raise GltfInvalid(f"nodes[{first}] is in or below a cycle of children")
    size = [1] * len(nodes)
    for i in reversed(order):
        if i in parent:
            size[parent[i]] += size[i]
    if sum(size[r] for r in roots) > MAX_NODE_INSTANCES:
        raise GltfInvalid(f"its scenes hold more than {MAX_NODE_INSTANCES} nodes")


def buffer_bytes(tree: Any, binary: bytes | None, fetched: Mapping[str, bytes]) -> list[bytes | None]:
    """The data of each glTF buffer as the loader got it (`fetched`: the buffer
    files it was handed, by name); None where unknown."""
    result: list[bytes | None] = []
    binary_used = False
    for buffer in tree.get("buffers", []):
        uri = buffer.get("uri")
        if uri is None:
            result.append(None if binary_used else binary)
            binary_used = True
        elif uri.startswith("data:"):
            try:
                result.append(base64.b64decode(uri[uri.index("base64,") + 7 :]))
            except (binascii.Error, ValueError):
                result.append(None)
        else:
            result.append(fetched.get(uri))
    return result


def check_buffer_sizes(tree: Any, binary: bytes | None, fetched: Mapping[str, bytes]) -> None:
    for i, (buffer, data) in enumerate(zip(tree.get("buffers", []), buffer_bytes(tree, binary, fetched))):
        if data is not None and len(data) < buffer["byteLength"]:
            uri = buffer.get("uri")
            name = f" ({quoted(uri)})" if uri is not None and not uri.startswith("data:") else ""
            raise GltfInvalid(
                f"buffers[{i}]{name} holds {len(data)} bytes, fewer than the {buffer['byteLength']} it is said to hold"
            )


def gltf_image_warnings(path: Path, tree: Any, binary: bytes | None, fetched: Mapping[str, bytes]) -> list[Note]:
    """Warnings for base-colour images inside the model that do not open:
    the model renders without them. Image files beside the model
    are checked as they are read."""
    images, textures = tree.get("images", []), tree.get("textures", [])
    buffers: list[bytes | None] | None = None
    result: list[Note] = []
    seen: set[int] = set()
    for i, material in enumerate(tree.get("materials", [])):
        name = f"material {material['name']!r}" if material.get("name") else f"materials[{i}]"
        texture = material.get("pbrMetallicRoughness", {}).get("baseColorTexture")
        if texture is None:
            continue
        t = texture.get("index") if isinstance(texture, dict) else None
        entry = textures[t] if isinstance(t, int) and not isinstance(t, bool) and 0 <= t < len(textures) else None
        if entry is not None and "extensions" in entry:
            continue  # the image comes by way of an extension
        j = entry.get("source") if entry is not None else None
        if not (isinstance(j, int) and not isinstance(j, bool) and 0 <= j < len(images)):
            result.append(note(path, "damaged", detail=f"the texture of {name} refers to an image that is not there"))
            continue
        if j in seen:
            continue
        seen.add(j)
        image = images[j]
        blob: bytes | None = None
        uri = image.get("uri")
        if isinstance(uri, str) and uri.startswith("data:") and "base64," in uri:
            try:
                blob = base64.b64decode(uri[uri.index("base64,") + 7 :])
            except (binascii.Error, ValueError):
                blob = b""
        elif uri is None and "bufferView" in image:
            if buffers is None:
                buffers = buffer_bytes(tree, binary, fetched)
            view = tree["bufferViews"][image["bufferView"]]
            data = buffers[view["buffer"]]
            if data is not None:
                start = view.get("byteOffset", 0)
                blob = data[start : start + view["byteLength"]]
        if blob is None:
            continue
        problem = image_problem(blob)
        if problem is not None:
            inside = f"the texture of {name} (image {j}, inside the model) {problem}"
            result.append(note(path, "damaged", detail=inside))
    return result


@dataclass
class Unshown:
    """What a glTF file asks for that the renderer does not draw, by the
    names of the materials concerned."""

    emissive: list[str] = field(default_factory=list)
    texture_transform: list[str] = field(default_factory=list)
    specular_glossiness: list[str] = field(default_factory=list)
    animated: bool = False


def _emits(material: dict[str, Any]) -> bool:
    factor = material.get("emissiveFactor")
    if factor is not None:
        return bool(_numbers(factor, (3,)) and max(factor) > 0)
    # Exporters leave the factor out where it is one: a texture alone glows.
    return "emissiveTexture" in material


def _transforms_texture(texture: Any) -> bool:
    extensions = texture.get("extensions") if isinstance(texture, dict) else None
    transform = extensions.get("KHR_texture_transform") if isinstance(extensions, dict) else None
    if not isinstance(transform, dict):
        return False
    identity = {"offset": [0, 0], "rotation": 0, "scale": [1, 1]}
    return any(key in transform and transform[key] != value for key, value in identity.items())


def gltf_unshown(tree: Any) -> Unshown:
    """What the materials the meshes use, and the animations, ask for that
    the renderer does not draw. `tree` has passed gltf_check."""
    used: set[int] = set()
    for mesh in tree.get("meshes", []):
        for primitive in mesh.get("primitives", []):
            m = primitive.get("material")
            if _is_int(m):
                used.add(int(m))
    found = Unshown()
    for i, material in enumerate(tree.get("materials", [])):
        if i not in used:
            continue
        name = repr(material["name"]) if material.get("name") else f"materials[{i}]"
        extensions = material.get("extensions")
        spec_gloss = extensions.get("KHR_materials_pbrSpecularGlossiness") if isinstance(extensions, dict) else None
        if _emits(material):
            found.emissive.append(name)
        if spec_gloss is not None:
            found.specular_glossiness.append(name)
        textures = [
            material.get("pbrMetallicRoughness", {}).get("baseColorTexture"),
            spec_gloss.get("diffuseTexture") if isinstance(spec_gloss, dict) else None,
        ]
        if any(_transforms_texture(t) for t in textures):
            found.texture_transform.append(name)
    animations = tree.get("animations")
    # An animation that drives nothing is no reason to render frames.
    found.animated = isinstance(animations, list) and any(
        isinstance(a, dict) and isinstance(a.get("channels"), list) and a["channels"] for a in animations
    )
    return found
