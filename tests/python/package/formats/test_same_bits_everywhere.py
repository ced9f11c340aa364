"""Posing gives the same bits whichever BLAS kernel numpy picks for the CPU.

numpy hands matrix products and inverses to OpenBLAS, whose kernels differ
by CPU and sum in other orders: a model posed on two machines reached the
renderer a last bit apart. OPENBLAS_CORETYPE makes one machine pick another
machine's kernel; the bytes posed must not change with it."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np

from animated_files import GltfBuilder

# Kernels every x86-64 machine that runs the module can run.
KERNELS = ("Prescott", "Haswell")

# The pose in double precision, before it is rounded to single: rounding
# hides most last-bit differences but not all (4 coordinates of a 100k-
# triangle animation differed between two machines), and every one shows here.
POSE = """
import hashlib, sys
from pathlib import Path
import numpy as np
import k4_renderer.formats.importer as importer
from k4_renderer.core.limits import ReadLimits
h = hashlib.sha256()
posed_mesh = importer.posed_mesh
def recorded(*args, **kwargs):
    placed, turned, mirrored = posed_mesh(*args, **kwargs)
    h.update(np.ascontiguousarray(placed).tobytes())
    h.update(b"" if turned is None else np.ascontiguousarray(turned).tobytes())
    return placed, turned, mirrored
importer.posed_mesh = recorded
model = importer.ImportedModel(Path(sys.argv[1]), ReadLimits())
for clip in model.animated_clips:
    for k in range(6):
        pose = model.pose(clip, clip.start + clip.duration * k / 6)
        h.update(np.ascontiguousarray(pose.vertices).tobytes())
print(h.hexdigest())
"""


def turning_cloud(path: Path) -> Path:
    """Many vertices under a scaled, turning node inside a turned parent,
    and a skinned copy: products large enough for BLAS's blocked kernels."""
    rng = np.random.default_rng(7)
    points = rng.normal(size=(30000, 3)).astype(np.float32)
    faces = np.arange(30000, dtype=np.uint32).reshape(-1, 3)
    g = GltfBuilder()
    child = g.node("cloud", root=False, mesh=g.mesh(points, faces), scale=[1.3, 0.7, 2.1], translation=[0.3, 0.1, -0.2])
    g.node("parent", children=[child], rotation=[0.1, 0.3, 0.2, 0.927])
    joint = g.node("joint", root=False, translation=[0.5, 0.0, 0.0])
    skinned = g.mesh(
        points,
        faces,
        JOINTS_0=np.zeros((30000, 4), np.uint16),
        WEIGHTS_0=np.tile(np.array([[1.0, 0.0, 0.0, 0.0]], np.float32), (30000, 1)),
    )
    g.node("skinned", mesh=skinned, skin=0)
    g.node("rig", children=[joint])
    g.tree["skins"] = [{"joints": [joint]}]
    turn = [[0.0, 0.0, 0.0, 1.0], [0.2, 0.6, 0.1, 0.768], [0.5, 0.1, 0.4, 0.76]]
    g.animation(
        "turn",
        [(child, "rotation", [0.0, 0.4, 1.0], turn, "LINEAR"), (joint, "rotation", [0.0, 1.0], turn[1:], "LINEAR")],
    )
    return g.write(path)


def test_posing_gives_the_same_bits_with_every_blas_kernel(tmp_path):
    model = turning_cloud(tmp_path / "cloud.glb")
    digests = set()
    for kernel in KERNELS:
        env = {**os.environ, "OPENBLAS_CORETYPE": kernel}
        r = subprocess.run(
            [sys.executable, "-c", POSE, str(model)], env=env, capture_output=True, text=True, timeout=300
        )
        assert r.returncode == 0, r.stderr
        digests.add(r.stdout.strip())
    assert len(digests) == 1
