"""DIR/index.html: one self-contained page showing every object in an
output folder. The page's HTML, CSS and script are package data; each
object's metadata and sheet go into the page itself (the sheet as its
palette indices, deflated), so it needs no network and works opened from
disk, where a browser lets a page read no other file."""

from __future__ import annotations

import base64
import io
import json
import zlib
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
from PIL import PngImagePlugin

import _k4_renderer as k4
from k4_renderer.core.defaults import DEFAULT_CANVAS, MAX_METADATA_BYTES, MAX_SHEET_SIDE_LIMIT, MiB
from k4_renderer.core.errors import InputError
from k4_renderer.core.files import read_file_in
from k4_renderer.core.names import index_path, name_problem, sheet_path
from k4_renderer.output.freshness import RECORD
from k4_renderer.output.sheet import animation_of, canvas_for, sheet_image, sheet_metadata
from k4_renderer.output.write import write_atomically
from k4_renderer.scene.result import ObjectResult

# An object's sheet larger than this is not shown (nor metadata larger than
# MAX_METADATA_BYTES): as many pixels as the largest sheet that is written.
MAX_SHEET_BYTES = MAX_SHEET_SIDE_LIMIT * MAX_SHEET_SIDE_LIMIT
# A sheet file that large is not one of ours: even incompressible pixels take less.
MAX_SHEET_FILE_BYTES = 2 * MAX_SHEET_BYTES

# The ramps the page shows remapped regions in, by the palette index where
# each starts: as the game recolours them, one region to a ramp.
ALTERNATIVE_RAMPS = (178, 190, 214)


@dataclass
class PageObject:
    name: str
    meta: dict[str, Any] | None
    sheet: dict[str, Any] | None
    error: str | None = None
    render_seconds: float | None = None
    draft: bool = False


@dataclass(frozen=True)
class Drafts:
    """Drafts to show instead of the objects' files, drawn as their sheets
    would be on `canvas` (CANVAS_MODES)."""

    results: tuple[ObjectResult, ...]
    canvas: str = DEFAULT_CANVAS


def _sheet_payload(indices: npt.NDArray[np.uint8]) -> dict[str, Any]:
    data = base64.b64encode(zlib.compress(indices.tobytes(), 6)).decode("ascii")
    return {"w": int(indices.shape[1]), "h": int(indices.shape[0]), "data": data}


def draft_object(result: ObjectResult, canvas: str) -> PageObject:
    """A draft as the page shows it: its sheet and metadata made in memory
    as write_result would make them, for no file is ever written of it."""
    animation = animation_of(result)
    sheet, positions = sheet_image(result.sprites, animation)
    meta = sheet_metadata(
        result, sheet_path(Path("."), result.name).name, sheet.size, positions, canvas_for(result, canvas), animation
    )
    return PageObject(result.name, meta, _sheet_payload(np.asarray(sheet, np.uint8)), draft=True)


def _ours(meta: Any) -> bool:
    return (
        isinstance(meta, dict)
        and isinstance(meta.get("frames"), dict)
        and isinstance(meta.get("meta"), dict)
        and meta["meta"].get("app") == "k4-render"
    )


def read_object(out: Path, json_file: Path) -> PageObject | None:
    """An object's metadata and sheet as the page takes them; None for a
    JSON file that is not a k4-render sheet's. Whatever is in the folder
    may have been put there by anyone: only regular files right inside it
    are read, never through a link, each within its limit."""
    try:
        meta = json.loads(read_file_in(out, json_file.name, MAX_METADATA_BYTES, "metadata file"))
    except (InputError, ValueError, RecursionError):  # not ours, or damaged: not shown
        return None
    if not _ours(meta):
        return None
    meta["meta"].pop(RECORD, None)  # how the files were made is for the next run, not the page
    name = json_file.stem
    image = meta["meta"].get("image")
    if not isinstance(image, str) or name_problem(image) is not None:
        return None
    try:
        indices = _sheet_indices(read_file_in(out, image, MAX_SHEET_FILE_BYTES, "sheet"))
    except InputError as e:
        return PageObject(name, None, None, str(e))
    except SheetTooLarge as e:
        return PageObject(name, None, None, f"{out / image}: {e}")
    except Exception as e:  # a damaged PNG is Pillow's OSError, SyntaxError, ValueError ...
        return PageObject(name, None, None, f"{out / image}: the sheet cannot be read ({type(e).__name__})")
    return PageObject(name, meta, _sheet_payload(indices))


class SheetTooLarge(Exception):
    pass


_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def _sheet_indices(data: bytes) -> npt.NDArray[np.uint8]:
    """A sheet's palette indices, its size read from its header before
    Pillow sees it (Pillow's own limit would raise, or warn on stderr)."""
    if data[:8] != _PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise ValueError("not a PNG")
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    if width * height > MAX_SHEET_BYTES:
        raise SheetTooLarge(
            f"the sheet is {width} x {height} px, more than the page shows ({MAX_SHEET_BYTES // MiB} MiB of pixels)"
        )
    # Opened as a PNG directly: Image.open's own size limit would refuse
    # sheets that --max-sheet-size allows, and the size is checked above.
    with PngImagePlugin.PngImageFile(io.BytesIO(data)) as sheet:
        if sheet.mode != "P" or sheet.size != (width, height):
            raise ValueError("not a palette image")
        return np.asarray(sheet, np.uint8)


def remapped_colours() -> dict[int, list[int]]:
    """For each index of a region the game recolours, the colour the page
    shows it in: the same step of another ramp."""
    palette = np.asarray(k4.palette_rgb(), np.int64)
    result: dict[int, list[int]] = {}
    remapping = [r for r in k4.palette_regions() if r["remap"]]
    for region, start in zip(remapping, ALTERNATIVE_RAMPS):
        indices = [i for first, last in region["ranges"] for i in range(first, last + 1)]
        for step, index in enumerate(indices):
            result[index] = palette[min(start + step, 255)].tolist()
    return result


def page_data(
    out: Path,
    errors: dict[str, str] | None = None,
    version: int = 0,
    seconds: dict[str, float] | None = None,
    drafts: Drafts | None = None,
) -> dict[str, Any]:
    objects: dict[str, PageObject] = {}
    for json_file in sorted(out.glob("*.json")):
        found = read_object(out, json_file)
        if found is not None:
            objects[found.name] = found
    if drafts is not None:
        for result in drafts.results:
            objects[result.name] = draft_object(result, drafts.canvas)
    for name, taken in (seconds or {}).items():
        if name in objects:
            objects[name].render_seconds = round(taken, 3)
    for name, message in (errors or {}).items():
        if name in objects:
            objects[name].error = message
        else:
            objects[name] = PageObject(name, None, None, message)
    return {
        "version": version,
        "palette": np.asarray(k4.palette_rgb(), np.int64).tolist(),
        "remap": {str(k): v for k, v in remapped_colours().items()},
        "objects": [
            {
                "name": o.name,
                "meta": o.meta,
                "sheet": o.sheet,
                "error": o.error,
                "render_seconds": o.render_seconds,
                "draft": o.draft,
            }
            for o in sorted(objects.values(), key=lambda o: o.name)
        ],
    }


def _asset(name: str) -> str:
    return resources.files("k4_renderer.page").joinpath("viewer", name).read_text(encoding="utf-8")


def page_html(data: dict[str, Any]) -> str:
    # No character of the data may mean anything to the HTML parser inside
    # its script element ("</script>", "<!--" switch its state): the few
    # that could are written as JSON escapes, which only strings hold.
    payload = (
        json.dumps(data, separators=(",", ":")).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    )
    return (
        _asset("page.html")
        .replace("/*K4-CSS*/", _asset("viewer.css"))
        .replace("/*K4-JS*/", _asset("viewer.js"))
        .replace("/*K4-DATA*/", payload)
    )


def write_index(
    out: Path,
    errors: dict[str, str] | None = None,
    version: int = 0,
    seconds: dict[str, float] | None = None,
    drafts: Drafts | None = None,
) -> Path:
    """Writes DIR/index.html for every object in DIR; `errors` are shown
    on the objects they name (the last render that failed), `seconds` the
    render times of those this run rendered, `drafts` in place of their
    objects' files, marked as drafts. (Sheets' metadata holds no times, so
    that a sprite set rendered again is the same files.)"""
    path = index_path(out)
    write_atomically(path, page_html(page_data(out, errors, version, seconds, drafts)).encode("utf-8"))
    return path
