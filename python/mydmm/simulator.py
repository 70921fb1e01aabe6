"""psu-sim on a listed serial port, for running clients without hardware."""

from __future__ import annotations

import os
import subprocess
import threading
from collections.abc import Sequence
from typing import Optional

from .supply import _number
from .tools import PathLike, end_process, ending_with_this_process, find_tool

USB_ID = "0483:5740"
_PRELOAD = "libumockdev-preload.so.0"


class Simulator:
    """A simulated supply that the system lists as serial port `name` (such as "ttyACM1"), or
    under a name that no other process holds with "auto" (the default), which `port` then gives.

    Only processes started with `env` see the port: psu-sim makes it in a umockdev test bed.
    With `usb` (the default) the port carries the supply's USB ids, so ``Supply(usb=...)``
    finds it; `load` is the simulated load in ohms; `args` are more psu-sim options. Use it as
    a context manager, or call close().
    """

    def __init__(
        self,
        name: str = "auto",
        *,
        usb: bool = True,
        load: Optional[float] = None,
        args: Sequence[str] = (),
        transcript: Optional[PathLike] = None,
        psu_sim: Optional[PathLike] = None,
    ) -> None:
        command = [find_tool("psu-sim", psu_sim, "MYDMM_PSU_SIM"), "--listed", name, "--quiet"]
        if usb:
            command += ["--usb", USB_ID]
        if load is not None:
            command += ["--load", _number(load, "load")]
        if transcript:
            command += ["--transcript", str(transcript)]
        command += list(args)
        self.port = name
        self.transcript = transcript
        self._process = subprocess.Popen(
            ending_with_this_process(command), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True
        )
        # "LISTED /dev/NAME UMOCKDEV_DIR=DIR", once the port is there.
        assert self._process.stdout is not None
        line = self._process.stdout.readline()
        if not line.startswith("LISTED "):
            code = self._process.wait(timeout=10)
            raise RuntimeError(f"psu-sim did not list {name} (exit {code}): {line.strip()}")
        test_bed = line.split("UMOCKDEV_DIR=", 1)[1].strip()
        self.port = line.split()[1].rsplit("/", 1)[-1]
        # Whatever else it prints must not fill the pipe and stop it.
        threading.Thread(target=self._process.stdout.read, daemon=True).start()
        self.env: dict[str, str] = dict(os.environ)
        preload = self.env.get("LD_PRELOAD", "")
        self.env["LD_PRELOAD"] = _PRELOAD + (" " + preload if preload else "")
        self.env["UMOCKDEV_DIR"] = test_bed
        # A sanitizer build must accept the preload library ahead of its runtime.
        asan = self.env.get("ASAN_OPTIONS", "")
        self.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"

    def close(self) -> int:
        """Ends the simulator and its port; returns its exit code."""
        return end_process(self._process)

    def __enter__(self) -> Simulator:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
