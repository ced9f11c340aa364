"""Warnings as records: what an object renders without, or renders other
than asked, kept as its path, its kind and the names it is about, and
turned into one line of text in one place (`str`), whoever says it."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from k4_renderer.core.errors import quoted

# Names of materials in one line, at most this many, then how many more.
NAMES_IN_A_LINE = 3

# Each kind's text after "PATH: ". {name}: the first name, quoted as the
# file writes it; {materials}: the names as a list of materials; {subject}:
# what the name is ("texture ", "buffer "); {detail}: the reason or figures.
TEXTS = {
    "missing": "cannot find {name}; rendering without it",
    "refused": "{subject}{name} {detail}; rendering without it",
    "damaged": "{subject}{detail}; rendering without it",
    "emissive": "emissive colours are not rendered yet ({materials}); rendering the base colour",
    "texture-transform": (
        "texture transforms (KHR_texture_transform) are not applied yet ({materials}); "
        "rendering the textures untransformed"
    ),
    "specular-glossiness": (
        "specular-glossiness materials (KHR_materials_pbrSpecularGlossiness) are not rendered yet "
        "({materials}); rendering an approximation of the diffuse colour"
    ),
    "painted-over-texture": "vertex colours take the place of the texture of {materials}",
    # Said whole by the stage that found it: the scene's checks of a task.
    "said": "{detail}",
}


@dataclass(frozen=True)
class Note:
    """One warning: about the file at `path`, of a kind in TEXTS."""

    path: str
    kind: str
    names: tuple[str, ...] = ()
    detail: str = ""
    subject: str = ""

    def __post_init__(self) -> None:
        if self.kind not in TEXTS:
            raise ValueError(f"no warning of kind {self.kind!r}")

    def __str__(self) -> str:
        text = TEXTS[self.kind].format(
            name=quoted(self.names[0]) if self.names else "",
            materials=_materials(self.names),
            subject=f"{self.subject} " if self.subject else "",
            detail=self.detail,
        )
        return f"{self.path}: {text}" if self.path else text


def _materials(names: tuple[str, ...]) -> str:
    more = f" and {len(names) - NAMES_IN_A_LINE} more" if len(names) > NAMES_IN_A_LINE else ""
    return f"material{'s' if len(names) > 1 else ''} {', '.join(names[:NAMES_IN_A_LINE])}{more}"


def note(path: Path | str, kind: str, *names: str, detail: str = "", subject: str = "") -> Note:
    return Note(str(path), kind, tuple(names), detail, subject)


def said(path: Path | str, text: str) -> Note:
    """A warning its stage words whole, about the file at `path`."""
    return Note(str(path), "said", (), text)
