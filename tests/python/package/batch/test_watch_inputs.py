"""--watch follows the files each object's render read: an edit re-renders
only the objects that read the file, not every object whose model shares
its folder (editing door.toml re-rendered the sample's house first)."""

import signal
import subprocess
import sys
import threading
import time

from model_files import boxes, write_obj


def test_an_edit_re_renders_only_the_objects_that_read_the_file(tmp_path):
    vertices, faces = boxes(((0, 0, 0), (1, 1, 1)))
    write_obj(tmp_path / "a.obj", vertices, faces, ["paint"] * len(faces), "newmtl paint\nKd 0.8 0.2 0.2\n")
    write_obj(tmp_path / "b.obj", vertices, faces)
    (tmp_path / "notes.txt").write_text("nothing to render\n")
    proc = subprocess.Popen(
        [sys.executable, "-m", "k4_renderer.cli", "a.obj", "b.obj", "--views", "1", "--out", "out", "--watch"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    out: list[str] = []
    err: list[str] = []
    readers = [
        threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True),
        threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True),
    ]
    for r in readers:
        r.start()

    def wait_for(lines, text, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(text in line for line in lines):
                return
            assert proc.poll() is None, "".join(err)
            time.sleep(0.05)
        raise AssertionError(f"never saw {text!r}: {''.join(out)}{''.join(err)}")

    try:
        wait_for(err, "watching")
        (tmp_path / "a.mtl").write_text("newmtl paint\nKd 0.2 0.8 0.2\n")  # read by a alone
        wait_for(out, "a: rendered again")
        (tmp_path / "notes.txt").write_text("still nothing\n")  # read by neither
        time.sleep(1.0)  # past the watcher's settling time
        (tmp_path / "b.obj").write_text((tmp_path / "b.obj").read_text() + "\n")
        wait_for(out, "b: rendered again")
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)
        for r in readers:
            r.join(timeout=10)
    again = [line.split(":")[0] for line in out if "rendered again" in line]
    assert again == ["a", "b"], "".join(out)
