"""Palette images in the game palette, index 0 transparent."""

from __future__ import annotations

import io
from functools import lru_cache

import numpy as np
import numpy.typing as npt
from PIL import Image

import _k4_renderer as k4


@lru_cache(maxsize=1)
def palette_bytes() -> bytes:
    return bytes(np.asarray(k4.palette_rgb(), np.uint8).tobytes())


def palette_image(pixels: npt.NDArray[np.uint8]) -> Image.Image:
    h, w = pixels.shape
    image = Image.frombytes("P", (w, h), np.ascontiguousarray(pixels, np.uint8).tobytes())
    image.putpalette(palette_bytes())
    image.info["transparency"] = 0
    return image


def png_bytes(image: Image.Image) -> bytes:
    out = io.BytesIO()
    if image.mode == "P":
        image.save(out, format="PNG", transparency=0, optimize=False)
    else:
        image.save(out, format="PNG")
    return out.getvalue()
