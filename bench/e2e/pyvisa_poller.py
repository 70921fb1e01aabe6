#!/usr/bin/python3
"""Reference poller for the end-to-end benchmark: the driver's poll cycle done with PyVISA.

Opens the simulator's port through pyvisa-py's serial backend and runs the same
cycle as the driver: ten records (the markers BEGIN and END, which send nothing, and eight
queries), a 100 ms pause before every record, up to 2000 ms for each reply and three tries per
query. After a few cycles of warm-up it polls for the given time and writes the cycle periods,
their floor (the pauses plus the reply round trips measured) and its own CPU time and peak
resident memory as JSON.

Run it inside the simulator, which names the port in PSU_SIM_PORT: a pty path, or the name of a
listed port of the test bed, which is opened as /dev/NAME (and so pays the same preload as the
driver's host):
    psu-sim --listed ttyACM24 --exec -- /usr/bin/python3 pyvisa_poller.py --seconds 90 --out F
"""

import argparse
import json
import os
import resource
import sys
import time

import pyvisa

# The poll list of the driver, in its order.
RECORDS = [
    "BEGIN",
    "SYSTem:STATus?",
    "VOLTage?",
    "CURRent?",
    "MEASure:VOLTage?",
    "MEASure:CURRent?",
    "MEASure:POWEr?",
    "OVP:VALUE?",
    "OCP:VALUE?",
    "END",
]
MARKERS = ("BEGIN", "END")
PAUSE_S = 0.1
REPLY_TIMEOUT_MS = 2000
MAX_TRIES = 3


def peak_rss_kb():
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def usage_now():
    """CPU seconds (user, system), context switches and the voluntary ones of this process so
    far."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return (usage.ru_utime, usage.ru_stime, usage.ru_nvcsw + usage.ru_nivcsw, usage.ru_nvcsw)


def parse(query, reply):
    """Reads a reply as the driver does: the status word in hexadecimal, the rest as numbers."""
    if query == "SYSTem:STATus?":
        return int(reply, 16)
    return float(reply)


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))  # nearest rank, rounded up
    return ordered[min(len(ordered), int(rank)) - 1]


class Poller:
    def __init__(self, instrument):
        self.instrument = instrument
        self.replies = []  # round trips in ms
        self.unanswered = 0
        self.bad_replies = 0
        self.checksum = 0.0

    def cycle(self):
        """One poll cycle; returns its floor in ms (pauses plus the reply waits)."""
        pauses = 0
        waits_ms = 0.0
        for record in RECORDS:
            if record in MARKERS:
                time.sleep(PAUSE_S)
                pauses += 1
                continue
            for _ in range(MAX_TRIES):
                time.sleep(PAUSE_S)
                pauses += 1
                sent = time.monotonic()
                try:
                    reply = self.instrument.query(record)
                except pyvisa.errors.VisaIOError as error:
                    if error.error_code != pyvisa.constants.StatusCode.error_timeout:
                        raise
                    self.unanswered += 1
                    waits_ms += REPLY_TIMEOUT_MS
                    continue
                round_trip = (time.monotonic() - sent) * 1000.0
                self.replies.append(round_trip)
                waits_ms += round_trip
                try:
                    self.checksum += parse(record, reply.strip())
                except ValueError:
                    self.bad_replies += 1
                break
        return pauses * PAUSE_S * 1000.0 + waits_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", default=os.environ.get("PSU_SIM_PORT"),
                        help="serial device path (default: $PSU_SIM_PORT)")
    parser.add_argument("--seconds", type=float, default=90.0,
                        help="length of the measured polling (default 90)")
    parser.add_argument("--cycles", type=int, default=0,
                        help="measure this many cycles instead of --seconds")
    parser.add_argument("--warmup-cycles", type=int, default=3)
    parser.add_argument("--out", required=True, help="JSON file for the results")
    args = parser.parse_args()
    if not args.port:
        parser.error("no port: give --port or run under psu-sim --exec")
    if args.seconds <= 0 or args.warmup_cycles < 1 or args.cycles < 0:
        parser.error("--seconds must be positive, --warmup-cycles at least 1 and --cycles not "
                     "negative")
    if not args.port.startswith("/"):
        args.port = "/dev/" + args.port  # a listed port of the test bed

    manager = pyvisa.ResourceManager("@py")
    instrument = manager.open_resource(
        f"ASRL{args.port}::INSTR",
        baud_rate=115200,
        data_bits=8,
        read_termination="\n",
        write_termination="\n",
        timeout=REPLY_TIMEOUT_MS,
    )
    poller = Poller(instrument)
    print(f"pyvisa_poller: polling {args.port}: {args.warmup_cycles} warm-up cycles, "
          "then " + (f"{args.cycles} cycles" if args.cycles else f"{args.seconds:g} s"),
          file=sys.stderr)
    for _ in range(args.warmup_cycles):
        poller.cycle()

    poller.replies.clear()
    poller.unanswered = 0
    user_start, system_start, switches_start, voluntary_start = usage_now()
    start = previous = time.monotonic()
    periods = []
    floors = []
    while (len(periods) < args.cycles if args.cycles else previous - start < args.seconds):
        floors.append(poller.cycle())
        now = time.monotonic()
        periods.append((now - previous) * 1000.0)
        previous = now
    user_end, system_end, switches_end, voluntary_end = usage_now()
    user = user_end - user_start
    system = system_end - system_start
    cpu = user + system
    wall = previous - start
    instrument.close()
    manager.close()

    results = {
        "tool": "pyvisa_poller",
        "pyvisa": pyvisa.__version__,
        "python": sys.version.split()[0],
        "port": args.port,
        "poll": {
            "seconds": wall,
            "cycles": len(periods),
            "period_mean_ms": sum(periods) / len(periods),
            "period_p50_ms": percentile(periods, 50),
            "period_p99_ms": percentile(periods, 99),
            "period_max_ms": max(periods),
            "floor_mean_ms": sum(floors) / len(floors),
            "reply_mean_ms": sum(poller.replies) / max(1, len(poller.replies)),
            "reply_p99_ms": percentile(poller.replies, 99),
            "unanswered": poller.unanswered,
            "bad_replies": poller.bad_replies,
            "queries": [record for record in RECORDS if record not in MARKERS],
            "cpu_s": cpu,
            "cpu_s_per_hour": cpu / wall * 3600.0,
            "user_s": user,
            "system_s": system,
            "switches": switches_end - switches_start,
            "voluntary_switches": voluntary_end - voluntary_start,
        },
        "warmup_cycles": args.warmup_cycles,
        "peak_rss_kb": peak_rss_kb(),
        "checksum": poller.checksum,
    }
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump(results, out, indent=2)
    print(f"pyvisa_poller: {len(periods)} cycles, period {results['poll']['period_mean_ms']:.3f} "
          f"ms (floor {results['poll']['floor_mean_ms']:.3f} ms), cpu {cpu:.3f} s in "
          f"{wall:.1f} s", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
