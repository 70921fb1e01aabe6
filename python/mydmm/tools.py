"""Where the built tools are: given, from the environment, in the build tree, or on PATH."""

from __future__ import annotations

import os
import shutil
import subprocess
import threading
from pathlib import Path
from typing import List, Optional, Sequence, Union

PathLike = Union[str, "os.PathLike[str]"]

# The release build of the checkout this package is in; an installed package has none.
_CHECKOUT = Path(__file__).resolve().parent.parent.parent
_BUILD_BIN = _CHECKOUT / "build" / "release" / "bin"


def find_tool(name: str, given: Optional[PathLike] = None, variable: Optional[str] = None) -> str:
    """The path of tool `name`: `given`, else $`variable`, else the release build, else PATH."""
    if given:
        return str(given)
    if variable and os.environ.get(variable):
        return os.environ[variable]
    built = _BUILD_BIN / name
    in_checkout = (_CHECKOUT / "CMakePresets.json").is_file()
    if in_checkout and built.is_file() and os.access(built, os.X_OK):
        return str(built)
    found = shutil.which(name)
    if found:
        return found
    raise FileNotFoundError(
        f"{name} not found: build it (bash scripts/build.sh), put it on PATH or set {variable}"
    )


def ending_with_this_process(command: Sequence[str]) -> List[str]:
    """`command` made to get SIGTERM when this process ends, however it ends (SIGTERM, SIGKILL, a
    crash), so that no psuctl or simulator outlives its client: Linux's parent-death signal, set
    by util-linux's setpriv. Only from the main thread: the signal follows the thread that starts
    the child, and any other thread may end long before the process does."""
    setpriv = shutil.which("setpriv")
    if not setpriv or threading.current_thread() is not threading.main_thread():
        return list(command)
    return [setpriv, "--pdeathsig", "TERM", "--", *command]


def end_process(process: subprocess.Popen[str], grace: float = 10) -> int:
    """Asks a child process to end (SIGTERM), kills it after `grace` seconds, and returns its
    exit code."""
    if process.poll() is None:
        process.terminate()
    try:
        return process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()
