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
from k4_renderer.core.errors import InputError, K4Error
from k4_renderer.formats.assets import image_problem, quoted


class GltfInvalid(K4Error):
    """A glTF structure the loader cannot use; the message says what is wrong."""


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


def gltf_check(tree: Any, glb: bool, binary_length: int | None) -> list[str]:
    """Raises GltfInvalid for a structure the importer cannot use;
    returns the buffer files the model refers to."""
    if not isinstance(tree, dict):
        raise GltfInvalid("its JSON is not an object")
    asset = tree.get("asset", {})
    if not isinstance(asset, dict):
        raise GltfInvalid("'asset' is not an object")
    version = asset.get("version", "2.0")
    major = _major_version(version)
    if major is None:
        raise GltfInvalid(f"its version {version!r} is not a version number")
    if major != 2:
        raise GltfInvalid(f"version {version}; only glTF 2 is supported")
    items: dict[str, list[dict[str, Any]]] = {}
    for key in _ARRAYS:
        value = tree.get(key, [])
        if not isinstance(value, list):
            raise GltfInvalid(f"'{key}' is not a list")
        for i, item in enumerate(value):
            if not isinstance(item, dict):
                raise GltfInvalid(f"{key}[{i}] is not an object")
        items[key] = value

    def index(obj: dict[str, Any], name: str, key: str, where: str, required: bool = False) -> int | None:
        if name not in obj:
            if required:
                raise GltfInvalid(f"{where} has no '{name}'")
            return None
        return entry(obj[name], key, f"{where}.{name}")

    def entry(value: Any, key: str, where: str) -> int:
        n = len(items[key])
        if not _is_int(value) or not 0 <= value < n:
            there = "there are none" if n == 0 else f"there {'is' if n == 1 else 'are'} only {n}"
            raise GltfInvalid(f"{where} refers to {_SINGULAR[key]} {value!r}, but {there}")
        return int(value)

    def size(obj: dict[str, Any], name: str, where: str, required: bool = False, least: int = 0) -> int:
        if name not in obj:
            if required:
                raise GltfInvalid(f"{where} has no '{name}'")
            return 0
        value = obj[name]
        if not _is_int(value) or value < least:
            raise GltfInvalid(f"{where}.{name} is {value!r}, not a whole number of at least {least}")
        return int(value)

    def name_of(obj: dict[str, Any], where: str) -> None:
        if "name" in obj and not isinstance(obj["name"], str):
            raise GltfInvalid(f"{where}.name is not a string")

    uris: list[str] = []
    buffer_sizes: list[int] = []
    binary_used = False
    for i, buffer in enumerate(items["buffers"]):
        where = f"buffers[{i}]"
        length = size(buffer, "byteLength", where, required=True)
        uri = buffer.get("uri")
        if uri is None:
            if not glb or binary_used or binary_length is None:
                raise GltfInvalid(
                    f"{where} has no 'uri'"
                    if not glb or binary_used
                    else f"{where} has no 'uri' and the file has no binary chunk"
                )
            binary_used = True
            if binary_length < length:
                raise GltfInvalid(f"{where} is {length} bytes, but the binary chunk holds only {binary_length}")
        elif not isinstance(uri, str):
            raise GltfInvalid(f"{where}.uri is not a string")
        elif uri.startswith("data:"):
            if "base64," not in uri:
                raise GltfInvalid(f"{where}.uri is data that is not base64")
        else:
            uris.append(uri)
        buffer_sizes.append(length)

    view_lengths: list[int] = []
    for i, view in enumerate(items["bufferViews"]):
        where = f"bufferViews[{i}]"
        if "buffer" not in view:
            raise GltfInvalid(f"{where} has no 'buffer'")
        b = entry(view["buffer"], "buffers", f"{where}.buffer")
        length = size(view, "byteLength", where, required=True)
        offset = size(view, "byteOffset", where)
        size(view, "byteStride", where, least=1)
        if offset + length > buffer_sizes[b]:
            raise GltfInvalid(
                f"{where} runs past the end of buffers[{b}] (bytes {offset} to {offset + length} of {buffer_sizes[b]})"
            )
        view_lengths.append(length)

    accessors: list[tuple[str, int, int]] = []  # (type, component type, count)
    blank = 0
    for i, accessor in enumerate(items["accessors"]):
        where = f"accessors[{i}]"
        component = accessor.get("componentType")
        if not _is_int(component) or component not in _COMPONENT_BYTES:
            raise GltfInvalid(f"{where}.componentType is {component!r}, not a glTF component type")
        kind = accessor.get("type")
        if not isinstance(kind, str) or kind not in _TYPE_COMPONENTS:
            raise GltfInvalid(f"{where}.type is {kind!r}, not one of {', '.join(_TYPE_COMPONENTS)}")
        count = size(accessor, "count", where, required=True)
        element = _COMPONENT_BYTES[component] * _TYPE_COMPONENTS[kind]
        offset = size(accessor, "byteOffset", where)
        v = index(accessor, "bufferView", "bufferViews", where)
        if v is None:
            blank += count * element
            if blank > MAX_BLANK_ACCESSOR_BYTES:
                raise GltfInvalid(f"{where} holds no data but asks for {count} elements")
        elif count:
            stride = items["bufferViews"][v].get("byteStride", element)
            need = offset + (count - 1) * stride + element
            if need > view_lengths[v]:
                raise GltfInvalid(f"{where} needs {need} bytes, but bufferViews[{v}] holds {view_lengths[v]}")
        accessors.append((kind, component, count))

    for i, mesh in enumerate(items["meshes"]):
        where = f"meshes[{i}]"
        name_of(mesh, where)
        primitives = mesh.get("primitives")
        if not isinstance(primitives, list) or not all(isinstance(p, dict) for p in primitives):
            raise GltfInvalid(f"{where}.primitives is not a list of objects")
        for j, primitive in enumerate(primitives):
            _check_primitive(primitive, f"{where}.primitives[{j}]", accessors, index)

    # Broken texture references only cost the texture (see gltf_image_warnings);
    # the loader gives up on broken material values.
    for i, material in enumerate(items["materials"]):
        where = f"materials[{i}]"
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

    for i, image in enumerate(items["images"]):
        where = f"images[{i}]"
        if "uri" in image and not isinstance(image["uri"], str):
            raise GltfInvalid(f"{where}.uri is not a string")
        index(image, "bufferView", "bufferViews", where)

    for i, node in enumerate(items["nodes"]):
        where = f"nodes[{i}]"
        name_of(node, where)
        if "cameras" in tree:
            index(node, "camera", "cameras", where)
        children = node.get("children", [])
        if not isinstance(children, list):
            raise GltfInvalid(f"{where}.children is not a list")
        for k, child in enumerate(children):
            entry(child, "nodes", f"{where}.children[{k}]")
        for key, sizes in (("matrix", (16,)), ("translation", (3,)), ("rotation", (4,)), ("scale", (3,))):
            if key in node and not _numbers(node[key], sizes):
                raise GltfInvalid(f"{where}.{key} is not {sizes[0]} numbers")

    for i, skin in enumerate(items["skins"]):
        where = f"skins[{i}]"
        joints = skin.get("joints")
        if not isinstance(joints, list) or not joints:
            raise GltfInvalid(f"{where}.joints is not a list of nodes")
        for k, joint in enumerate(joints):
            entry(joint, "nodes", f"{where}.joints[{k}]")
        index(skin, "inverseBindMatrices", "accessors", where)
        index(skin, "skeleton", "nodes", where)
    for i, node in enumerate(items["nodes"]):
        index(node, "skin", "skins", f"nodes[{i}]")

    for i, scene in enumerate(items["scenes"]):
        roots = scene.get("nodes", [])
        if not isinstance(roots, list):
            raise GltfInvalid(f"scenes[{i}].nodes is not a list")
        for k, root in enumerate(roots):
            entry(root, "nodes", f"scenes[{i}].nodes[{k}]")
    if "scenes" in tree:
        if not items["scenes"]:
            raise GltfInvalid("'scenes' is empty")
        index(tree, "scene", "scenes", "the file")
    _check_node_trees(items["nodes"], [r for scene in items["scenes"] for r in scene.get("nodes", [])])
    return uris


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


def _check_primitive(
    primitive: dict[str, Any], where: str, accessors: list[tuple[str, int, int]], index: Callable[..., int | None]
) -> None:
    mode = primitive.get("mode", _TRIANGLES)
    attributes = primitive.get("attributes")
    if not isinstance(attributes, dict):
        raise GltfInvalid(f"{where} has no 'attributes' object")
    if mode not in _DRAWN_MODES:
        return  # skipped by the loader
    for name in attributes:
        # Colours are read leniently; these are not.
        if name in ("POSITION", "NORMAL", "TEXCOORD_0") or name.startswith("_"):
            index(attributes, name, "accessors", f"{where}.attributes")
    if "POSITION" not in attributes:
        raise GltfInvalid(f"{where} has no POSITION attribute")
    for name, kind in (("POSITION", "VEC3"), ("NORMAL", "VEC3"), ("TEXCOORD_0", "VEC2")):
        if name in attributes and accessors[attributes[name]][0] != kind:
            raise GltfInvalid(f"{where}.attributes.{name} is {accessors[attributes[name]][0]}, not {kind}")
    if mode not in (_TRIANGLES, _STRIP):
        return
    index(primitive, "material", "materials", where)
    indices = index(primitive, "indices", "accessors", where)
    if indices is not None:
        kind, component, count = accessors[indices]
        if kind != "SCALAR" or component not in _INDEX_COMPONENTS:
            raise GltfInvalid(f"{where}.indices is not a list of whole numbers (unsigned SCALAR)")
    else:
        count = accessors[attributes["POSITION"]][2]
    if mode == _TRIANGLES and count % 3:
        raise GltfInvalid(f"{where} has {count} corners, which is not a whole number of triangles")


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


def gltf_image_warnings(path: Path, tree: Any, binary: bytes | None, fetched: Mapping[str, bytes]) -> list[str]:
    """Warnings for base-colour images inside the model that do not open:
    the model renders without them. Image files beside the model
    are checked as they are read."""
    images, textures = tree.get("images", []), tree.get("textures", [])
    buffers: list[bytes | None] | None = None
    result = []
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
            result.append(f"{path}: the texture of {name} refers to an image that is not there; rendering without it")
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
            result.append(
                f"{path}: the texture of {name} (image {j}, inside the model) {problem}; rendering without it"
            )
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
