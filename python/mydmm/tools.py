"""Where the built tools are: given, from the environment, in the build tree, or on PATH."""

import os
import shutil
import subprocess
import threading
from pathlib import Path

_BUILD_BIN = Path(__file__).resolve().parent.parent.parent / "build" / "release" / "bin"


def find_tool(name, given=None, variable=None):
    """The path of tool `name`: `given`, else $`variable`, else the release build, else PATH."""
    if given:
        return str(given)
    if variable and os.environ.get(variable):
        return os.environ[variable]
    built = _BUILD_BIN / name
    if built.is_file() and os.access(built, os.X_OK):
        return str(built)
    found = shutil.which(name)
    if found:
        return found
    raise FileNotFoundError(
        f"{name} not found: build it (bash scripts/build.sh), put it on PATH or set {variable}"
    )


def ending_with_this_process(command):
    """`command` made to get SIGTERM when this process ends, however it ends (SIGTERM, SIGKILL, a
    crash), so that no psuctl or simulator outlives its client: Linux's parent-death signal, set
    by util-linux's setpriv. Only from the main thread: the signal follows the thread that starts
    the child, and any other thread may end long before the process does."""
    setpriv = shutil.which("setpriv")
    if not setpriv or threading.current_thread() is not threading.main_thread():
        return list(command)
    return [setpriv, "--pdeathsig", "TERM", "--", *command]


def end_process(process, grace=10):
    """Asks a child process to end (SIGTERM), kills it after `grace` seconds, and returns its
    exit code."""
    if process.poll() is None:
        process.terminate()
    try:
        return process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()
