"""COLLADA node graphs checked before the importer expands them: it
recurses through nested and instanced nodes (a deep file overflows its
stack) and copies every instance (a file whose nodes instance each other
twice a level doubles at each one)."""

from __future__ import annotations

import re

from k4_renderer.core.defaults import MAX_NODE_DEPTH, MAX_NODE_INSTANCES

# The tags that make the node graph, found by their text alone: the
# importer's XML parser reads past damage (bytes that are not text, a broken
# tag) that a strict parser stops at, and the graph after the damage is what
# it expands. A tag inside a comment is counted too, which errs on the safe side.
_TAG = re.compile(rb"<(/?)(?:[\w.-]+:)?(node|instance_node|visual_scene)(?=[\s/>])([^>]*)>")
_ID = re.compile(rb"""\bid\s*=\s*["']([^"']*)["']""")
_URL = re.compile(rb"""\burl\s*=\s*["']#?([^"']*)["']""")


def node_graph_problem(data: bytes) -> str | None:
    """Why the file's nodes cannot be expanded, in words, or None."""
    parts: dict[bytes, list[bytes]] = {}  # a node's id: the ids of its nodes and instanced nodes
    roots: list[bytes] = []  # the visual scenes' top nodes
    open_nodes: list[bytes] = []
    in_scene = 0
    for match in _TAG.finditer(data):
        closing, tag, attributes = match[1] == b"/", match[2], match[3]
        empty = attributes.endswith(b"/")
        if tag == b"visual_scene":
            in_scene += -1 if closing else 0 if empty else 1
        elif tag == b"node" and closing:
            if open_nodes:
                open_nodes.pop()
        elif tag == b"node":
            found = _ID.search(attributes)
            key = found[1] if found else b"#%d" % len(parts)
            key = key if key not in parts else b"%s#%d" % (key, len(parts))
            parts[key] = []
            if open_nodes:
                parts[open_nodes[-1]].append(key)
            elif in_scene > 0:
                roots.append(key)
            if not empty:
                open_nodes.append(key)
                if len(open_nodes) > MAX_NODE_DEPTH:
                    return f"its nodes are nested more than {MAX_NODE_DEPTH} deep"
        elif tag == b"instance_node" and not closing and open_nodes:
            url = _URL.search(attributes)
            if url:
                parts[open_nodes[-1]].append(url[1])
    return _expansion_problem(parts, roots)


def _expansion_problem(parts: dict[bytes, list[bytes]], roots: list[bytes]) -> str | None:
    """Walks the graph from the scene's roots without recursion: a cycle,
    depth or count past the limits is the problem."""
    size: dict[bytes, int] = {}
    depth_of: dict[bytes, int] = {}
    for root in roots:
        stack: list[tuple[bytes, int]] = [(root, 0)]  # (node, next part to visit)
        on_path = {root}
        while stack:
            key, at = stack[-1]
            children = [c for c in parts.get(key, []) if c in parts]
            if at < len(children):
                stack[-1] = (key, at + 1)
                child = children[at]
                if child in on_path:
                    return f"node {child.decode('utf-8', 'replace')!r} instances itself (a cycle of instance_node)"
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
