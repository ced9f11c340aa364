"""Triangulation of polygon faces, concave ones included.

The mesh loader splits an OBJ polygon into a fan from its first corner,
which fills in the notch of a concave polygon. OBJ text is therefore
rewritten to triangles by ear clipping before the loader sees it.
"""

from __future__ import annotations

import math
import re
from typing import Iterator

Point3 = tuple[float, float, float]

_POLYGON_LINE = re.compile(r"^[ \t]*f(?:[ \t]+\S+){4,}", re.MULTILINE)


def triangulate_polygon(points: list[Point3]) -> list[tuple[int, int, int]]:
    """Triangles (as corner indices, in the polygon's winding) covering a
    simple planar polygon; concave polygons keep their notches."""
    n = len(points)
    if n < 3:
        return []
    if n == 3:
        return [(0, 1, 2)]
    # Newell's normal gives the winding; drop its largest axis to work in 2D
    # with the same orientation.
    nx = ny = nz = 0.0
    for i in range(n):
        x0, y0, z0 = points[i]
        x1, y1, z1 = points[(i + 1) % n]
        nx += (y0 - y1) * (z0 + z1)
        ny += (z0 - z1) * (x0 + x1)
        nz += (x0 - x1) * (y0 + y1)
    ax, ay, az = abs(nx), abs(ny), abs(nz)
    if az >= ax and az >= ay:
        flat = [(p[0], p[1]) for p in points]
        sign = 1.0 if nz >= 0 else -1.0
    elif ax >= ay:
        flat = [(p[1], p[2]) for p in points]
        sign = 1.0 if nx >= 0 else -1.0
    else:
        flat = [(p[2], p[0]) for p in points]
        sign = 1.0 if ny >= 0 else -1.0
    if ax == ay == az == 0.0:
        return [(0, k, k + 1) for k in range(1, n - 1)]

    def cross(a: int, b: int, c: int) -> float:
        (xa, ya), (xb, yb), (xc, yc) = flat[a], flat[b], flat[c]
        return sign * ((xb - xa) * (yc - ya) - (yb - ya) * (xc - xa))

    def inside(p: int, a: int, b: int, c: int) -> bool:
        return cross(a, b, p) >= 0 and cross(b, c, p) >= 0 and cross(c, a, p) >= 0

    remaining = list(range(n))
    triangles: list[tuple[int, int, int]] = []
    guard = 0
    while len(remaining) > 3 and guard < len(remaining):
        m = len(remaining)
        i = guard
        a, b, c = remaining[(i - 1) % m], remaining[i], remaining[(i + 1) % m]
        is_ear = cross(a, b, c) > 0 and not any(
            inside(p, a, b, c) for p in remaining if p not in (a, b, c) and flat[p] not in (flat[a], flat[b], flat[c])
        )
        if is_ear:
            triangles.append((a, b, c))
            del remaining[i]
            guard = 0
        else:
            guard += 1
    # Degenerate or self-intersecting leftovers: a fan is the best there is.
    for k in range(1, len(remaining) - 1):
        triangles.append((remaining[0], remaining[k], remaining[k + 1]))
    return triangles


class ObjTextError(ValueError):
    """A line of OBJ text that cannot be used; the message names the line."""


def _logical_lines(text: str) -> Iterator[tuple[int, str]]:
    """(line number, line) with backslash continuations joined; the number
    is that of the line's first part, as an editor shows it."""
    pending: list[str] = []
    start = 0
    physical = text.replace("\r\n", "\n").split("\n")
    last = len(physical)
    for number, line in enumerate(physical, 1):
        if not pending:
            start = number
        if line.endswith("\\") and number < last:
            pending.append(line[:-1])
            continue
        if pending:
            pending.append(line)
            line = "".join(pending)
            pending = []
        yield start, line


def _is_vertex(fields: list[str]) -> bool:
    return len(fields) >= 4 and fields[0] == "v"


def _vertex_number(ref: str, line: int) -> int:
    word = ref.split("/", 1)[0]
    try:
        return int(word)
    except ValueError:
        raise ObjTextError(f"line {line}: face corner {ref!r} does not start with a vertex number") from None


def _position(index: int, line: int, before: int, total: int) -> int:
    """The 0-based vertex a face corner names. Relative (negative) numbers
    count back from the vertices defined so far; positive ones may name a
    vertex defined further down, as the mesh loader allows."""
    if index == 0:
        raise ObjTextError(f"line {line}: face refers to vertex 0, but vertices are numbered from 1")
    if index < 0:
        if -index > before:
            raise ObjTextError(f"line {line}: face refers to vertex {index}, but only {before} are defined before it")
        return before + index
    if index > total:
        raise ObjTextError(f"line {line}: face refers to vertex {index}, but only {total} are defined")
    return index - 1


def _coordinates(fields: list[str], line: int) -> Point3:
    try:
        return (float(fields[1]), float(fields[2]), float(fields[3]))
    except ValueError:
        raise ObjTextError(f"line {line}: vertex coordinates {' '.join(fields[1:4])!r} are not numbers") from None


def obj_face_problem(text: str) -> str | None:
    """The first face corner of OBJ text that names no vertex, in words;
    None if every corner names one."""
    total = sum(1 for _, line in _logical_lines(text) if _is_vertex(line.split()))
    before = 0
    for number, line in _logical_lines(text):
        fields = line.split()
        if _is_vertex(fields):
            before += 1
        elif fields[:1] == ["f"]:
            try:
                for ref in fields[1:]:
                    _position(_vertex_number(ref, number), number, before, total)
            except ObjTextError as e:
                return str(e)
    return None


def obj_vertex_problem(text: str, largest: float) -> str | None:
    """The first vertex of OBJ text with a coordinate that is not a finite
    number or is beyond +-`largest`, in words; None if there is none."""
    count = 0
    for number, line in _logical_lines(text):
        fields = line.split()
        if not _is_vertex(fields):
            continue
        count += 1
        try:
            values = [float(v) for v in fields[1:4]]
        except ValueError:
            continue
        if not all(math.isfinite(v) for v in values):
            return f"line {number}: vertex {count} has a coordinate that is not a finite number"
        if any(abs(v) > largest for v in values):
            return f"line {number}: vertex {count} has a coordinate too large to use"
    return None


def triangulate_obj_text(text: str) -> str:
    """OBJ text with every face of more than three corners split into
    triangles; other lines are kept as they are. ObjTextError names the
    line of a polygon that cannot be split."""
    joined = text.replace("\r\n", "\n").replace("\\\n", "")
    if not _POLYGON_LINE.search(joined):
        return joined
    positions: list[Point3] = []
    out: list[str] = []
    # Polygons are split once every vertex is known: a face may name a
    # vertex defined below it.
    polygons: list[tuple[int, int, list[str], int]] = []  # (out index, line, corners, vertices before)
    for number, line in _logical_lines(text):
        fields = line.split()
        if _is_vertex(fields):
            positions.append(_coordinates(fields, number))
            out.append(line)
        elif len(fields) > 4 and fields[0] == "f":
            polygons.append((len(out), number, fields[1:], len(positions)))
            out.append("")
        else:
            out.append(line)
    total = len(positions)
    for index, number, refs, before in polygons:
        corners = [positions[_position(_vertex_number(ref, number), number, before, total)] for ref in refs]
        out[index] = "\n".join(f"f {refs[a]} {refs[b]} {refs[c]}" for a, b, c in triangulate_polygon(corners))
    return "\n".join(out)
