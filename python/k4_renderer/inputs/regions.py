"""The palette's regions as a sprite set's reader needs them: which indices
each region's pixels take, which are ramps the game recolours, and the two
regions that give a fixed index. Read from the module, which owns them."""

from __future__ import annotations

from typing import Any

import _k4_renderer as k4

# Index 0 is every pixel no surface covers: the transparent index.
TRANSPARENT_INDEX = 0


def _use(ranges: list[tuple[int, int]], remap: bool) -> str:
    if remap:
        return "recoloured by the game: a ramp of shades, darkest first, chosen by the pixel's lightness"
    if ranges == [(TRANSPARENT_INDEX, TRANSPARENT_INDEX)]:
        return "covered pixels take index 0, the transparent index: the surface vanishes"
    if len(ranges) == 1 and ranges[0][0] == ranges[0][1]:
        return f"covered pixels all take index {ranges[0][0]}"
    return "ordinary colours"


def regions_table() -> list[dict[str, Any]]:
    """Each region by its number: its index ranges (first and last,
    inclusive), whether it is a remap region, and what becomes of it."""
    table = []
    for number, region in enumerate(k4.palette_regions()):
        ranges = [(int(first), int(last)) for first, last in region["ranges"]]
        remap = bool(region["remap"])
        table.append(
            {"region": number, "indices": [list(r) for r in ranges], "remap": remap, "use": _use(ranges, remap)}
        )
    return table


def remap_regions() -> list[int]:
    """The regions whose pixels the game recolours."""
    return [r["region"] for r in regions_table() if r["remap"]]
