#!/usr/bin/env python3
"""Benchmark of the SCPI server in psuctl against psu-sim (never pass/fail).

Measures the round trip of a query through the server with 1, 8 and 32 clients asking 10 times
a second each, beside the same query's round trip on the serial line (what asking the
instrument costs: the simulator's transcript, reply time less query time); psuctl's CPU time per
client per polled hour; a well-behaved client's p99 while another floods; the queries per
second the server answers with psuctl on one core; the poll cycle period with and without
clients. Writes the netserve section of bench/RESULTS.md and prints it.

    python3 bench/netserve/run.py [--build build/release] [--seconds 30] [--results FILE]
"""

import argparse
import datetime
import json
import os
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
PORT_NAME = "ttySRV9"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def child_of(pid):
    for _ in range(100):
        try:
            for task in Path(f"/proc/{pid}/task").iterdir():
                children = (task / "children").read_text().split()
                if children:
                    return int(children[0])
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("psuctl did not start")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


class Host:
    def __init__(self, build, tmp):
        self.scpi = free_port()
        self.out = tmp / "psuctl.jsonl"
        self.transcript = tmp / "transcript.log"
        cmd = [str(build / "bin/psu-sim"), "--listed", PORT_NAME, "--usb", "0483:5740",
               "--load", "10", "--quiet", "--transcript", str(self.transcript), "--exec", "--",
               str(build / "bin/psuctl"), "--usb", PORT_NAME, "--format", "json",
               "--serve", f"127.0.0.1:{self.scpi}"]
        self.sim = subprocess.Popen(cmd, stdout=open(self.out, "wb"),
                                    stderr=open(tmp / "psuctl.log", "wb"), start_new_session=True)
        self.pid = child_of(self.sim.pid)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.scpi), timeout=1):
                    break
            except OSError:
                time.sleep(0.1)
        time.sleep(2)

    def cycle_times(self, start, end):
        """Times of the readings published between two wall-clock times."""
        stamps = []
        for line in self.out.read_text().splitlines():
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            if "cycle" in obj and "time" in obj:
                t = datetime.datetime.fromisoformat(obj["time"]).timestamp()
                if start <= t <= end:
                    stamps.append(t)
        return stamps

    def period_ms(self, start, end):
        stamps = self.cycle_times(start, end)
        if len(stamps) < 2:
            return float("nan"), 0
        return (stamps[-1] - stamps[0]) / (len(stamps) - 1) * 1000, len(stamps) - 1

    def serial_round_trips(self):
        """Query to reply on the serial line, from the simulator's transcript, in ms."""
        trips = []
        asked = None
        for line in self.transcript.read_text(errors="replace").splitlines():
            parts = line.split(" ", 2)
            if len(parts) < 3:
                continue
            t = datetime.datetime.fromisoformat(parts[0]).timestamp()
            if parts[1] == "RX" and parts[2] == "VOLTage?":
                asked = t
            elif parts[1] == "TX" and asked is not None:
                trips.append((t - asked) * 1000)
                asked = None
        return trips

    def stop(self):
        os.killpg(self.sim.pid, signal.SIGTERM)
        self.sim.wait(timeout=30)


def paced_clients(port, count, seconds, rate=10.0, query=b"VOLT?\n"):
    """count clients, each asking `rate` times a second; returns round trips in ms."""
    sel = selectors.DefaultSelector()
    clients = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        # Spread over the interval, as independent clients would be.
        c = {"sock": s, "next": time.perf_counter() + i / count / rate, "sent": None, "buf": b""}
        clients.append(c)
        sel.register(s, selectors.EVENT_READ, c)
    trips = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        now = time.perf_counter()
        for c in clients:
            if c["sent"] is None and now >= c["next"]:
                c["sent"] = time.perf_counter()
                c["sock"].send(query)
                c["next"] += 1 / rate
        wait = min(c["next"] for c in clients) - time.perf_counter()
        for key, _ in sel.select(timeout=max(0.0, min(wait, 0.05))):
            c = key.data
            c["buf"] += c["sock"].recv(4096)
            while b"\n" in c["buf"]:
                _, c["buf"] = c["buf"].split(b"\n", 1)
                if c["sent"] is not None:
                    trips.append((time.perf_counter() - c["sent"]) * 1000)
                    c["sent"] = None
    for c in clients:
        c["sock"].close()
    return trips


FLOODER = r"""
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
batch, end, n = b"VOLT?\n" * int(sys.argv[3]), time.monotonic() + float(sys.argv[2]), 0
while time.monotonic() < end:
    s.sendall(batch)
    got = 0
    while got < int(sys.argv[3]):
        got += s.recv(65536).count(b"\n")
    n += got
print(n)
"""


def flooders(port, count, seconds, batch=100):
    procs = [subprocess.Popen([sys.executable, "-c", FLOODER, str(port), str(seconds), str(batch)],
                              stdout=subprocess.PIPE) for _ in range(count)]
    return procs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(TOP / "build/release"))
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--results", default=str(TOP / "bench/RESULTS.md"))
    args = parser.parse_args()
    build = Path(args.build)
    tmp = TOP / "build/bench-netserve"
    tmp.mkdir(parents=True, exist_ok=True)
    host = Host(build, tmp)
    rows = []
    try:
        # Without clients.
        t0, c0 = time.time(), cpu_seconds(host.pid)
        time.sleep(args.seconds)
        t1, c1 = time.time(), cpu_seconds(host.pid)
        idle_cpu = (c1 - c0) / (t1 - t0)
        idle_period, idle_cycles = host.period_ms(t0, t1)
        serial = host.serial_round_trips()
        rows.append(("no clients (the query on the serial line)", len(serial),
                     statistics.median(serial), percentile(serial, 99), idle_cpu * 3600, None,
                     idle_period, idle_cycles))
        for count in (1, 8, 32):
            t0, c0 = time.time(), cpu_seconds(host.pid)
            trips = paced_clients(host.scpi, count, args.seconds)
            t1, c1 = time.time(), cpu_seconds(host.pid)
            cpu = (c1 - c0) / (t1 - t0)
            period, cycles = host.period_ms(t0, t1)
            rows.append((f"{count} client{'s' if count > 1 else ''} at 10 queries/s",
                         len(trips), statistics.median(trips), percentile(trips, 99), cpu * 3600,
                         (cpu - idle_cpu) * 3600 / count, period, cycles))
        # One well-behaved client while another floods.
        procs = flooders(host.scpi, 1, args.seconds + 2)
        time.sleep(1)
        t0 = time.time()
        trips = paced_clients(host.scpi, 1, args.seconds)
        t1 = time.time()
        flooded = sum(int(p.communicate()[0] or 0) for p in procs)
        period, cycles = host.period_ms(t0, t1)
        rows.append((f"1 client at 10 queries/s, another flooding ({flooded / (args.seconds + 2):.0f} q/s)",
                     len(trips), statistics.median(trips), percentile(trips, 99), None, None,
                     period, cycles))
        # Queries per second with psuctl on one core, its threads included.
        subprocess.run(["taskset", "-a", "-p", "-c", "0", str(host.pid)],
                       stdout=subprocess.DEVNULL, check=True)
        t0, c0 = time.time(), cpu_seconds(host.pid)
        procs = flooders(host.scpi, 4, 10)
        answered = sum(int(p.communicate()[0] or 0) for p in procs)
        t1, c1 = time.time(), cpu_seconds(host.pid)
        qps = answered / (t1 - t0)
        core_use = (c1 - c0) / (t1 - t0)
        period_core, _ = host.period_ms(t0, t1)
    finally:
        host.stop()

    commit = subprocess.run(["git", "-C", str(TOP), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    fmt = lambda v, f="{:.3f}": "–" if v is None else f.format(v)  # noqa: E731
    lines = [f"Measured {when} on commit {commit} with `python3 bench/netserve/run.py` "
             f"({args.seconds:g} s a phase, psuctl on psu-sim through umockdev, clients on "
             "the loopback).", "",
             "| Phase | Round trips | p50 | p99 | psuctl CPU per polled hour | CPU per client per "
             "polled hour | Poll cycle period (cycles) |",
             "|---|---|---|---|---|---|---|"]
    for name, n, p50, p99, cpu, per_client, period, cycles in rows:
        lines.append(f"| {name} | {n} | {p50:.3f} ms | {p99:.3f} ms | {fmt(cpu, '{:.2f} s')} | "
                     f"{fmt(per_client, '{:.3f} s')} | {period:.2f} ms ({cycles}) |")
    lines += ["", f"Queries per second with psuctl on one core (all its threads pinned to CPU 0), "
              f"four clients each pipelining 100 `VOLT?` lines: **{qps:.0f} q/s**, psuctl using "
              f"{core_use * 100:.0f} % of that core; poll cycle period meanwhile "
              f"{period_core:.2f} ms."]
    section = "\n".join(lines)
    print(section)
    results = Path(args.results)
    text = results.read_text() if results.exists() else "# Benchmark results\n"
    begin, end = "<!-- netserve:begin -->", "<!-- netserve:end -->"
    block = f"{begin}\n{section}\n{end}"
    if begin in text:
        text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
    else:
        text += ("\n## SCPI server: round trips through psuctl's `--serve`\n\n" + block + "\n")
    results.write_text(text)


if __name__ == "__main__":
    main()
