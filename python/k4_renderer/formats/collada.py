"""COLLADA node graphs checked before the importer expands them: it
recurses through nested and instanced nodes (a deep file overflows its
stack) and copies every instance (a file whose nodes instance each other
twice a level doubles at each one)."""

from __future__ import annotations

import io
from xml.etree import ElementTree

from k4_renderer.core.defaults import MAX_NODE_DEPTH, MAX_NODE_INSTANCES


def _local(tag: str) -> str:
    return tag.rsplit("}", 1)[-1]


# Characters XML does not allow, read as spaces (as the importer's parser does).
_CONTROLS = {c: " " for c in range(32) if chr(c) not in "\t\n\r"}


def _as_utf8_xml(data: bytes) -> bytes:
    """The document as UTF-8, whatever it declares and whatever bytes it holds."""
    text = data.decode("utf-8", errors="replace").translate(_CONTROLS)
    if text.startswith("<?xml"):
        end = text.find("?>")
        text = '<?xml version="1.0" encoding="utf-8"' + text[end:] if end > 0 else text
    return text.encode("utf-8")


def node_graph_problem(data: bytes) -> str | None:
    """Why the file's nodes cannot be expanded, in words, or None. Files
    that are not XML are left to the importer to say so. Bytes that are
    not text do not hide the nodes: the importer reads past them too."""
    parts: dict[str, list[str]] = {}  # a node's id: the ids of its nodes and instanced nodes
    roots: list[str] = []  # the visual scenes' top nodes
    open_nodes: list[str] = []
    in_scene = 0
    try:
        for event, element in ElementTree.iterparse(io.BytesIO(_as_utf8_xml(data)), events=("start", "end")):
            tag = _local(element.tag)
            if event == "end":
                if tag == "node":
                    open_nodes.pop()
                elif tag == "visual_scene":
                    in_scene -= 1
                element.clear()
                continue
            if tag == "visual_scene":
                in_scene += 1
            elif tag == "node":
                key = f"#{len(parts)}" if element.get("id") is None else element.get("id", "")
                key = key if key not in parts else f"{key}#{len(parts)}"
                parts[key] = []
                if open_nodes:
                    parts[open_nodes[-1]].append(key)
                elif in_scene:
                    roots.append(key)
                open_nodes.append(key)
                if len(open_nodes) > MAX_NODE_DEPTH:
                    return f"its nodes are nested more than {MAX_NODE_DEPTH} deep"
            elif tag == "instance_node" and open_nodes:
                parts[open_nodes[-1]].append(element.get("url", "").lstrip("#"))
    except (ElementTree.ParseError, LookupError, ValueError):  # LookupError: an encoding Python does not know
        pass  # the importer's parser may read further: the nodes up to here are checked
    return _expansion_problem(parts, roots)


def _expansion_problem(parts: dict[str, list[str]], roots: list[str]) -> str | None:
    """Walks the graph from the scene's roots without recursion: a cycle,
    depth or count past the limits is the problem."""
    size: dict[str, int] = {}
    depth_of: dict[str, int] = {}
    for root in roots:
        stack: list[tuple[str, int]] = [(root, 0)]  # (node, next part to visit)
        on_path = {root}
        while stack:
            key, at = stack[-1]
            children = [c for c in parts.get(key, []) if c in parts]
            if at < len(children):
                stack[-1] = (key, at + 1)
                child = children[at]
                if child in on_path:
                    return f"node {child!r} instances itself (a cycle of instance_node)"
                if child not in size:
                    if len(stack) >= MAX_NODE_DEPTH:
                        return f"its nodes are nested more than {MAX_NODE_DEPTH} deep"
                    stack.append((child, 0))
                    on_path.add(child)
                continue
            stack.pop()
            on_path.discard(key)
            # Saturated at the limit: the count itself could double at every level.
            size[key] = min(MAX_NODE_INSTANCES + 1, 1 + sum(size[c] for c in children))
            depth_of[key] = 1 + max((depth_of[c] for c in children), default=0)
            if depth_of[key] > MAX_NODE_DEPTH:
                return f"its nodes are nested more than {MAX_NODE_DEPTH} deep"
    if sum(size.get(r, 0) for r in roots) > MAX_NODE_INSTANCES:
        return f"its scenes hold more than {MAX_NODE_INSTANCES} nodes, counting each instance"
    return None
