"""Triangulation of polygon faces, concave ones included.

The mesh loader splits an OBJ polygon into a fan from its first corner,
which fills in the notch of a concave polygon. OBJ text is therefore
rewritten to triangles by ear clipping before the loader sees it.
"""

from __future__ import annotations

import re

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


def triangulate_obj_text(text: str) -> str:
    """OBJ text with every face of more than three corners split into
    triangles; other lines are kept as they are."""
    text = text.replace("\r\n", "\n").replace("\\\n", "")
    if not _POLYGON_LINE.search(text):
        return text
    positions: list[Point3] = []
    out: list[str] = []
    for line in text.split("\n"):
        fields = line.split()
        if not fields:
            out.append(line)
        elif fields[0] == "v" and len(fields) >= 4:
            positions.append((float(fields[1]), float(fields[2]), float(fields[3])))
            out.append(line)
        elif fields[0] == "f" and len(fields) > 4:
            refs = fields[1:]
            corners = []
            for ref in refs:
                index = int(ref.split("/", 1)[0])
                corners.append(positions[index - 1 if index > 0 else len(positions) + index])
            for a, b, c in triangulate_polygon(corners):
                out.append(f"f {refs[a]} {refs[b]} {refs[c]}")
        else:
            out.append(line)
    return "\n".join(out)
