"""Model files read where a hostile one cannot take the run down: in a
loader process of their own (formats.loader_child), held to limits of
address space and CPU time, started again when a file ends it. Its reply is
read as a worker's would be: only the package's own records and arrays are
rebuilt from it, nothing it could name to run."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys
import threading
from dataclasses import replace
from pathlib import Path
from typing import Any

from k4_renderer.core.defaults import LOADER_CPU_SECONDS, LOADER_MAX_MEMORY, MiB
from k4_renderer.core.errors import InputError, MessageTooLarge, ObjectBug
from k4_renderer.core.limits import ReadLimits
from k4_renderer.core.records import Rules, read_records
from k4_renderer.formats.loaded import LoadedModel
from k4_renderer.formats.loader_protocol import MEMORY, Request, answer, read_message, write_message

# A loader's reply holds the readers' records and arrays, nothing else.
REPLY_RULES = Rules("the loader's reply", ("k4_renderer.formats.", "k4_renderer.core.notes", "k4_renderer.core.limits"))


# The loader reads one file on one thread. Thread pools sized by the core
# count (numpy's BLAS reserves a buffer per core) would spend its address
# space before a file is read, so its limit would depend on the machine.
LOADER_THREAD_ENV = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


def machine_memory() -> int:
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return LOADER_MAX_MEMORY


def loader_memory() -> int:
    """The address space a loader process may use."""
    return min(LOADER_MAX_MEMORY, max(2048 * MiB, machine_memory() * 3 // 4))


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


class Loader:
    """One loader process, started when first needed and again after a file ends it."""

    def __init__(self, cpu_seconds: int = LOADER_CPU_SECONDS, memory: int | None = None) -> None:
        self.cpu_seconds = cpu_seconds
        self.memory = loader_memory() if memory is None else memory
        self._process: subprocess.Popen[bytes] | None = None
        self._lock = threading.Lock()
        self._pid = os.getpid()

    def _start(self) -> subprocess.Popen[bytes]:
        code = (
            f"import sys; sys.path[:] = {[p for p in sys.path if p]!r}; "
            "from k4_renderer.formats.loader_child import main; main()"
        )
        return subprocess.Popen(
            [sys.executable, "-c", code, str(self.memory), str(os.getpid())],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            # What a library prints on its way down ("ai_assert failure in
            # ...") is not the user's to read; the crash is said in one line.
            # A sanitizer's report is, when one is running.
            stderr=None if "ASAN_OPTIONS" in os.environ else subprocess.DEVNULL,
            close_fds=True,
            env={**os.environ, **LOADER_THREAD_ENV},
        )

    def load(self, path: Path, limits: ReadLimits = ReadLimits()) -> LoadedModel:
        """The file as formats.load reads it, held to `limits`."""
        loaded = self._ask(Request(os.fspath(path), "", limits, self.cpu_seconds))
        if not isinstance(loaded, LoadedModel):
            raise ObjectBug(f"the loader's reply for {path} is not a model", type(loaded).__name__)
        return loaded

    def _ask(self, request: Request) -> object:
        path = Path(request.path)
        try:
            folder = os.getcwd()
        except OSError:
            if not os.path.isabs(path):
                raise InputError(path, "cannot be read: the working folder is gone") from None
            folder = "/"  # a whole path needs none
        if os.getpid() != self._pid:
            # A forked child (a worker) has its parent's loader: that one is
            # the parent's to use and end; this process starts its own.
            self._pid, self._process, self._lock = os.getpid(), None, threading.Lock()
        with self._lock:
            if self._process is None or self._process.poll() is not None:
                self._process = self._start()
            process = self._process
            assert process.stdin is not None and process.stdout is not None
            try:
                try:
                    # The caller's folder with each request: a relative path
                    # means what it means here, wherever the caller has moved since.
                    write_message(process.stdin, replace(request, folder=folder))
                except BrokenPipeError:
                    pass  # it died at start; said below
                # A reply cannot be larger than the loader's memory: one that
                # says so is not one it sends.
                data = read_message(process.stdout, max_bytes=self.memory)
            except MessageTooLarge:
                self.stop()
                raise InputError(
                    path, "the importer's reply for this file is larger than the loader can send"
                ) from None
            except BaseException:  # Ctrl-C ends the read at once
                self.stop()
                raise
            if data is None:
                raise InputError(path, self._death(process))
            reply = _reply(path, data)
            if reply == MEMORY:
                self.stop()  # it ends itself after this reply: the next file must not find it ending
                raise InputError(path, f"needs more than {self.memory // MiB} MiB of memory to read")
            return answer(path, reply)

    def _death(self, process: subprocess.Popen[bytes]) -> str:
        """Why the reply did not come, the loader ended and forgotten."""
        status = process.wait()
        self.stop()
        if status == -signal.SIGXCPU:
            return f"reading this file took more than {self.cpu_seconds} s of CPU time"
        if status < 0:
            return f"the importer crashed ({_signal_name(-status)}) reading this file"
        return f"the importer ended (exit status {status}) reading this file"

    def stop(self) -> None:
        process, self._process = self._process, None
        if process is None:
            return
        process.kill()
        process.wait()
        for stream in (process.stdin, process.stdout):
            if stream is not None:
                # What a dead loader never read cannot be flushed to it.
                with contextlib.suppress(BrokenPipeError):
                    stream.close()


def _reply(path: Path, parts: list[bytearray]) -> Any:
    """The reply, rebuilt from only what a reply may hold."""
    try:
        return read_records(parts[0], parts[1:], REPLY_RULES)
    except Exception as e:
        raise ObjectBug(f"the loader's reply for {path} cannot be read", str(e)) from None


_loader: Loader | None = None


def loader() -> Loader:
    """This process's loader."""
    global _loader
    if _loader is None:
        _loader = Loader()
    return _loader


def load_contained(path: Path, limits: ReadLimits = ReadLimits()) -> LoadedModel:
    """Reads a model file as formats.load does, in this process's loader process."""
    return loader().load(path, limits)
