"""Decoding a model's textures into linear texels, within a texel budget."""

from __future__ import annotations

import math
import warnings
from pathlib import Path
from typing import Any

import numpy as np
from PIL import Image

from k4_renderer.core.arrays import FloatArray
from k4_renderer.core.errors import quoted
from k4_renderer.core.limits import ReadLimits
from k4_renderer.core.notes import Note, note, said
from k4_renderer.formats.materials import srgb8_to_linear

# A texture with more than this many times the texels its size limit allows
# is not decoded at all: it is a mistake or an attack, not detail.
TEXTURE_REFUSE_FACTOR = 4


class Textures:
    """Decodes a model's textures once each, within a texel budget, and
    says which it scaled down or could not use."""

    def __init__(self, path: Path, limits: ReadLimits) -> None:
        self.path = path
        self.limits = limits  # also what the model's other readers of files are held to
        self.max_size = limits.max_texture_size
        self.warnings: list[Note] = []
        self._done: dict[int, tuple[Any, FloatArray | None]] = {}  # id -> (image, kept alive; texels)

    def texels(self, image: Any, material: str) -> FloatArray | None:
        done = self._done.get(id(image))
        if done is None:
            done = (image, self._decode(image, self._label(image, material)))
            self._done[id(image)] = done
        return done[1]

    def forget_images(self) -> None:
        """Lets go of the images decoded so far: a texture met again after
        this is decoded again."""
        self._done.clear()

    def alpha(self, image: Any, texels: FloatArray, channel: bool = True) -> FloatArray | None:
        """A cut-out's alpha at the texels of `texels` (a decoded texture):
        the image's alpha channel, or with `channel` False its brightness
        (an MTL map_d is a grey mask). None where it cuts nothing away or
        cannot be read (the texture itself says what was wrong)."""
        height, width = texels.shape[:2]
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", Image.DecompressionBombWarning)
                grey = image.convert("RGBA").getchannel("A") if channel else image.convert("L")
                if grey.size != (width, height):
                    grey = grey.resize((width, height), Image.Resampling.BOX)
                values = np.asarray(grey, np.uint8)
        except MemoryError:
            raise
        except Exception:  # the decoders raise many kinds on damaged data
            return None
        if (values == 255).all():
            return None
        alpha: FloatArray = (values.astype(np.float32) / np.float32(255.0)).astype(np.float32)
        return alpha

    @staticmethod
    def _label(image: Any, material: str) -> str:
        reference = getattr(image, "info", {}).get("file_path")
        if isinstance(reference, str) and reference:
            return f"texture {quoted(reference)}"
        return f"the texture of material {material!r}" if material else "the model's texture"

    def _decode(self, image: Any, label: str) -> FloatArray | None:
        cap = self.max_size
        width, height = image.size
        count, limit = width * height, cap * cap
        if count > TEXTURE_REFUSE_FACTOR * limit:
            self.warnings.append(
                note(
                    self.path,
                    "damaged",
                    detail=f"{label} is {width} x {height} texels, far more than the limit of {cap} x {cap}",
                )
            )
            return None
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", Image.DecompressionBombWarning)
                if count > limit:
                    f = math.sqrt(limit / count)
                    size = (max(1, int(width * f)), max(1, int(height * f)))
                    rgb = image.convert("RGB").resize(size, Image.Resampling.BOX)
                else:
                    rgb = image.convert("RGB")
                pixels = np.asarray(rgb, np.uint8)
        except MemoryError:
            raise
        except Exception:  # the decoders raise many kinds on damaged data
            self.warnings.append(note(self.path, "damaged", detail=f"{label} is damaged or cut short"))
            return None
        if count > limit:
            self.warnings.append(
                said(
                    self.path,
                    f"{label} is {width} x {height} texels, more than {cap} x {cap}; "
                    f"scaled down to {pixels.shape[1]} x {pixels.shape[0]}",
                )
            )
        return srgb8_to_linear(pixels)
