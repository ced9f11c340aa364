"""The module inside someone else's process: fork, interpreter exit,
uninitialised instances."""

import multiprocessing
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _k4_renderer as k4
from scenes import IDENTITY, built, image_bytes, lit_context

HERE = Path(__file__).resolve().parents[1]  # where the shared test helpers live


def _reference():
    return image_bytes(built(lit_context()).render_view(IDENTITY))


# Module-level so the fork-started workers see them without pickling.
_parent_context = None


def _use_parent_context(step):
    ctx = _parent_context
    try:
        if step == "begin":
            ctx.begin_render()
        elif step == "finalize":
            ctx.finalize_render()
        elif step == "render":
            ctx.render_view(IDENTITY)
        elif step == "end":
            ctx.end_render()
    except RuntimeError as e:
        return str(e)
    return "no error"


def _fresh_context_in_child(_):
    return image_bytes(built(lit_context()).render_view(IDENTITY))


@pytest.mark.parametrize("state", ["idle", "finalized"])
def test_context_from_before_fork_refuses_in_the_child_and_a_new_one_works(state):
    global _parent_context
    _parent_context = lit_context()
    if state == "finalized":
        built(_parent_context)
        expected = image_bytes(_parent_context.render_view(IDENTITY))
    else:
        expected = _reference()
    fork = multiprocessing.get_context("fork")
    with fork.Pool(1) as pool:
        messages = pool.map_async(_use_parent_context, ["begin", "finalize", "render", "end"]).get(timeout=60)
        fresh = pool.map_async(_fresh_context_in_child, [0]).get(timeout=60)[0]
    assert set(messages) == {
        "Context was created in another process: its threads do not exist after fork(); "
        "create a new Context in this process"
    }
    assert fresh == expected
    # The parent's context is unaffected.
    if state == "finalized":
        assert image_bytes(_parent_context.render_view(IDENTITY)) == expected


def test_child_that_exits_normally_drops_the_inherited_context():
    """The interpreter's own exit in the child drops the inherited Context."""
    code = textwrap.dedent(
        """
        import os, sys
        sys.path.insert(0, sys.argv[1])
        from scenes import IDENTITY, built, lit_context
        ctx = built(lit_context())
        ctx.render_view(IDENTITY)
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # runs the interpreter's finalisation, which drops ctx
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
        """
    )
    done = subprocess.run([sys.executable, "-c", code, str(HERE)], timeout=60)
    assert done.returncode == 0


DAEMON_RENDERING_AT_EXIT = textwrap.dedent(
    """
    import sys, threading
    sys.path.insert(0, sys.argv[1])
    from scenes import IDENTITY, built, lit_context
    ctx = built(lit_context(upt=4.0))
    started = threading.Event()
    def loop():
        while True:
            ctx.render_view(IDENTITY)
            started.set()
    threading.Thread(target=loop, daemon=True).start()
    started.wait()
    """
)


def test_daemon_thread_rendering_at_interpreter_exit():
    # Many short renders: the exit almost always lands inside one.
    for _ in range(8):
        done = subprocess.run(
            [sys.executable, "-c", DAEMON_RENDERING_AT_EXIT, str(HERE)], timeout=60, capture_output=True, text=True
        )
        assert (done.returncode, done.stderr) == (0, "")


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.begin_render(),
        lambda c: c.add_mesh(
            np.zeros((0, 3)),
            np.zeros((0, 3)),
            np.zeros((0, 2)),
            np.zeros((0, 3)),
            np.zeros(0),
            [],
            IDENTITY,
            np.zeros(3),
        ),
        lambda c: c.finalize_render(),
        lambda c: c.render_view(IDENTITY),
        lambda c: c.render_silhouette(IDENTITY, progress=print),
        lambda c: c.end_render(),
    ],
    ids=["begin_render", "add_mesh", "finalize_render", "render_view", "render_silhouette", "end_render"],
)
def test_methods_of_an_uninitialised_instance(call):
    ctx = k4.Context.__new__(k4.Context)
    with pytest.raises(TypeError, match="^Context is not initialised: Context.__init__ was not called$"):
        call(ctx)
    del ctx  # dropping it must not touch what was never made


def test_method_called_on_a_foreign_object():
    with pytest.raises(TypeError, match="not a Context"):
        k4.Context.begin_render(object())


def test_small_scene_far_away_is_refused_with_an_honest_size():
    ctx = lit_context()
    ctx.begin_render()
    ctx.add_mesh(
        np.array([[0, 0, 0], [0, 0, 1], [1, 0, 0]], np.float32),
        np.tile([0, 1, 0], (3, 1)),
        np.zeros((3, 2)),
        np.array([[0, 1, 2]]),
        np.zeros(1),
        [
            {
                "flags": 0,
                "region": 0,
                "specular_exponent": 1.0,
                "specular_color": [0, 0, 0],
                "ambient_color": [0, 0, 0],
                "color": [1, 1, 1],
            }
        ],
        IDENTITY,
        np.array([1e9, 0, -1e9], np.float32),
    )
    ctx.finalize_render()
    with pytest.raises(RuntimeError) as info:
        ctx.render_view(IDENTITY)
    assert str(info.value) == (
        "Scene bounds too large to render (4294967296x3 pixels; max 16384x16384). Check units_per_tile or scene scale."
    )
