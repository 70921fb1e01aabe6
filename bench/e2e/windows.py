#!/usr/bin/python3
"""CPU time of every peer polling side by side, in equal windows, for ratios taken window by window.

Each peer runs as the child of its simulator (psu-sim --exec). From --start seconds on, the
windows follow one another for --length seconds in all; at every boundary the CPU time of each
peer's process (the sum over its threads of the time the scheduler ran them, from
/proc/PID/task/*/schedstat, in nanoseconds) and the machine's busy share (/proc/stat) are read,
all at once. With --load N, every second window (the second, the fourth, ...) has N streaming
programs (--load-command, which gets --seconds) running beside the peers, started at its
beginning and ended at its end, so that the ratios with and without load can be compared.
Writes per window and peer the CPU seconds, whether it was loaded and the machine's busy share,
as JSON.
"""

import argparse
import json
import math
import os
import shlex
import subprocess
import sys
import time


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def cpu_ns(pid):
    """The scheduler's run time of all threads of the process; None once it is gone."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat", encoding="ascii") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended between the listing and the read
    return total


def machine_ticks():
    with open("/proc/stat", encoding="ascii") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    return sum(fields[:8]), idle


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--windows", type=int, default=9)
    parser.add_argument("--start", type=float, required=True,
                        help="seconds from now to the first window")
    parser.add_argument("--length", type=float, required=True, help="seconds of all windows")
    parser.add_argument("--peer", action="append", default=[],
                        help="NAME=PID of the simulator whose child is the peer")
    parser.add_argument("--load", type=int, default=0,
                        help="streaming programs beside every second window")
    parser.add_argument("--load-command", default="",
                        help="the streaming program and its options, as one shell word list")
    args = parser.parse_args()
    begun = time.monotonic()

    sims = {}
    for item in args.peer:
        name, pid = item.split("=", 1)
        sims[name] = int(pid)
    # The peer is the simulator's child; it appears once the simulator has set up its port.
    pids = {}
    while len(pids) < len(sims) and time.monotonic() - begun < args.start:
        for name, sim in sims.items():
            if name not in pids:
                kids = children(sim)
                if kids:
                    pids[name] = kids[0]
        time.sleep(0.05)
    missing = sorted(set(sims) - set(pids))
    if missing:
        sys.exit(f"windows.py: no process found for {', '.join(missing)}")

    width = args.length / args.windows
    samples = []
    load = []
    try:
        for boundary in range(args.windows + 1):
            due = begun + args.start + boundary * width
            time.sleep(max(0.0, due - time.monotonic()))
            ticks, idle = machine_ticks()
            samples.append({"t": time.monotonic() - begun, "ticks": ticks, "idle": idle,
                            "cpu_ns": {name: cpu_ns(pid) for name, pid in pids.items()}})
            for process in load:
                process.terminate()
            for process in load:
                process.wait()
            load = []
            if args.load and boundary % 2 == 1 and boundary < args.windows:
                command = shlex.split(args.load_command) + ["--seconds", str(math.ceil(width) + 2)]
                load = [subprocess.Popen(command, stdout=subprocess.DEVNULL)
                        for _ in range(args.load)]
    finally:
        for process in load:
            process.kill()

    windows = []
    for index, (before, after) in enumerate(zip(samples, samples[1:])):
        seconds = after["t"] - before["t"]
        ticks = after["ticks"] - before["ticks"]
        busy = 1.0 - (after["idle"] - before["idle"]) / ticks if ticks > 0 else None
        cpu = {}
        for name in pids:
            a, b = before["cpu_ns"][name], after["cpu_ns"][name]
            cpu[name] = (b - a) / 1e9 if a is not None and b is not None else None
        windows.append({"seconds": seconds, "machine_busy": busy, "cpu_s": cpu,
                        "loaded": bool(args.load) and index % 2 == 1})
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump({"windows": windows, "cpus": os.cpu_count(), "load": args.load}, f,
                  indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
