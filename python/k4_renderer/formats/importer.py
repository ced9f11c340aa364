"""Models read by the native importer (`_k4_import`, on the Open Asset Import
Library): FBX, COLLADA and 3DS files, and every model rendered as animation
frames. One read gives the records; each pose of a clip is turned into the
arrays and materials the renderer takes."""

from __future__ import annotations

import io
import warnings
from pathlib import Path
from typing import Any
from xml.etree import ElementTree

import numpy as np
from PIL import Image

import _k4_import
from k4_renderer.core.defaults import MAX_MODEL_BYTES
from k4_renderer.core.errors import InputError
from k4_renderer.core.files import read_regular_file
from k4_renderer.core.fixed_order import inverse, matmul
from k4_renderer.core.limits import ReadLimits
from k4_renderer.core.notes import Note, note, said
from k4_renderer.formats.animation import (
    CLIP_NAME_FITS,
    Clip,
    clips_of,
    local_matrices,
    morph_weights,
    named_node,
    posed_mesh,
    world_matrices,
)
from k4_renderer.formats.assets import AssetResolver, confined_folder, image_problem, note_read
from k4_renderer.formats.collada import node_graph_problem
from k4_renderer.formats.gltf.checks import NOT_GLTF, Unshown, read_tree
from k4_renderer.formats.gltf.mend import mended
from k4_renderer.formats.gltf.nodes import draw_order, importer_names, local_matrix, placed_nodes
from k4_renderer.formats.gltf.samplers import stepped_and_cubic_tracks
from k4_renderer.formats.materials import DEFAULT_COLOUR, SurfaceMaterial, srgb_to_linear64
from k4_renderer.formats.model_data import ModelData, check_vertices, concatenate_parts
from k4_renderer.formats.normals import corner_normals
from k4_renderer.formats.painted import Part, paint
from k4_renderer.formats.textures import Textures

# Formats whose stated colours are linear already; the others' are sRGB.
LINEAR_COLOUR_FORMATS = {"gltf", "glb"}

Colour = tuple[float, float, float]

# The importer's names for a stand-in material where a file gives none.
STAND_IN_MATERIALS = {"", "DefaultMaterial"}


class ImportedModel:
    """A model file as the importer read it: its clips, and its pose at any
    time of one of them."""

    def __init__(self, path: Path, limits: ReadLimits, tree: tuple[Any, bytes | None] | None = None) -> None:
        """`tree` is a glTF file's JSON and binary chunk where the caller has read them."""
        self.path = path
        self.limits = limits
        collada = self._read(tree)
        # The importer turns every file Y-up itself; FBX units it leaves to us.
        self._root = np.diag([float(self.raw["unit_scale"])] * 3 + [1.0])
        # A skin names its joints; each name means one node, as a channel's does.
        joints = {str(b["name"]) for m in self.raw["meshes"] for b in m["bones"]}
        self._joints = {name: named_node(self.raw["nodes"], name) for name in sorted(joints)}
        self.clips: list[Clip] = clips_of(self.raw["animations"], self.raw["nodes"])
        if collada is not None:
            _name_collada_clip(collada, self.clips)
        self._match_gltf_nodes()
        self.warnings: list[Note] = [note(path, "missing", Path(n).name) for n in self.raw["missing"]]
        self.warnings += [note(path, "refused", Path(n).name, detail=why) for n, why in self.raw["refused"]]
        self._materials_and_colours()
        # What is said of a glTF file's images and materials, its JSON says (the caller's part).
        self.texture_warnings = self._textures.warnings
        if self._gltf is not None:
            return
        self.warnings += self._textures.warnings
        glowing = sorted(repr(m["name"]) for m in self.raw["materials"] if m["emissive"])
        self.warnings += unshown_notes(path, Unshown(emissive=glowing))

    def _read(self, tree: tuple[Any, bytes | None] | None) -> bytes | None:
        """Reads the file's records into `raw` (and a glTF file's JSON into
        `_gltf`); a COLLADA file's bytes, whose clip names are read from its
        text after the importer is done."""
        path = self.path
        data = read_regular_file(path, MAX_MODEL_BYTES, "model file")  # the same refusals as every model
        suffix = path.suffix.lower().lstrip(".")
        problem = node_graph_problem(data) if suffix == "dae" else None
        if problem is not None:
            raise InputError(path, problem)
        # The importer cannot tell a glTF material without a colour from a
        # white one, nor read step and spline keys; the file's JSON can.
        self._gltf = tree if tree is not None else (read_tree(path, data) if suffix in LINEAR_COLOUR_FORMATS else None)
        collada = data if suffix == "dae" else None
        del data  # other files need their bytes no longer
        try:
            self.raw: _k4_import.SceneRecord = _k4_import.read_scene(
                str(path),
                max_file_bytes=MAX_MODEL_BYTES,
                max_total_bytes=MAX_MODEL_BYTES,
                substitute=None if self._gltf is None else mended(*self._gltf, suffix == "glb"),
                confine_to=confined_folder(path, self.limits.confine_references),
            )
        except _k4_import.ReadError as e:
            if suffix in NOT_GLTF:
                raise InputError(path, f"{NOT_GLTF[suffix]} ({_words(str(e))})") from None
            raise InputError(path, f"cannot read {suffix.upper()} data: {_words(str(e))}") from None
        for opened in self.raw["opened"]:
            note_read(opened)
        if not any(len(m["faces"]) for m in self.raw["meshes"]):
            raise InputError(path, "has no faces (only points, lines or nothing)")
        return collada

    def _match_gltf_nodes(self) -> None:
        """Each importer node's index among a glTF file's nodes, where its
        name finds it; each skin's joints; the clips' step and spline keys."""
        self._gltf_nodes: list[int | None] | None = None
        # The joints of each skinned node, by name, where the file's skin lists them.
        self._skin_joints: dict[int, dict[str, int]] = {}
        if self._gltf is None:
            return
        names = importer_names(self._gltf[0])
        self._gltf_nodes = [names.get(str(n["name"])) for n in self.raw["nodes"]]
        self._follow_gltf_indices()
        if self.clips:
            self._add_gltf_samplers()

    def _materials_and_colours(self) -> None:
        """The materials with their texels, and each mesh's vertex colours as
        they render, the same in every pose; then the images they came from
        are let go, so a model sent on (from the loader, to a worker)
        carries arrays and records only."""
        path = self.path
        self._textures = Textures(path, self.limits)
        self._resolver = AssetResolver(path, confine_references=self.limits.confine_references)
        self._images: dict[str, Image.Image | None] = {}
        self.pose_warnings: list[Note] = []  # the last pose's, from baking its vertex colours
        self.materials = [
            self._material(m, self._colourless(i), self._alpha_mode(i)) for i, m in enumerate(self.raw["materials"])
        ]
        self.warnings += [note(path, "missing", n) for n in self._resolver.missing]
        self.warnings += [
            note(path, "refused", n, detail=why, subject="texture") for n, why in self._resolver.refused.items()
        ]
        stated = [self._stated_colour(i) for i in range(len(self.materials))]
        self._vertex_colours = [self._painted(m, stated) for m in self.raw["meshes"]]
        self.warnings += self._painted_warning()
        self._images.clear()
        self._textures.forget_images()

    def _follow_gltf_indices(self) -> None:
        """A glTF file names a channel's node and a skin's joints by index:
        each channel drives, and each joint is, that node, even where nodes
        share a name (two copies of one rig). Stills keep the match by name
        (_gltf_nodes): their sprites are settled output and must not move."""
        assert self._gltf is not None
        tree, nodes = self._gltf[0], self.raw["nodes"]
        names = [str(n["name"]) for n in nodes]
        places = placed_nodes(tree, [int(n["parent"]) for n in nodes], names)
        at = {j: k for k, j in enumerate(places) if j is not None}
        for animation, clip in zip(tree.get("animations") or [], self.clips):
            channels = animation.get("channels") if isinstance(animation, dict) else None
            files = sorted({_target_node(c) for c in channels or [] if _target_node(c) in at})
            driven = [at[j] for j in files]
            for channel in clip.channels:
                mine = [k for k in driven if names[k] == channel.node]
                if mine:
                    channel.target = mine[0]
                    driven.remove(mine[0])
        skins = tree.get("skins") or []
        file_nodes = tree.get("nodes") or []
        for k, j in enumerate(places):
            skin = file_nodes[j].get("skin") if j is not None else None
            if isinstance(skin, int) and 0 <= skin < len(skins) and isinstance(skins[skin], dict):
                joints = [at[i] for i in skins[skin].get("joints") or [] if isinstance(i, int) and i in at]
                self._skin_joints[k] = {names[i]: i for i in reversed(joints)}

    def _add_gltf_samplers(self) -> None:
        assert self._gltf is not None
        names = [str(n["name"]) for n in self.raw["nodes"]]
        for (index, node, prop), track in stepped_and_cubic_tracks(
            self.path, *self._gltf, names, self.limits.confine_references
        ).items():
            if index >= len(self.clips):
                continue
            for channel in self.clips[index].channels:
                if channel.node == node:
                    setattr(channel, prop, track)

    @property
    def animated_clips(self) -> list[Clip]:
        """The clips that drive something: a clip that moves nothing is no
        reason to render frames."""
        return [c for c in self.clips if c.channel_count]

    def clip(self, name: str) -> Clip:
        """The clip `name` names: as written, by its sprites' name for it, or
        by what follows its last "|", then the same without regard to case;
        the closest way wins."""
        for closeness in range(CLIP_NAME_FITS):
            found = [c for c in self.clips if c.answers_to(name) == closeness]
            if len(found) > 1:
                named = ", ".join(repr(c.name) for c in found)
                raise InputError(self.path, f"clip name {name!r} fits more than one clip ({named}); give it whole")
            if found:
                return found[0]
        known = ", ".join(repr(c.name) for c in self.clips) or "none"
        raise InputError(self.path, f"has no clip {name!r} (its clips: {known})")

    def pose(self, clip: Clip | None = None, time: float = 0.0) -> ModelData:
        """The model at `time` seconds into `clip` (its rest pose for None),
        as the loader's ModelData."""
        nodes = self.raw["nodes"]
        still = clip is None and self._gltf_nodes is not None
        if still:
            local, order = self._gltf_still()
        else:
            local, order = local_matrices(nodes, clip, time), list(range(len(nodes)))
        world = [matmul(self._root, m) for m in world_matrices(nodes, local)]
        by_name = {name: world[k] for name, k in self._joints.items() if k >= 0}
        skins = {k: by_name | {n: world[i] for n, i in joints.items()} for k, joints in self._skin_joints.items()}
        parts: list[Part] = []
        for k in order:
            node, node_world = nodes[k], world[k]
            for in_node, index in enumerate(node["meshes"]):
                mesh = self.raw["meshes"][int(index)]
                if len(mesh["faces"]) == 0:
                    continue
                if still:
                    parts.append(self._still_part(int(index), node_world))
                    continue
                defaults = self._rest_weights(mesh)
                weights = morph_weights(clip, str(mesh["name"]), str(node["name"]), defaults, time, in_node)
                joints = skins.get(k, by_name)
                positions, normals, mirrored = posed_mesh(mesh, node_world, joints, weights, self._bind(node_world))
                parts.append(self._part(int(index), positions, normals, mirrored))
        if not parts:
            raise InputError(self.path, "has no faces (only points, lines or nothing)")
        baking = Textures(self.path, self.limits)
        paint(parts, baking)
        model = concatenate_parts([p.model for p in parts], self.path)
        # What baking the vertex colours of this pose had to say comes after the file's own.
        self.pose_warnings = baking.warnings
        model.warnings = self.warnings + baking.warnings
        return model

    def _rest_weights(self, mesh: _k4_import.MeshRecord) -> list[float]:
        """A mesh's morph target weights where no clip sets them. The
        importer gives an FBX shape key its full weight (1) there, not the
        value it was saved at; Blender and other tools show a shape at rest
        without its keys, so FBX keys rest at 0."""
        if self.raw["format"] == "fbx":
            return [0.0] * len(mesh["morphs"])
        return [float(m["weight"]) for m in mesh["morphs"]]

    def _bind(self, node_world: np.ndarray) -> np.ndarray | None:
        """What a skinned mesh's bone offsets leave out. The importer's FBX
        offsets take a vertex from where the mesh node placed it, in the
        file's own units, so the node's matrix (without the unit scale)
        comes first; glTF's inverse bind matrices and COLLADA's bind shapes
        hold it already."""
        if self.raw["format"] != "fbx":
            return None
        result: np.ndarray = matmul(inverse(self._root), node_world)
        return result

    def _gltf_still(self) -> tuple[list[np.ndarray], list[int]]:
        """The node matrices and drawing order of a glTF still: the file's
        numbers in double precision (sprites depend on their last bits),
        the nodes the importer cannot match to the file's keeping its
        matrix. Frames of a clip use the importer's matrices instead."""
        assert self._gltf is not None and self._gltf_nodes is not None
        tree_nodes = self._gltf[0].get("nodes", [])
        local = [
            np.asarray(n["matrix"], np.float64) if j is None else local_matrix(tree_nodes[j])
            for n, j in zip(self.raw["nodes"], self._gltf_nodes)
        ]
        at = {j: k for k, j in enumerate(self._gltf_nodes) if j is not None}
        order = [at[j] for j in draw_order(self._gltf[0]) if j in at]
        order += [k for k in range(len(self.raw["nodes"])) if k not in order]
        return local, order

    def _still_part(self, index: int, node_world: np.ndarray) -> Part:
        """A glTF still's mesh `index` under its node: no skin, no morph
        weights, and no arithmetic at all under a matrix that is the identity."""
        mesh = self.raw["meshes"][index]
        positions = np.asarray(mesh["positions"], np.float64)
        normals = None if mesh["normals"] is None else np.asarray(mesh["normals"], np.float64)
        where = f"mesh {mesh['name']!r}: " if len(self.raw["meshes"]) > 1 else ""
        check_vertices(self.path, positions, where, "")
        if np.allclose(node_world, np.eye(4)):
            return self._part(index, positions, normals, False)
        if not np.isfinite(node_world).all():
            raise InputError(self.path, f"{where}the node placing it holds a number that is not finite")
        positions, normals, mirrored = posed_mesh({**mesh, "bones": [], "morphs": []}, node_world, {}, np.zeros(0))
        check_vertices(self.path, positions, where, " once placed in the scene")
        return self._part(index, positions, normals, mirrored)

    def _part(self, index: int, positions: np.ndarray, normals: np.ndarray | None, mirrored: bool) -> Part:
        """Mesh `index` at `positions`, with its material and vertex colours."""
        mesh = self.raw["meshes"][index]
        where = f"mesh {mesh['name']!r}: " if len(self.raw["meshes"]) > 1 else ""
        check_vertices(self.path, positions, where, "")
        faces = np.asarray(mesh["faces"], np.uint32)
        if mirrored:
            faces = faces[:, ::-1].copy()
        count = len(positions)
        uvs = np.zeros((count, 2), np.float32)
        if mesh["uvs"] is not None:
            uvs = np.asarray(mesh["uvs"], np.float32).copy()
            uvs[:, 1] = 1.0 - uvs[:, 1]  # the importer puts v = 0 at the bottom of the image
            uvs[~np.isfinite(uvs)] = 0.0
        material_index = int(mesh["material"])
        surface = self.materials[material_index] if 0 <= material_index < len(self.materials) else SurfaceMaterial("")
        painted = self._vertex_colours[index]
        painted = None if painted is None else painted[faces]
        face_materials = np.zeros(len(faces), np.uint32)
        vertices32 = positions.astype(np.float32)
        if normals is not None and np.isfinite(normals).all() and len(normals) == count:
            return Part(
                ModelData(vertices32, normals.astype(np.float32), uvs, faces, face_materials, [surface]), painted
            )
        split_v, split_n, split_f = corner_normals(vertices32, faces)
        return Part(ModelData(split_v, split_n, uvs[faces.reshape(-1)], split_f, face_materials, [surface]), painted)

    def _painted(self, mesh: _k4_import.MeshRecord, stated: list[Colour | None]) -> np.ndarray | None:
        """A mesh's vertex colours times its material's colour (`stated`, by
        material), as 8-bit sRGB (N, 3), as glTF's COLOR_0 multiplies the
        base colour; None where it has none or all are white (Blender's
        files often carry an unused white layer, which shows nothing)."""
        if mesh["colors"] is None:
            return None
        colours = np.clip(np.nan_to_num(np.asarray(mesh["colors"], np.float64)[:, :3]), 0.0, 1.0)
        if (colours == 1.0).all():
            return None
        linear = self.raw["format"] in LINEAR_COLOUR_FORMATS
        material = int(mesh["material"])
        base = stated[material] if 0 <= material < len(stated) else None
        if base is None or base == (1.0, 1.0, 1.0):
            return self._srgb8(colours, linear)
        if not linear:
            colours = srgb_to_linear64(colours)
        return self._srgb8(colours * np.asarray(base, np.float64), True)

    def _stated_colour(self, index: int) -> Colour | None:
        """The colour material `index` states, None for a stand-in or a
        material without one (vertex colours show as they are there)."""
        surface, raw = self.materials[index], self.raw["materials"][index]
        # The importer's stand-in has a grey of its own, which no file states.
        if str(raw["name"]) in STAND_IN_MATERIALS or self._colourless(index) or raw["color"] is None:
            return None
        return surface.color

    def _painted_warning(self) -> list[Note]:
        """One line naming the textured materials whose vertex colours take
        their texture's place (a baked texture holds one or the other)."""
        names = sorted(
            {
                repr(self.materials[int(m["material"])].name)
                for m, colours in zip(self.raw["meshes"], self._vertex_colours)
                if colours is not None
                and 0 <= int(m["material"]) < len(self.materials)
                and self.materials[int(m["material"])].texture is not None
            }
        )
        return [note(self.path, "painted-over-texture", *names)] if names else []

    def _srgb8(self, colours: np.ndarray, linear: bool) -> np.ndarray:
        """Colours from 0 to 1 as 8-bit sRGB, from linear ones where `linear`."""
        c = colours
        if linear:
            c = np.where(c <= 0.0031308, c * 12.92, 1.055 * np.power(c, 1 / 2.4) - 0.055)
        result: np.ndarray = np.clip(np.rint(c * 255.0), 0, 255).astype(np.uint8)
        return result

    def _colourless(self, index: int) -> bool:
        """Whether the glTF material the importer gives as `index` (the
        file's own come first, in order) states no base colour factor."""
        if self._gltf is None:
            return False
        try:
            material = self._gltf[0].get("materials", [])[index]
            glossy = "KHR_materials_pbrSpecularGlossiness" in material.get("extensions", {})
            return not glossy and "baseColorFactor" not in material.get("pbrMetallicRoughness", {})
        except (IndexError, AttributeError, TypeError):
            return False

    def _alpha_mode(self, index: int) -> tuple[str, float]:
        """The glTF material's alphaMode and alphaCutoff, where the importer's
        `index` is one of the file's own; ("OPAQUE", 0.5) otherwise."""
        if self._gltf is None:
            return "OPAQUE", 0.5
        try:
            material = self._gltf[0].get("materials", [])[index]
            mode = material.get("alphaMode", "OPAQUE")
            cutoff = material.get("alphaCutoff", 0.5)
        except (IndexError, AttributeError, TypeError):
            return "OPAQUE", 0.5
        if mode not in ("OPAQUE", "MASK", "BLEND") or not isinstance(cutoff, (int, float)):
            return "OPAQUE", 0.5
        return mode, float(cutoff)

    def _material(
        self, raw: _k4_import.MaterialRecord, colourless: bool, alpha_mode: tuple[str, float]
    ) -> SurfaceMaterial:
        name = str(raw["name"])
        # A material without a colour takes the default one, as in stills.
        colour = None if colourless else raw["color"]
        texture_name = str(raw["texture"])
        if name in STAND_IN_MATERIALS and not texture_name and (colour is None or tuple(colour[:3]) == (1.0, 1.0, 1.0)):
            return SurfaceMaterial("")
        rgb = DEFAULT_COLOUR
        if colour is not None:
            # Linear in every format, as glTF says and as Blender writes FBX,
            # COLLADA and 3DS colours too (the same numbers as its GLB's).
            linear = np.clip(np.asarray(colour[:3], np.float64), 0.0, 1.0)
            rgb = (float(linear[0]), float(linear[1]), float(linear[2]))
        texture = None
        alpha = None
        mode, cutoff = alpha_mode
        if texture_name:
            image = self._image(texture_name)
            if image is not None:
                texture = self._textures.texels(image, name)
                if texture is not None and colour is not None and self.raw["format"] in LINEAR_COLOUR_FORMATS:
                    texture = (texture * np.asarray(rgb, np.float32)).astype(np.float32)
                if texture is not None and mode != "OPAQUE":
                    alpha = self._cut_out(image, texture, name, mode, 1.0 if colour is None else float(colour[3]))
                opacity = str(raw["opacity_texture"])
                if texture is not None and opacity and self._gltf is None:
                    alpha = self._opacity(opacity, texture)
        if mode == "BLEND":
            cutoff = 0.5
        return SurfaceMaterial(name, rgb, texture, alpha=alpha, alpha_cutoff=cutoff)

    def _opacity(self, name: str, texture: np.ndarray) -> np.ndarray | None:
        """A cut-out from an opacity texture (FBX's transparency, which
        Blender writes where an image's alpha drives the material's): the
        image's alpha channel where it has one, else its brightness."""
        mask = self._image(name)
        if mask is None:
            return None
        has_channel = mask.mode in ("RGBA", "LA", "PA") or "transparency" in mask.info
        return self._textures.alpha(mask, texture, channel=has_channel)

    def _cut_out(self, image: Image.Image, texture: np.ndarray, name: str, mode: str, factor: float) -> np.ndarray:
        """A glTF MASK (or BLEND) material's alpha: its texture's times its
        factor's. Palette sprites cannot blend, so BLEND is cut out at 0.5."""
        if mode == "BLEND":
            self._textures.warnings.append(
                said(
                    self.path,
                    f"material {name!r} blends with what lies behind it (alphaMode BLEND), which palette "
                    "sprites cannot show; cutting it out where its alpha is below 0.5",
                )
            )
        alpha = self._textures.alpha(image, texture)
        if alpha is None:
            alpha = np.ones(texture.shape[:2], np.float32)
        if factor != 1.0:
            alpha = (alpha * np.float32(factor)).astype(np.float32)
        result: np.ndarray = alpha
        return result

    def _image(self, name: str) -> Image.Image | None:
        if name in self._images:
            return self._images[name]
        data: bytes | None = None
        if name.startswith("*"):
            for t in self.raw["textures"]:
                if t["name"] == name:
                    data = bytes(t["data"])
            if data is not None and image_problem(data) is not None:
                if self._gltf is None:  # a glTF file's images are reported from its JSON
                    self._textures.warnings.append(
                        note(self.path, "damaged", detail=f"{name} is damaged", subject="embedded texture")
                    )
                data = None
        else:
            try:
                data = self._resolver.get(name)
            except FileNotFoundError:
                data = None
        image = None
        if data is not None:
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", Image.DecompressionBombWarning)
                    image = Image.open(io.BytesIO(data))
                    if not name.startswith("*"):  # an embedded image is named by its material
                        image.info["file_path"] = name
            except Exception:  # damaged images are a warning, not a failure
                self._textures.warnings.append(note(self.path, "refused", name, detail="is damaged", subject="texture"))
        self._images[name] = image
        return image


def _words(text: str) -> str:
    first = text.strip().splitlines()[0] if text.strip() else "cannot read it"
    return first.rstrip(".")


def _target_node(channel: Any) -> Any:
    """The node index a glTF animation channel names, if it is one."""
    target = channel.get("target") if isinstance(channel, dict) else None
    node = target.get("node") if isinstance(target, dict) else None
    return node if isinstance(node, int) and not isinstance(node, bool) else None


def _name_collada_clip(data: bytes, clips: list[Clip]) -> None:
    """A COLLADA file's one animation clip by its own name: the importer
    merges a file's animations into one named after the first of them
    (or "combinedAnim_0"), losing the name of the clip that holds them."""
    if len(clips) != 1:
        return
    names: list[str] = []
    try:
        for _, element in ElementTree.iterparse(io.BytesIO(data)):
            if element.tag.rsplit("}", 1)[-1] == "animation_clip":
                names.append(element.get("name") or element.get("id") or "")
            element.clear()
    except (ElementTree.ParseError, LookupError, ValueError):  # LookupError: an unknown encoding
        return  # the importer read it; its names stay
    if len(names) == 1 and names[0]:
        clips[0].name = names[0]


def unshown_notes(path: Path, found: Unshown) -> list[Note]:
    """What a model asks for that the renderer does not draw, a line for each kind."""
    kinds = [
        ("emissive", found.emissive),
        ("texture-transform", found.texture_transform),
        ("specular-glossiness", found.specular_glossiness),
    ]
    return [note(path, kind, *names) for kind, names in kinds if names]
