"""Renders bench_peers.py's scenes with a peer renderer, in the peers' venv.

    build/peers/bin/python benchmarks/peer_worker.py mitsuba|cycles

Reads one JSON request a line on stdin and answers each with one JSON line
on stdout: "hello" (imports the renderer, answers its version), "scene"
(builds a scene from a .npz of meshes and a camera frame, answers its ray
budget), "render" (renders once, answers that render's process CPU time and
wall time), "save" (writes the last image as a PNG). The renderers print
to stdout themselves, so the answers go to a copy of it and everything else
to stderr.
"""

from __future__ import annotations

import json
import math
import os
import sys
import time
import traceback
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

Request = dict[str, Any]
Meshes = list[tuple[npt.NDArray[np.float32], npt.NDArray[np.float32], npt.NDArray[np.uint32]]]

AO_AZIMUTH = 8
AO_ELEVATION = 4
BASE_COLOR = (0.5, 0.45, 0.4)
AMBIENT = 0.03
SPECULAR = (0.2, 16.0)  # colour, exponent


def load_meshes(path: str) -> Meshes:
    data = np.load(path)
    count = len([k for k in data.files if k.startswith("v")])
    return [(data[f"v{i}"], data[f"n{i}"], data[f"f{i}"]) for i in range(count)]


def camera_matrix(req: Request, x_sign: float, y_sign: float, z_sign: float, scale: float) -> list[list[float]]:
    """Camera-to-world, its axes along the film's right, down and forward
    directions (each with a sign and the x and y ones scaled), placed at the
    film's centre on the plane the module's rays start from."""
    m = np.eye(4)
    m[:3, 0] = x_sign * scale * np.asarray(req["right"])
    m[:3, 1] = y_sign * scale * np.asarray(req["down"])
    m[:3, 2] = z_sign * np.asarray(req["forward"])
    m[:3, 3] = req["origin"]
    rows: list[list[float]] = m.tolist()
    return rows


class Renderer:
    version = ""

    def scene(self, req: Request, meshes: Meshes) -> str:
        raise NotImplementedError

    def render(self) -> None:
        raise NotImplementedError

    def save(self, path: str) -> None:
        raise NotImplementedError


class Mitsuba(Renderer):
    def __init__(self) -> None:
        import drjit as dr  # type: ignore[import-not-found]
        import mitsuba as mi  # type: ignore[import-not-found]

        mi.set_variant("llvm_ad_rgb")
        self.dr, self.mi = dr, mi
        self.version = f"mitsuba {mi.__version__} (llvm_ad_rgb, drjit {dr.__version__})"
        self.image: Any = None
        self.scene_obj: Any = None
        self.integrator_obj: Any = None
        self.register_integrator()

    def register_integrator(self) -> None:
        import drjit as dr
        import mitsuba as mi

        class K4Occlusion(mi.SamplingIntegrator):  # type: ignore[misc]
            """One primary ray; on a hit, one shadow ray toward each light
            that casts shadows and 8 x 4 stratified ambient-occlusion rays,
            all unbounded."""

            lights: list[Request] = []

            def sample(
                self, scene: Any, sampler: Any, ray: Any, medium: Any = None, active: Any = True
            ) -> tuple[Any, Any, list[Any]]:
                si = scene.ray_intersect(ray, active=active)
                hit = mi.Bool(active) & si.is_valid()
                n = si.sh_frame.n
                base = mi.Color3f(*BASE_COLOR)
                light = mi.Color3f(AMBIENT)
                for lt in self.lights:
                    d = mi.Vector3f(*lt["direction"])
                    lit = mi.Bool(hit)
                    if lt["shadow"]:
                        lit &= ~scene.ray_test(si.spawn_ray(d), active=hit)
                    cos = dr.dot(n, d)
                    if lt["kind"] == "hemi":
                        term = base * ((cos + 1.0) * 0.5 * lt["intensity"])
                    elif lt["kind"] == "diffuse":
                        term = base * (dr.maximum(cos, 0.0) * lt["intensity"])
                    else:
                        r = 2.0 * cos * n - d
                        s = dr.maximum(dr.dot(-ray.d, r), 0.0)
                        term = mi.Color3f(SPECULAR[0] * dr.power(s, SPECULAR[1]) * lt["intensity"])
                    light += dr.select(lit, term, 0.0)
                frame = mi.Frame3f(n)
                open_rays = mi.Float(0.0)
                for i in range(AO_AZIMUTH):
                    for j in range(AO_ELEVATION):
                        u = sampler.next_2d(hit)
                        phi = (i + u.x) * (2.0 * math.pi / AO_AZIMUTH)
                        tangential = 1.0 - (j + u.y) / AO_ELEVATION
                        normal = dr.safe_sqrt(1.0 - tangential * tangential)
                        local = mi.Vector3f(dr.cos(phi) * tangential, dr.sin(phi) * tangential, normal)
                        blocked = scene.ray_test(si.spawn_ray(frame.to_world(local)), active=hit)
                        open_rays += dr.select(blocked, 0.0, 1.0)
                ao = open_rays / (AO_AZIMUTH * AO_ELEVATION)
                return dr.select(hit, light * ao, 0.0), hit, []

        mi.register_integrator("k4_occlusion", lambda props: K4Occlusion(props))

    def scene(self, req: Request, meshes: Meshes) -> str:
        dr, mi = self.dr, self.mi
        width, height, spp = req["width"], req["height"], req["spp"]
        desc: dict[str, Any] = {
            "type": "scene",
            "sensor": {
                "type": "orthographic",
                "near_clip": 1e-4,
                "far_clip": 1e7,
                # Its film spans camera x in [-1, 1], image left at +x and top at +y.
                "to_world": mi.ScalarTransform4f(camera_matrix(req, -1.0, -1.0, 1.0, width * req["pixel"] / 2)),
                "film": {
                    "type": "hdrfilm",
                    "width": width,
                    "height": height,
                    "rfilter": {"type": "box"},
                    "pixel_format": "rgb",
                    "sample_border": False,
                },
                "sampler": {"type": "stratified", "sample_count": spp, "jitter": True},
            },
        }
        for i, (v, n, f) in enumerate(meshes):
            mesh = mi.Mesh(f"mesh{i}", len(v), len(f), has_vertex_normals=True)
            params = mi.traverse(mesh)
            params["vertex_positions"] = mi.Float(np.ascontiguousarray(v, np.float32).ravel())
            params["vertex_normals"] = mi.Float(np.ascontiguousarray(n, np.float32).ravel())
            params["faces"] = mi.UInt32(np.ascontiguousarray(f, np.uint32).ravel())
            params.update()
            desc[f"mesh{i}"] = mesh
        self.scene_obj = mi.load_dict(desc)
        self.integrator_obj = mi.load_dict({"type": "k4_occlusion"})
        self.integrator_obj.lights = req["lights"]
        dr.sync_thread()
        shadows = sum(1 for lt in req["lights"] if lt["shadow"])
        ao = AO_AZIMUTH * AO_ELEVATION
        return (
            f"{width} x {height} px, {spp} spp (stratified 4 x 4 film samples); per hit sample 1 primary + "
            f"{shadows} shadow + {ao} AO ({AO_AZIMUTH} x {AO_ELEVATION} strata, unbounded) = "
            f"{1 + shadows + ao} rays"
        )

    def render(self) -> None:
        self.image = self.mi.render(self.scene_obj, integrator=self.integrator_obj, seed=0)
        self.dr.eval(self.image)
        self.dr.sync_thread()

    def save(self, path: str) -> None:
        self.mi.util.write_bitmap(path, self.image)


class Cycles(Renderer):
    def __init__(self) -> None:
        import bpy  # type: ignore[import-not-found]

        self.bpy = bpy
        self.version = f"cycles (bpy {bpy.app.version_string})"
        self.budget = ""

    def scene(self, req: Request, meshes: Meshes) -> str:
        bpy = self.bpy
        from mathutils import Matrix, Vector  # type: ignore[import-not-found]

        bpy.ops.wm.read_factory_settings(use_empty=True)
        scene = bpy.context.scene
        scene.render.engine = "CYCLES"
        scene.world = None  # no background light to sample
        scene.render.resolution_x = req["width"]
        scene.render.resolution_y = req["height"]
        scene.render.resolution_percentage = 100
        scene.render.use_persistent_data = True  # keeps the BVH between renders
        scene.render.use_compositing = False
        scene.render.use_sequencer = False
        scene.render.threads_mode = "AUTO"
        cycles = scene.cycles
        cycles.device = "CPU"
        cycles.samples = req["spp"]
        cycles.use_adaptive_sampling = False
        cycles.use_denoising = False
        cycles.max_bounces = 0  # direct light only; occlusion comes from the AO node
        cycles.pixel_filter_type = "BOX"
        cycles.filter_width = 1.0

        material = bpy.data.materials.new("k4")
        if hasattr(material, "use_nodes"):
            material.use_nodes = True
        nodes, links = material.node_tree.nodes, material.node_tree.links
        nodes.clear()
        ao = nodes.new("ShaderNodeAmbientOcclusion")
        ao.samples = AO_AZIMUTH * AO_ELEVATION
        ao.inputs["Distance"].default_value = 1e6
        ao.inputs["Color"].default_value = (*BASE_COLOR, 1.0)
        diffuse = nodes.new("ShaderNodeBsdfDiffuse")
        out = nodes.new("ShaderNodeOutputMaterial")
        links.new(ao.outputs["Color"], diffuse.inputs["Color"])
        links.new(diffuse.outputs["BSDF"], out.inputs["Surface"])

        for i, (v, _n, f) in enumerate(meshes):
            data = bpy.data.meshes.new(f"mesh{i}")
            data.from_pydata(v.astype(np.float64).tolist(), [], f.astype(np.int64).tolist())
            data.update()
            data.polygons.foreach_set("use_smooth", np.ones(len(f), bool))
            data.materials.append(material)
            obj = bpy.data.objects.new(f"mesh{i}", data)
            scene.collection.objects.link(obj)

        # One sun for the shadow-casting lights: Cycles picks one light per
        # sample anyway.
        direction = next((lt["direction"] for lt in req["lights"] if lt["shadow"]), None)
        if direction is not None:
            sun = bpy.data.lights.new("sun", "SUN")
            sun.energy = 3.0
            sun.angle = 0.0
            sun_obj = bpy.data.objects.new("sun", sun)
            sun_obj.rotation_mode = "QUATERNION"
            sun_obj.rotation_quaternion = Vector(direction).to_track_quat("Z", "Y")  # shines along -z
            scene.collection.objects.link(sun_obj)

        camera = bpy.data.cameras.new("camera")
        camera.type = "ORTHO"
        camera.ortho_scale = max(req["width"], req["height"]) * req["pixel"]
        camera.sensor_fit = "AUTO"
        camera.clip_start = 1e-4
        camera.clip_end = 1e6
        camera_obj = bpy.data.objects.new("camera", camera)
        # Blender's camera looks down -z with +y up on the image.
        camera_obj.matrix_world = Matrix(camera_matrix(req, 1.0, -1.0, -1.0, 1.0))
        scene.collection.objects.link(camera_obj)
        scene.camera = camera_obj

        shadows = 1 if direction is not None else 0
        rays = 1 + shadows + AO_AZIMUTH * AO_ELEVATION
        return (
            f"{req['width']} x {req['height']} px, {req['spp']} spp (Cycles' own sample pattern); per hit "
            f"sample 1 camera ray + {shadows} sun shadow ray + {AO_AZIMUTH * AO_ELEVATION} AO rays (AO node, "
            f"distance 1e6) = {rays} rays, no bounces, no denoising"
        )

    def render(self) -> None:
        self.bpy.ops.render.render()

    def save(self, path: str) -> None:
        self.bpy.data.images["Render Result"].save_render(path)


RENDERERS: dict[str, Callable[[], Renderer]] = {"mitsuba": Mitsuba, "cycles": Cycles}


def serve(name: str, requests: Any, answer: Callable[[dict[str, Any]], None]) -> None:
    renderer: Renderer | None = None
    for line in requests:
        req: Request = json.loads(line)
        try:
            if req["cmd"] == "hello":
                renderer = RENDERERS[name]()
                answer({"version": renderer.version})
            elif renderer is None:
                answer({"error": "hello first"})
            elif req["cmd"] == "scene":
                answer({"budget": renderer.scene(req, load_meshes(req["npz"]))})
            elif req["cmd"] == "render":
                cpu, wall = time.process_time(), time.perf_counter()
                renderer.render()
                answer({"cpu": time.process_time() - cpu, "wall": time.perf_counter() - wall})
            elif req["cmd"] == "save":
                renderer.save(req["path"])
                answer({})
            elif req["cmd"] == "quit":
                answer({})
                return
        except Exception:
            answer({"error": traceback.format_exc()})


def main() -> int:
    # Answers go to the real stdout; whatever the renderers print goes to stderr.
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.stdout = sys.stderr

    def answer(reply: dict[str, Any]) -> None:
        out.write(json.dumps(reply) + "\n")
        out.flush()

    serve(sys.argv[1], sys.stdin, answer)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
