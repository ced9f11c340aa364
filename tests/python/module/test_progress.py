"""Progress reports and cancellation of long renders."""

import json
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

from scenes import IDENTITY, built, image_bytes, lit_context

HERE = Path(__file__).resolve().parents[1]  # where the shared test helpers live
# A view that takes seconds at this scale on one thread (on many it can end
# within the first slice, before anything could stop it), and a small one
# for comparisons.
SLOW_UPT = 0.25
SMALL_VIEW = np.diag([0.25, 0.25, 0.25]).astype(np.float32)


@pytest.fixture(scope="module")
def slow_ctx():
    return built(lit_context(upt=SLOW_UPT, threads=1))


@pytest.fixture(scope="module")
def fresh_small():
    ctx = built(lit_context(upt=SLOW_UPT))
    return image_bytes(ctx.render_view(SMALL_VIEW)), image_bytes(ctx.render_silhouette(SMALL_VIEW))


@pytest.mark.parametrize("method", ["render_view", "render_silhouette"])
def test_progress_counts_rows_and_leaves_the_image_unchanged(method):
    ctx = built(lit_context(upt=1.0))
    plain = image_bytes(getattr(ctx, method)(IDENTITY))
    calls = []
    with_progress = image_bytes(getattr(ctx, method)(IDENTITY, progress=lambda d, t: calls.append((d, t))))
    assert with_progress == plain
    done = [d for d, _ in calls]
    totals = {t for _, t in calls}
    assert len(totals) == 1
    total = totals.pop()
    assert total >= plain[1]  # every buffer row, cropping comes later
    assert done == sorted(done)
    assert done[-1] == total


class Stop(Exception):
    pass


@pytest.mark.parametrize("method", ["render_view", "render_silhouette"])
def test_exception_from_progress_stops_the_render(slow_ctx, fresh_small, method):
    stop = Stop("enough")
    calls = []
    requested = []

    def progress(done, total):
        calls.append((done, total))
        if len(calls) == 1:
            requested.append(time.perf_counter())
            raise stop

    with pytest.raises(Stop) as info:
        getattr(slow_ctx, method)(IDENTITY, progress=progress)
    latency = time.perf_counter() - requested[0]
    assert info.value is stop  # propagates unchanged
    assert len(calls) == 1
    done, total = calls[-1]
    assert done < total  # stopped before the last row
    assert latency < 1.0  # rows in flight finish; no new ones start
    index = 0 if method == "render_view" else 1
    small = (slow_ctx.render_view(SMALL_VIEW), slow_ctx.render_silhouette(SMALL_VIEW))[index]
    assert image_bytes(small) == fresh_small[index]


def test_progress_calling_back_into_the_context_is_refused(slow_ctx):
    ctx = built(lit_context(upt=1.0))
    seen = []

    def progress(done, total):
        try:
            ctx.end_render()
        except RuntimeError as e:
            seen.append(str(e))

    ctx.render_view(IDENTITY, progress=progress)
    assert seen and set(seen) == {"Context is busy: another call on it (a render or add_mesh) is still running"}
    ctx.render_view(IDENTITY)  # the cycle is still open


@pytest.mark.parametrize("progress", [5, "x"])
def test_progress_must_be_callable(progress):
    ctx = built(lit_context(upt=1.0))
    with pytest.raises(TypeError, match="progress must be a callable"):
        ctx.render_view(IDENTITY, progress=progress)


SIGINT_DURING_RENDER = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    from scenes import IDENTITY, built, image_bytes, lit_context
    small = np.diag([0.25, 0.25, 0.25]).astype(np.float32)
    ctx = built(lit_context(upt=0.25, threads=1))
    sent = []
    rendering = threading.Event()
    def interrupt():
        rendering.wait()
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        # The signal comes while the render runs: after its first rows.
        ctx.render_view(IDENTITY, progress=lambda done, total: rendering.set())
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    latency = time.perf_counter() - sent[0]
    same = image_bytes(ctx.render_view(small)) == image_bytes(built(lit_context(upt=0.25)).render_view(small))
    print(json.dumps({"outcome": outcome, "latency": latency, "same": same}))
    """
)


def test_sigint_interrupts_a_render_and_the_context_stays_usable():
    done = subprocess.run(
        [sys.executable, "-c", SIGINT_DURING_RENDER, str(HERE)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["outcome"] == "interrupted"
    assert report["latency"] < 1.0
    assert report["same"]
