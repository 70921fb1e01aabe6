"""How a Supply reaches the host tool: a line stream of JSON out, command lines in.

Supply talks to psuctl's JSON Lines face through a Transport and knows nothing of what carries
it; ``ProcessTransport`` runs psuctl as a child process over pipes. Another carrier (a socket to
a psuctl that serves it) implements the same few operations.
"""

from __future__ import annotations

import abc
import collections
import subprocess
import threading
from collections.abc import Iterator, Mapping, Sequence
from typing import Optional

from .tools import end_process, ending_with_this_process

_STDERR_LINES = 50  # what is kept of the tool's diagnostics, for error messages


class Transport(abc.ABC):
    """One connection to psuctl's face. Lines are text without their line break."""

    @abc.abstractmethod
    def lines(self) -> Iterator[str]:
        """The lines psuctl writes (JSON objects), until it ends; read by one thread only."""

    @abc.abstractmethod
    def write_line(self, text: str) -> None:
        """Sends one command line; raises OSError when psuctl no longer reads them."""

    @abc.abstractmethod
    def end_input(self) -> None:
        """No more command lines: psuctl lets the queued ones go out and ends."""

    @abc.abstractmethod
    def wait(self, timeout: Optional[float]) -> Optional[int]:
        """Waits up to `timeout` s for the end; the exit code, or None while it runs."""

    @abc.abstractmethod
    def stop(self) -> Optional[int]:
        """Ends psuctl now (it still closes the port and switches off as told); its exit code."""

    @property
    @abc.abstractmethod
    def returncode(self) -> Optional[int]:
        """psuctl's exit code once it has ended, else None."""

    @abc.abstractmethod
    def diagnostics(self) -> str:
        """psuctl's last lines for humans (its standard error), to explain a failure."""

    @abc.abstractmethod
    def describe(self) -> str:
        """What this connects to, for messages ("psuctl", "psuctl at HOST:PORT")."""


class ProcessTransport(Transport):
    """psuctl run as a child process, JSON Lines on its standard output, commands on its input."""

    def __init__(self, command: Sequence[str], env: Optional[Mapping[str, str]] = None) -> None:
        self._stderr: collections.deque[str] = collections.deque(maxlen=_STDERR_LINES)
        self._process = subprocess.Popen(
            ending_with_this_process(command),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            encoding="utf-8",
            errors="replace",
            bufsize=1,
            env=None if env is None else dict(env),
        )
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()

    def _read_stderr(self) -> None:
        assert self._process.stderr is not None
        for text in self._process.stderr:
            self._stderr.append(text.rstrip("\n"))

    def lines(self) -> Iterator[str]:
        assert self._process.stdout is not None
        for text in self._process.stdout:
            yield text.rstrip("\n")

    def write_line(self, text: str) -> None:
        stdin = self._process.stdin
        assert stdin is not None
        if stdin.closed:
            raise BrokenPipeError("the command input is closed")
        stdin.write(text + "\n")
        stdin.flush()

    def end_input(self) -> None:
        stdin = self._process.stdin
        assert stdin is not None
        if stdin.closed:
            return
        try:
            stdin.write("quit\n")
            stdin.close()
        except OSError:
            # psuctl has ended already; closing must not raise on the flush again.
            try:
                stdin.close()
            except OSError:
                pass

    def wait(self, timeout: Optional[float]) -> Optional[int]:
        try:
            code = self._process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        # Its last words are read before anyone explains the end with them.
        self._stderr_reader.join(timeout=2)
        return code

    def stop(self) -> Optional[int]:
        code = end_process(self._process)
        self._stderr_reader.join(timeout=2)
        return code

    @property
    def returncode(self) -> Optional[int]:
        return self._process.poll()

    def diagnostics(self) -> str:
        return "\n".join(self._stderr)

    def describe(self) -> str:
        return "psuctl"
