"""Animation clips as the importer reads them, and their evaluation at a
time: node translation, rotation and scale (step, linear with spherical
interpolation of rotations, cubic spline), skinning and morph targets.
Everything is plain float64 numpy in a fixed order, so the same file and
time give the same arrays on every run."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from k4_renderer.core.fixed_order import det3, dot, matmul, norm, transform
from k4_renderer.core.names import safe_part
from k4_renderer.formats.normals import cofactor, normalized, placed_normals

if TYPE_CHECKING:
    from _k4_import import AnimationRecord, MeshRecord, NodeRecord, TrackRecord

# Blender's armature modifier leaves a vertex whose weights sum to no more
# than this where it is.
SKIN_WEIGHT_FLOOR = 1e-4

Matrix = npt.NDArray[np.float64]  # (4, 4), column vectors
Array = npt.NDArray[np.float64]


@dataclass
class Track:
    """Keys of one property; rotations are (x, y, z, w) quaternions. A cubic
    spline's values hold (in-tangent, value, out-tangent) for each key."""

    times: Array  # (K,) seconds
    values: Array  # (K, C), or (3 K, C) for CUBICSPLINE
    interpolation: str = "LINEAR"

    def empty(self) -> bool:
        return len(self.times) == 0


@dataclass
class Channel:
    node: str
    translation: Track
    rotation: Track
    scale: Track
    target: int = -1  # the index of the one node it drives (named_node), -1 for none


def named_node(nodes: list[NodeRecord], name: str) -> int:
    """The node a channel or a joint named `name` means, -1 for none. A
    name can be two nodes': Blender names a mesh parented to a bone as the
    bone (Head under Head), and the channel moves the bone, not the mesh,
    so a node without meshes comes first, then the first in the file."""
    found = [i for i, n in enumerate(nodes) if str(n["name"]) == name]
    bare = [i for i in found if not len(nodes[i]["meshes"])]
    return (bare or found or [-1])[0]


@dataclass
class MorphChannel:
    mesh: str
    times: Array
    targets: list[list[int]]
    weights: list[list[float]]


# How many ways a name can fit a clip (Clip.answers_to), closest first.
CLIP_NAME_FITS = 8


@dataclass
class Clip:
    """A clip spans its keys: it starts at its first (Blender's glTF clips
    start at 1/24 s) and lasts until its last, so a loop's frames are even."""

    name: str
    duration: float  # seconds, from the first key to the last
    channels: list[Channel] = field(default_factory=list)
    morph_channels: list[MorphChannel] = field(default_factory=list)
    start: float = 0.0  # seconds: the time of its first key

    def answers_to(self, name: str) -> int | None:
        """How well `name` names this clip, from 0 to CLIP_NAME_FITS - 1: as
        written, as Blender names the action (FBX writes "Rig|walk"; the
        action is "walk"), by the name its sprites carry, by the name they
        carried before they took the action's, then the same four without
        regard to case; None when it does not."""
        forms = [self.name, self.action_name, safe_part(self.action_name), safe_part(self.name)]
        for k, form in enumerate(forms):
            if name == form:
                return k
        for k, form in enumerate(forms):
            if name.casefold() == form.casefold():
                return len(forms) + k
        return None

    @property
    def action_name(self) -> str:
        """The name Blender gives the action: what follows the last "|" of an
        FBX take ("Armature|Walk" is Blender's "Walk"), else the whole name."""
        return self.name.rsplit("|", 1)[-1].strip() or self.name

    @property
    def channel_count(self) -> int:
        return len(self.channels) + len(self.morph_channels)


def _track(raw: TrackRecord, components: int) -> Track:
    times = np.asarray(raw["times"], np.float64).reshape(-1)
    values = np.asarray(raw["values"], np.float64).reshape(-1, components)
    return Track(times, values, str(raw.get("interpolation", "LINEAR")))


def clips_of(raw_animations: list[AnimationRecord], nodes: list[NodeRecord]) -> list[Clip]:
    clips = []
    for a in raw_animations:
        channels = [
            Channel(
                str(c["node"]),
                _track(c["translation"], 3),
                _track(c["rotation"], 4),
                _track(c["scale"], 3),
                named_node(nodes, str(c["node"])),
            )
            for c in a["channels"]
        ]
        morphs = [
            MorphChannel(
                str(c["mesh"]),
                np.asarray(c["times"], np.float64),
                [list(map(int, t)) for t in c["targets"]],
                [list(map(float, w)) for w in c["weights"]],
            )
            for c in a["morph_channels"]
        ]
        keys = [t.times for c in channels for t in (c.translation, c.rotation, c.scale)]
        keys += [m.times for m in morphs]
        # The importer fills a property a clip leaves alone with one key at 0:
        # a single key says nothing of when a clip runs.
        keys = [k for k in keys if len(k) > 1] or [k for k in keys if len(k)]
        if keys:
            start, end = min(float(k.min()) for k in keys), max(float(k.max()) for k in keys)
            clips.append(Clip(str(a["name"]), end - start, channels, morphs, start))
        else:
            clips.append(Clip(str(a["name"]), float(a["duration"]), channels, morphs))
    return clips


def _span(times: Array, t: float) -> tuple[int, int, float]:
    """The keys around t and how far t lies between them; clamped at the ends."""
    if t <= times[0] or len(times) == 1:
        return 0, 0, 0.0
    if t >= times[-1]:
        last = len(times) - 1
        return last, last, 0.0
    k = int(np.searchsorted(times, t, side="right")) - 1
    width = times[k + 1] - times[k]
    return k, k + 1, float((t - times[k]) / width) if width > 0 else 0.0


def slerp(a: Array, b: Array, s: float) -> Array:
    """Spherical interpolation of unit quaternions along the shorter arc."""
    a = a / norm(a)
    b = b / norm(b)
    d = float(dot(a, b))
    if d < 0.0:
        b, d = -b, -d
    if d > 0.9995:  # nearly the same: a straight line is as exact and stays finite
        q = a + s * (b - a)
        result: Array = q / norm(q)
        return result
    # The C library's scalar functions: numpy may use vector versions of its own on some CPUs.
    theta = math.acos(d)
    q = (math.sin((1.0 - s) * theta) * a + math.sin(s * theta) * b) / math.sin(theta)
    out: Array = q / norm(q)
    return out


def sample(track: Track, t: float, rotation: bool = False) -> Array:
    times, values = track.times, track.values
    if track.interpolation == "CUBICSPLINE" and len(values) == 3 * len(times):
        i, j, s = _span(times, t)
        if i == j:
            result: Array = np.array(values[3 * i + 1], np.float64)
        else:
            dt = times[j] - times[i]
            p0, m0 = values[3 * i + 1], values[3 * i + 2] * dt
            p1, m1 = values[3 * j + 1], values[3 * j] * dt
            s2, s3 = s * s, s * s * s
            result = np.asarray(
                (2 * s3 - 3 * s2 + 1) * p0 + (s3 - 2 * s2 + s) * m0 + (-2 * s3 + 3 * s2) * p1 + (s3 - s2) * m1,
                np.float64,
            )
        if rotation:
            result = result / norm(result)
        return result
    i, j, s = _span(times, t)
    if i == j or track.interpolation == "STEP":
        return np.array(values[i], np.float64)
    if rotation:
        return slerp(values[i], values[j], s)
    mixed: Array = (1.0 - s) * values[i] + s * values[j]
    return mixed


def trs_matrix(translation: Array, rotation: Array, scale: Array) -> Matrix:
    x, y, z, w = rotation
    r = np.array(
        [
            [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
        ]
    )
    m = np.eye(4)
    m[:3, :3] = r * scale[None, :]
    m[:3, 3] = translation
    return m


def decompose(m: Matrix) -> tuple[Array, Array, Array]:
    """Translation, rotation quaternion (x, y, z, w) and scale of a matrix
    without shear, for the properties a channel leaves alone."""
    translation = m[:3, 3].copy()
    scale = norm(m[:3, :3], axis=0)
    r = m[:3, :3] / np.where(scale > 0, scale, 1.0)[None, :]
    if det3(r) < 0:
        scale[0], r[:, 0] = -scale[0], -r[:, 0]
    trace = r[0, 0] + r[1, 1] + r[2, 2]
    if trace > 0:
        k = 0.5 / np.sqrt(trace + 1.0)
        q = np.array([(r[2, 1] - r[1, 2]) * k, (r[0, 2] - r[2, 0]) * k, (r[1, 0] - r[0, 1]) * k, 0.25 / k])
    elif r[0, 0] > r[1, 1] and r[0, 0] > r[2, 2]:
        k = 2.0 * np.sqrt(1.0 + r[0, 0] - r[1, 1] - r[2, 2])
        q = np.array([0.25 * k, (r[0, 1] + r[1, 0]) / k, (r[0, 2] + r[2, 0]) / k, (r[2, 1] - r[1, 2]) / k])
    elif r[1, 1] > r[2, 2]:
        k = 2.0 * np.sqrt(1.0 + r[1, 1] - r[0, 0] - r[2, 2])
        q = np.array([(r[0, 1] + r[1, 0]) / k, 0.25 * k, (r[1, 2] + r[2, 1]) / k, (r[0, 2] - r[2, 0]) / k])
    else:
        k = 2.0 * np.sqrt(1.0 + r[2, 2] - r[0, 0] - r[1, 1])
        q = np.array([(r[0, 2] + r[2, 0]) / k, (r[1, 2] + r[2, 1]) / k, 0.25 * k, (r[1, 0] - r[0, 1]) / k])
    return translation, q / norm(q), scale


def local_matrices(nodes: list[NodeRecord], clip: Clip | None, t: float) -> list[Matrix]:
    """Each node's matrix at time t: its own, with the clip's channels over
    it, each channel over the one node it drives."""
    result = [np.asarray(n["matrix"], np.float64) for n in nodes]
    if clip is None:
        return result
    for channel in clip.channels:
        if 0 <= channel.target < len(nodes):
            i = channel.target
            translation, rotation, scale = decompose(result[i])
            if not channel.translation.empty():
                translation = sample(channel.translation, t)
            if not channel.rotation.empty():
                rotation = sample(channel.rotation, t, rotation=True)
            if not channel.scale.empty():
                scale = sample(channel.scale, t)
            result[i] = trs_matrix(translation, rotation, scale)
    return result


def world_matrices(nodes: list[NodeRecord], local: list[Matrix]) -> list[Matrix]:
    """Parents come before their children in `nodes`."""
    world: list[Matrix] = []
    for n, m in zip(nodes, local):
        parent = int(n["parent"])
        world.append(m if parent < 0 else matmul(world[parent], m))
    return world


def morph_weights(
    clip: Clip | None, mesh_name: str, node_name: str, defaults: list[float], t: float, index_in_node: int = 0
) -> Array:
    """The weights of a mesh's morph targets at time t, linear between keys.
    A channel names its mesh, its node, or (as the importer names FBX shape
    key channels) NODE*K for the node's K-th mesh."""
    weights = np.asarray(defaults, np.float64)
    if clip is None:
        return weights
    names = (mesh_name, node_name, f"{node_name}*{index_in_node}")
    for channel in clip.morph_channels:
        if channel.mesh not in names or len(channel.times) == 0:
            continue
        i, j, s = _span(channel.times, t)
        at = np.zeros_like(weights)
        for k, share in ((i, 1.0 - s), (j, s)):
            for target, w in zip(channel.targets[k], channel.weights[k]):
                if 0 <= target < len(weights):
                    at[target] += share * w
        weights = at
    return weights


def posed_mesh(
    mesh: MeshRecord,
    node_world: Matrix,
    world_by_name: dict[str, Matrix],
    weights: Array,
    bind: Matrix | None = None,
) -> tuple[Array, Array | None, bool]:
    """A mesh's positions and normals in the scene at one pose, and whether
    its faces must turn (a mirroring placement). Morph targets first, then
    skinning (the joints' matrices times their offsets, blended by each
    vertex's weights over their sum, then `bind` where the offsets leave out where the
    mesh was bound) or else the node's matrix."""
    positions = np.asarray(mesh["positions"], np.float64)
    normals = None if mesh["normals"] is None else np.asarray(mesh["normals"], np.float64)
    for morph, w in zip(mesh["morphs"], weights):
        if w == 0.0 or morph["positions"] is None:
            continue
        positions = positions + w * (np.asarray(morph["positions"], np.float64) - np.asarray(mesh["positions"]))
        if normals is not None and morph["normals"] is not None:
            normals = normals + w * (np.asarray(morph["normals"], np.float64) - np.asarray(mesh["normals"]))

    bones = [b for b in mesh["bones"] if len(b["vertices"])]
    if not bones:
        linear = node_world[:3, :3]
        placed = transform(linear, positions) + node_world[:3, 3]
        turned = None if normals is None else placed_normals(normals, linear)
        return placed, turned, bool(det3(linear) < 0)

    count = len(positions)
    blended = np.zeros((count, 4, 4))
    total = np.zeros(count)
    for bone in bones:
        joint = matmul(world_by_name.get(str(bone["name"]), np.eye(4)), bone["offset"])
        if bind is not None:
            joint = matmul(joint, bind)
        ids = np.asarray(bone["vertices"], np.int64)
        keep = (ids >= 0) & (ids < count)
        ids, w = ids[keep], np.asarray(bone["weights"], np.float64)[keep]
        np.add.at(blended, ids, w[:, None, None] * joint[None, :, :])
        np.add.at(total, ids, w)
    # As Blender's armature deform: a vertex's weights count by their share
    # of its sum (FBX and COLLADA carry the raw vertex-group weights, which
    # need not add up to one), and a vertex with (almost) none stays with
    # the mesh's node.
    loose = total <= SKIN_WEIGHT_FLOOR
    moved = ~loose
    blended[moved] /= total[moved, None, None]
    blended[loose] = node_world
    # The blended matrices' rows through (x, y, z, 1): the last term, times
    # one, is exact, so adding the translation column is the same sum.
    placed = transform(blended[:, :3, :3], positions) + blended[:, :3, 3]
    if normals is None:
        return placed, None, False
    linear = blended[:, :3, :3]
    turned = transform(cofactor(linear), normals)
    turned[det3(linear) < 0] *= -1.0
    return placed, normalized(turned), False
