"""Thread and worker counts follow the CPUs a process may use (taskset, a
container's CPU set), not every CPU the machine has."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

_ONE_CPU = """
import os, sys
os.sched_setaffinity(0, {0})
from unittest import mock
import _k4_renderer as k4
from k4_renderer.batch.local_pool import default_jobs, local_threads
from k4_renderer.core.processes import usable_cores
from k4_renderer.inputs.task import ModelSpec, ObjectTask
from k4_renderer.scene.render import make_context
task = ObjectTask(name="t", source="t.obj", models=(ModelSpec("t.obj"),))
with mock.patch.object(k4, "Context") as context:
    make_context(task, None)
    make_context(task, 3)
asked = [call.kwargs["threads"] for call in context.call_args_list]
print(usable_cores(), default_jobs(), local_threads(1), local_threads(4), *asked)
"""


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="needs a machine of more than one CPU")
@pytest.mark.parametrize("env, threads", [({}, "1"), ({"TOVREL_K4_NUM_THREADS": "5"}, "None")])
def test_a_process_held_to_one_cpu_renders_on_one_thread(env, threads):
    # taskset -c 0 still started a thread per CPU of the machine.
    clean = {k: v for k, v in os.environ.items() if k != "TOVREL_K4_NUM_THREADS"}
    r = subprocess.run([sys.executable, "-c", _ONE_CPU], env=clean | env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    # With the variable set, the renderer's own reading of it decides.
    assert r.stdout.split() == ["1", "1", "1", "1", threads, "3"]
