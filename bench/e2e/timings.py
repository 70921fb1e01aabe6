#!/usr/bin/python3
"""User-visible timings of psuctl against psu-sim on a listed port, as a user sees them.

Three timings, each over several runs, reported as median, min and max:
  start      process start to the first published cycle (`psuctl --usb --format json`);
  reconnect  the port back (psu-sim's transcript: BACK) to the first new cycle, --reconnect;
  silence    the instrument falling silent (psu-sim --mute-after: SILENT) to psuctl's link_lost
             event ("instrument stopped answering").
psuctl runs as psu-sim's child inside the test bed; a small wrapper notes the time just before
it executes psuctl. Lines of psuctl are stamped as they arrive on the pipe, so every end point is
the moment the host could act on the line. Times are wall-clock (psu-sim's transcript has whole
milliseconds). Figures depend on the machine; this is not a test.
"""

import argparse
import datetime
import json
import os
import queue
import signal
import statistics
import subprocess
import sys
import threading
import time

TIMINGS = ("start", "reconnect", "silence")

# Spread over the period of psuctl's 500 ms fallback timer and over the ten steps of a cycle, so
# that no run lands on the same phase as the others.
VANISH_AFTER_MS = 2500
RETURN_AFTER_MS = [1500, 1610, 1720, 1830, 1940, 2050, 2160, 2270, 2380, 2490]
MUTE_AFTER_MS = [2000, 2230, 2460, 2690, 2920, 3150, 3380, 3610, 3840, 4070]


def stamped_exec(stamp_path, command):
    """Runs inside the test bed: notes the time, then becomes psuctl."""
    with open(stamp_path, "w", encoding="ascii") as stamp:
        stamp.write(str(time.time_ns()))
    os.execv(command[0], command)


def wall_seconds(text):
    """Seconds since the epoch of an ISO time; one without an offset is local time."""
    when = datetime.datetime.fromisoformat(text)
    if when.tzinfo is None:
        when = when.astimezone()
    return when.timestamp()


class Run:
    """psu-sim with psuctl as its child; the lines of both, stamped on arrival."""

    def __init__(self, args, name, sim_args, psuctl_args):
        self.name = name
        self.transcript = os.path.join(args.work, f"{name}.transcript")
        self.stamp = os.path.join(args.work, f"{name}.start")
        for path in (self.transcript, self.stamp):
            if os.path.exists(path):
                os.remove(path)
        port = f"ttyACM{args.port_base + Run.count}"
        Run.count += 1
        command = [args.sim, "--listed", port, "--usb", args.usb_id, "--quiet",
                   "--transcript", self.transcript, *sim_args, "--exec", "--",
                   sys.executable, "-B", os.path.abspath(__file__), "--stamped-exec",
                   self.stamp, "--", args.psuctl, "--usb", "--format", "json", *psuctl_args]
        self.lines = queue.Queue()
        self.stderr = []
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        bufsize=0)
        self.readers = [threading.Thread(target=self._read, args=(self.process.stdout, True)),
                        threading.Thread(target=self._read, args=(self.process.stderr, False))]
        for reader in self.readers:
            reader.daemon = True
            reader.start()

    count = 0

    def _read(self, stream, is_stdout):
        for raw in iter(stream.readline, b""):
            at = time.time()
            text = raw.decode("utf-8", "replace").rstrip("\n")
            if is_stdout:
                self.lines.put((at, text))
            else:
                self.stderr.append(text)
        if is_stdout:
            self.lines.put((None, None))

    def next_json(self, deadline):
        """(arrival, object) of psuctl's next JSON line; None at the end or the deadline."""
        while True:
            left = deadline - time.time()
            if left <= 0:
                return None
            try:
                at, text = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if at is None:
                return None
            try:
                return at, json.loads(text)
            except ValueError:
                continue  # not psuctl's

    def wait_for(self, predicate, timeout_s):
        deadline = time.time() + timeout_s
        while True:
            item = self.next_json(deadline)
            if item is None or predicate(item[1]):
                return item

    def start_time(self):
        with open(self.stamp, encoding="ascii") as stamp:
            return int(stamp.read()) / 1e9

    def transcript_time(self, tag):
        with open(self.transcript, encoding="utf-8", errors="replace") as transcript:
            for line in transcript:
                parts = line.rstrip("\n").split(" ", 2)
                if len(parts) >= 2 and parts[1] == tag:
                    return wall_seconds(parts[0])
        return None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for reader in self.readers:
            reader.join(5)

    def fail(self, why):
        self.stop()
        sys.exit(f"timings.py: {self.name}: {why}\n" + "\n".join(self.stderr[-30:]))


def is_cycle(obj):
    return "cycle" in obj and "event" not in obj


def is_event(name):
    return lambda obj: obj.get("event") == name


def measure_start(args, index):
    run = Run(args, f"start-{index}", [], ["--cycles", "1"])
    polling = run.wait_for(is_event("polling"), 30)
    identity = run.wait_for(is_event("identity"), 30)
    cycle = run.wait_for(is_cycle, 30)
    if not (polling and identity and cycle):
        run.fail("no first cycle")
    run.stop()
    t0 = run.start_time()
    polled = wall_seconds(polling[1]["time"])
    identified = wall_seconds(identity[1]["time"])
    stamped = wall_seconds(cycle[1]["time"])
    return {"total": cycle[0] - t0,
            "parts": {"start to polling (load, list, open)": polled - t0,
                      "polling to identity (*IDN?: pause and reply)": identified - polled,
                      "identity to the cycle's end (ten pauses, eight replies)":
                          stamped - identified,
                      "cycle's end to its line": cycle[0] - stamped}}


def measure_reconnect(args, index):
    back_ms = RETURN_AFTER_MS[index % len(RETURN_AFTER_MS)]
    run = Run(args, f"reconnect-{index}",
              ["--vanish-after", str(VANISH_AFTER_MS), "--return-after", str(back_ms)],
              ["--reconnect"])
    port_back = run.wait_for(is_event("port_back"), 60)
    cycle = run.wait_for(is_cycle, 30) if port_back else None
    if not cycle:
        run.fail("no cycle after the port came back")
    run.stop()
    back = run.transcript_time("BACK")
    if back is None:
        run.fail("no BACK in the transcript")
    noticed = wall_seconds(port_back[1]["time"])
    return {"total": cycle[0] - back,
            "parts": {"back to port_back (noticed and opened)": noticed - back,
                      "port_back to the first new cycle's line": cycle[0] - noticed}}


def measure_silence(args, index):
    mute_ms = MUTE_AFTER_MS[index % len(MUTE_AFTER_MS)]
    run = Run(args, f"silence-{index}", ["--mute-after", str(mute_ms)], [])
    lost = run.wait_for(is_event("link_lost"), 60)
    if not lost:
        run.fail("no link_lost event (a driver without answeringChanged tells none)")
    run.stop()
    silent = run.transcript_time("SILENT")
    if silent is None:
        run.fail("no SILENT in the transcript")
    return {"total": lost[0] - silent, "parts": {}}


MEASURES = {"start": measure_start, "reconnect": measure_reconnect, "silence": measure_silence}

TITLES = {
    "start": "Process start → first published cycle",
    "reconnect": "Port back → first new cycle (`--reconnect`)",
    "silence": "Instrument silent → host told (`link_lost`)",
}


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "runs": len(values)}


def seconds(value):
    return f"{value:.3f} s"


def table(results, label):
    """Markdown rows of the timings, and of where the time goes."""
    rows = ["| Timing | Median | Min | Max | Runs |", "|---|---|---|---|---|"]
    for name in TIMINGS:
        if name not in results:
            continue
        s = results[name]["summary"]
        rows.append(f"| {TITLES[name]}{label} | {seconds(s['median'])} | {seconds(s['min'])} | "
                    f"{seconds(s['max'])} | {s['runs']} |")
    parts = []
    for name in TIMINGS:
        if name not in results or not results[name]["parts"]:
            continue
        parts.append(f"- {TITLES[name]}, medians: " + "; ".join(
            f"{part} {seconds(s['median'])}" for part, s in results[name]["parts"].items()) + ".")
    return rows, parts


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--stamped-exec":
        # --stamped-exec FILE -- COMMAND...
        stamped_exec(sys.argv[2], sys.argv[4:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="psu-sim")
    parser.add_argument("--psuctl", required=True)
    parser.add_argument("--usb-id", required=True, help="the supply's USB ids, VID:PID")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default=",".join(TIMINGS),
                        help="comma-separated: " + ", ".join(TIMINGS))
    parser.add_argument("--work", required=True, help="folder for transcripts and stamps")
    parser.add_argument("--out", help="JSON file of the results")
    parser.add_argument("--label", default="", help="added to each row's name")
    parser.add_argument("--port-base", type=int, default=150,
                        help="listed ports are ttyACM<base>, <base+1>, ... (default 150)")
    args = parser.parse_args()
    chosen = [name for name in args.only.split(",") if name]
    unknown = [name for name in chosen if name not in MEASURES]
    if unknown or args.runs < 1:
        parser.error(f"unknown timing {unknown[0]}" if unknown else "--runs must be at least 1")
    os.makedirs(args.work, exist_ok=True)

    results = {}
    for name in TIMINGS:
        if name not in chosen:
            continue
        runs = []
        for index in range(args.runs):
            runs.append(MEASURES[name](args, index))
            print(f"timings.py: {name} run {index + 1}: {seconds(runs[-1]['total'])}",
                  file=sys.stderr)
        part_names = runs[0]["parts"].keys()
        results[name] = {
            "summary": summary([r["total"] for r in runs]),
            "values": [r["total"] for r in runs],
            "parts": {part: summary([r["parts"][part] for r in runs]) for part in part_names},
        }
    if args.out:
        with open(args.out, "w", encoding="utf-8") as out:
            json.dump({"psuctl": args.psuctl, "label": args.label, "timings": results}, out,
                      indent=1)
    rows, parts = table(results, args.label)
    print("\n".join(rows + [""] + parts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
