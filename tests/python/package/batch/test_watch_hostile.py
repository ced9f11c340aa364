"""--watch with a model replaced by one that crashes the importer: the
watcher says so in one line and goes on watching (it and its server used to
die with the importer)."""

import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

FIXTURES = Path(__file__).parents[2] / "fixtures"
GOOD = FIXTURES / "blender" / "grey.dae"
CRASHER = FIXTURES / "hostile" / "crashers" / "float_array_without_count.dae"


@pytest.mark.crashers
def test_a_watched_model_that_crashes_the_importer_costs_one_line(tmp_path):
    model = tmp_path / "thing.dae"
    model.write_bytes(GOOD.read_bytes())
    proc = subprocess.Popen(
        [sys.executable, "-m", "k4_renderer.cli", "thing.dae", "--views", "1", "--watch"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    err: list[str] = []
    out: list[str] = []
    readers = [
        threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True),
        threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True),
    ]
    for r in readers:
        r.start()

    def wait_for(lines, text, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(text in line for line in lines):
                return
            assert proc.poll() is None, "".join(err)
            time.sleep(0.1)
        raise AssertionError(f"never saw {text!r}: {''.join(err)}")

    try:
        wait_for(err, "watching")
        model.write_bytes(CRASHER.read_bytes())
        wait_for(err, "thing.dae: the importer")
        model.write_bytes(GOOD.read_bytes())
        wait_for(out, "thing: rendered again")
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)
        for r in readers:
            r.join(timeout=10)
    assert proc.returncode == 0, "".join(err)
    crash_lines = [line for line in err if "the importer" in line]
    assert len(crash_lines) == 1 and "Traceback" not in "".join(err) and "ai_assert" not in "".join(err)
