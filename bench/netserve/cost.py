#!/usr/bin/env python3
"""What a served query and a scrape cost psuctl, in instructions (never pass/fail).

Runs psuctl on psu-sim under valgrind's callgrind, and counts the instructions psuctl executes
over a window of the same length in each phase: plain psuctl (no server), psuctl serving with
no client, with 8 and with 32 clients asking MEAS:VOLT? ten times a second each, and with
Prometheus-like scrapes of /metrics ten times a second. A query's cost is the difference to
the idle server divided by the queries answered; a scrape's likewise. Writes the netserve-cost
section of bench/RESULTS.md and prints it.

    python3 bench/netserve/cost.py [--build build/release] [--seconds 20] [--results FILE]
                                   [--psuctl PATH --label TEXT]

With --psuctl, the phases run a second time with that psuctl (another commit's build), side by
side in the table.
"""

import argparse
import datetime
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
PORT_NAME = "ttySRV8"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def valgrind_pid(sim_pid):
    """The process psu-sim started: valgrind, which becomes psuctl."""
    for _ in range(200):
        try:
            for task in Path(f"/proc/{sim_pid}/task").iterdir():
                children = (task / "children").read_text().split()
                if children:
                    return int(children[0])
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("psuctl did not start")


def wait_for_port(port, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError(f"nothing listens on {port}")


def asker(port, rate, stop, counts):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        f = s.makefile("rb")
        period = 1.0 / rate
        next_at = time.monotonic()
        while not stop.is_set():
            s.sendall(b"MEAS:VOLT?\n")
            f.readline()
            counts.append(1)
            next_at += period
            time.sleep(max(0.0, next_at - time.monotonic()))


def scraper(port, rate, stop, counts):
    period = 1.0 / rate
    next_at = time.monotonic()
    while not stop.is_set():
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
            r.read()
        counts.append(1)
        next_at += period
        time.sleep(max(0.0, next_at - time.monotonic()))


def phase(build, tmp, name, seconds, serve, clients=0, scrapes=0, psuctl=None):
    scpi, metrics = free_port(), free_port()
    out = tmp / f"{name}.callgrind"
    host = [str(psuctl or build / "bin/psuctl"), "--usb", PORT_NAME]
    if serve:
        host += ["--serve", f"127.0.0.1:{scpi}", "--metrics", f"127.0.0.1:{metrics}"]
    cmd = [str(build / "bin/psu-sim"), "--listed", PORT_NAME, "--usb", "0483:5740", "--load",
           "10", "--quiet", "--exec", "--", "valgrind", "--tool=callgrind", "--vgdb=yes",
           f"--callgrind-out-file={out}", *host]
    sim = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(tmp / f"{name}.log", "wb"),
                           start_new_session=True)
    try:
        pid = valgrind_pid(sim.pid)
        if serve:
            wait_for_port(scpi)
        time.sleep(8)  # past the start: the plug-in loaded, the port open, polling
        stop = threading.Event()
        counts = []
        threads = [threading.Thread(target=asker, args=(scpi, 10, stop, counts))
                   for _ in range(clients)]
        threads += [threading.Thread(target=scraper, args=(metrics, scrapes, stop, counts))
                    for _ in range(1 if scrapes else 0)]
        for t in threads:
            t.start()
        time.sleep(1)  # connected and asking
        subprocess.run(["callgrind_control", "-z", str(pid)], check=True,
                       capture_output=True, timeout=60)
        before = len(counts)
        time.sleep(seconds)
        done = len(counts) - before
        subprocess.run(["callgrind_control", "-d", str(pid)], check=True,
                       capture_output=True, timeout=60)
        stop.set()
        for t in threads:
            t.join()
    finally:
        os.killpg(sim.pid, signal.SIGTERM)
        sim.wait(timeout=60)
    dumps = sorted(tmp.glob(f"{name}.callgrind.*"))
    text = dumps[0].read_text(errors="replace") if dumps else ""
    match = re.search(r"^(?:summary|totals):\s+(\d+)", text, re.M)
    if not match:
        raise RuntimeError(f"no totals in the dump of {name}")
    return int(match.group(1)), done


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(TOP / "build/release"))
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--results", default=str(TOP / "bench/RESULTS.md"))
    parser.add_argument("--psuctl", help="another psuctl to measure beside this build's")
    parser.add_argument("--label", default="the other build")
    args = parser.parse_args()
    build = Path(args.build)
    parser_runs = [("this build", None)]
    if args.psuctl:
        parser_runs.append((args.label, args.psuctl))
    tables = []
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        for label, psuctl in parser_runs:
            tag = "other" if psuctl else "this"
            plain, _ = phase(build, tmp, f"{tag}-plain", args.seconds, False, psuctl=psuctl)
            idle, _ = phase(build, tmp, f"{tag}-idle", args.seconds, True, psuctl=psuctl)
            rows = []
            for clients in (8, 32):
                ir, queries = phase(build, tmp, f"{tag}-clients{clients}", args.seconds, True,
                                    clients, psuctl=psuctl)
                rows.append((f"{clients} clients, 10 queries/s each", ir, queries, "query"))
            ir, scrapes = phase(build, tmp, f"{tag}-scrapes", args.seconds, True, scrapes=10,
                                psuctl=psuctl)
            rows.append(("10 scrapes/s", ir, scrapes, "scrape"))
            tables.append((label, plain, idle, rows))
    commit = subprocess.run(["git", "-C", str(TOP), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [
        "<!-- netserve-cost:begin -->",
        f"Measured {now} on commit {commit} with `python3 bench/netserve/cost.py` "
        f"({args.seconds:g} s windows, psuctl under callgrind on psu-sim through umockdev; "
        "instructions of the whole psuctl process, every thread).",
    ]
    for label, plain, idle, rows in tables:
        lines += [
            "",
            f"{label}:",
            "",
            "| Phase | Instructions in the window | Per second | Answered | Each |",
            "|---|---:|---:|---:|---:|",
            f"| plain psuctl, no server | {plain:,} | {plain / args.seconds:,.0f} | | |",
            f"| serving, no client | {idle:,} | {idle / args.seconds:,.0f} | | |",
        ]
        for row_label, ir, count, what in rows:
            each = (ir - idle) / count if count else float("nan")
            lines.append(f"| {row_label} | {ir:,} | {ir / args.seconds:,.0f} | {count} | "
                         f"{each:,.0f} a {what} |")
    lines.append("<!-- netserve-cost:end -->")
    section = "\n".join(lines)
    print(section)
    results = Path(args.results)
    text = results.read_text() if results.exists() else ""
    pattern = re.compile(r"<!-- netserve-cost:begin -->.*?<!-- netserve-cost:end -->", re.S)
    if pattern.search(text):
        text = pattern.sub(lambda _: section, text)
    else:
        text = text.rstrip("\n") + "\n\n## Cost of serving, in instructions\n\n" + section + "\n"
    results.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
