import contextlib
import os
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from pathlib import Path

# The package from this checkout, unless the run is to test an installed one (python/CMakeLists.txt
# installs it into a fresh virtual environment and sets MYDMM_TEST_INSTALLED).
if not os.environ.get("MYDMM_TEST_INSTALLED"):
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from mydmm import Simulator  # noqa: E402 - after the path is set
from mydmm.tools import end_process, find_tool  # noqa: E402


def received(transcript: Path) -> list[str]:
    """The command lines (not queries) that a simulator received, in order."""
    lines = []
    for line in transcript.read_text(errors="replace").splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] == "RX" and not parts[2].endswith("?"):
            lines.append(parts[2])
    return lines


def wait_until(predicate: Callable[[], object], timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _first_field(port: int, query: str) -> str:
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(query.encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return reply.decode().split(",")[0]


@contextlib.contextmanager
def serving(sim: Simulator, *args: str) -> Iterator[int]:
    """psuctl on `sim`'s port serving SCPI on the loopback, with `args`; its port once it
    listens. Its diagnostics go to a file: a pipe nobody reads would fill and hold it up."""
    port = free_port()
    with tempfile.TemporaryFile() as log:
        host = subprocess.Popen(
            [find_tool("psuctl", None, "MYDMM_PSUCTL"), f"--usb={sim.port}", "--serve",
             f"127.0.0.1:{port}", *args],
            env=sim.env, stdout=subprocess.DEVNULL, stderr=log)
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if host.poll() is not None or time.monotonic() > deadline:
                        log.seek(0)
                        raise AssertionError(f"psuctl did not serve: {log.read().decode()}")
                    time.sleep(0.1)
            # Polling: FETCh? has a time once the first reading is published.
            wait_until(lambda: _first_field(port, "FETCh?") != '""', 30, "a served reading")
            yield port
        finally:
            end_process(host)
