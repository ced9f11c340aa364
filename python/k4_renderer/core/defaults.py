"""Every default and limit a user can meet, in one place: the command
line, descriptions, the loaders and the renderer's callers all read them
from here."""

from __future__ import annotations

MiB = 1024 * 1024

# Where sprites go when --out is not given.
DEFAULT_OUT = "sprites"

# Views: rotations about the vertical axis, evenly spread. More views than
# MAX_VIEWS are refused: their names (to a thousandth of a degree) would no
# longer be sure to differ, and nobody needs them.
DEFAULT_VIEW_COUNT = 4
MAX_VIEWS = 4096

DEFAULT_DITHER = "floyd-steinberg"

# A model's placing: world units per model unit and per tile, the view's
# tilt towards the viewer in degrees, and how strongly the quantizer keeps
# colours from flickering between frames.
DEFAULT_SCALE = 1.0
DEFAULT_UPT = 1.0
DEFAULT_TILT = 0.0
DEFAULT_STABILITY = 1.0

# --fit: an object is scaled and moved to stand on the origin, this many
# tiles across and at most FIT_HEIGHT tiles high.
FIT_FOOTPRINT = 1.5
FIT_HEIGHT = 3.0

# Sprite files cropped to what they show ("trimmed"), one canvas an object
# ("shared"), or shared for an animated object only ("auto"); the modes'
# names are output.sheet.CANVAS_MODES.
DEFAULT_CANVAS = "auto"

# Frames per clip when neither a frame count nor a rate is given; at most
# MAX_FRAMES frames a clip however they are asked for (a count, a rate or
# a list of times), and at most MAX_CLIPS clips an object.
DEFAULT_FRAMES = 8
MAX_FRAMES = 4096
MAX_CLIPS = 4096
# A clip longer than a day (or of no finite length) comes from key times
# that are damaged, not from an animation.
MAX_CLIP_SECONDS = 86400

# Views larger than this many pixels a side are refused before rendering
# (--max-size), which may raise it to MAX_SIZE_LIMIT.
DEFAULT_MAX_SIZE = 4096
MAX_SIZE_LIMIT = 16384

# An object's sheet, and its shared canvas, larger than this many pixels a
# side are refused before they are made (--max-sheet-size): the largest
# texture most GPUs take, and as large as the page shows.
DEFAULT_MAX_SHEET_SIDE = 16384
MAX_SHEET_SIDE_LIMIT = 16384

# Textures with more texels than this squared are scaled down before use;
# a texture decodes to 12 bytes a texel. A description may set it within
# TEXTURE_SIZE_RANGE.
DEFAULT_MAX_TEXTURE_SIZE = 4096
TEXTURE_SIZE_RANGE = (16, 65535)

# Scenes nested deeper than MAX_NODE_DEPTH, or whose nodes (shared or
# instanced) stand for more than MAX_NODE_INSTANCES nodes in all, are
# refused before the importer expands them.
MAX_NODE_DEPTH = 1000
MAX_NODE_INSTANCES = 100_000

# Larger inputs are refused before they are read.
MAX_MODEL_BYTES = 2048 * MiB
MAX_DESCRIPTION_BYTES = 1 * MiB
# An object's metadata in an output folder larger than this is not ours.
MAX_METADATA_BYTES = 64 * MiB

# The preview sheet's enlargement (less for large sprites).
DEFAULT_PREVIEW_SCALE = 4

# Seconds to wait for a scheduler that does not answer, or has no workers.
DEFAULT_SCHEDULER_TIMEOUT = 30.0

# A model file is read in a child process held to these limits, so that a
# hostile file costs one object, not the run: CPU seconds for one file, and
# address space (at most this, and at most three quarters of the memory the
# machine has).
LOADER_CPU_SECONDS = 300
LOADER_MAX_MEMORY = 16 * 1024 * MiB

# What one object may take of the memory of the process rendering it (its
# meshes, posed frames, the renderer's copy): at most this, and the objects
# rendering at once on a machine at most half its memory between them.
OBJECT_MEMORY = 16 * 1024 * MiB
