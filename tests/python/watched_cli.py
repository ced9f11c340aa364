"""k4-render run as a long-lived process (--watch, --serve), its output read
as it comes, so that a test can wait for a line and act in between."""

from __future__ import annotations

import signal
import subprocess
import sys
import threading
import time
from pathlib import Path


class WatchedCli:
    """`k4-render ARGS...` in `cwd`; its stdout and stderr lines so far in `out` and `err`."""

    def __init__(self, *args: str, cwd: Path) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "k4_renderer.cli", *args],
            cwd=cwd,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.out: list[str] = []
        self.err: list[str] = []
        self._readers = [
            threading.Thread(target=self.out.extend, args=(self.proc.stdout,), daemon=True),
            threading.Thread(target=self.err.extend, args=(self.proc.stderr,), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def wait_for(self, lines: list[str], text: str) -> str:
        """The first line of `lines` (self.out or self.err) holding `text`,
        once there is one: however long that takes (a loaded machine is slow;
        pytest-timeout ends a test that hangs), unless the process ends."""
        while True:
            found = next((line for line in lines if text in line), None)
            if found is not None:
                return found
            if self.proc.poll() is not None:
                for reader in self._readers:
                    reader.join(timeout=10)
                found = next((line for line in lines if text in line), None)
                if found is not None:
                    return found
                raise AssertionError(f"ended without {text!r}: {''.join(self.out)}{''.join(self.err)}")
            time.sleep(0.05)

    def stop(self) -> int:
        """Ctrl-C, as a user ends it; its exit status once all its output is read."""
        self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        for reader in self._readers:
            reader.join(timeout=10)
        return status
