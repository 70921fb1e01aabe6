#!/usr/bin/python3
"""Turns the raw results of one end-to-end benchmark run into the Markdown table of RESULTS.md.

Reads the JSON files of bench_host, the PyVISA poller and the pacing baseline, and the
simulator's transcript of the driver's port (for the time each command reached the line).
Replaces the end-to-end section of the results file between its markers, leaving every other
section (such as the parser benchmark's) as it is, and prints the table.
"""

import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys

E2E_BEGIN = "<!-- e2e:begin -->"
E2E_END = "<!-- e2e:end -->"
PARSER_BEGIN = "<!-- parser:begin -->"
PARSER_END = "<!-- parser:end -->"

# Targets.
LATENCY_EXCESS_MAX_MS = 5.0
PERIOD_RATIO_MAX = 1.02
CPU_RATIO_MAX = 0.1

SKELETON = f"""# Benchmark results

Figures measured on one machine by the benchmarks in `bench/`; they depend on that machine.
Each section is rewritten by the benchmark that owns it.

## End to end: the driver as a host runs it, beside a PyVISA poller

{E2E_BEGIN}
{E2E_END}

## Parser throughput (bench_parser)

{PARSER_BEGIN}
_Rows of `bench/bench_parser.cpp` (framing and parsing throughput) go here._
{PARSER_END}
"""


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[min(len(ordered), int(rank)) - 1]


def read_transcript(path):
    """Times (in microseconds of the real-time clock) at which each line was received."""
    received = {}
    stamp = re.compile(r"^(\S+) RX (.*)$")
    with open(path, encoding="utf-8", errors="replace") as transcript:
        for line in transcript:
            match = stamp.match(line.rstrip("\n"))
            if not match:
                continue
            when = datetime.datetime.fromisoformat(match.group(1))
            if when.tzinfo is None:
                when = when.astimezone()  # the simulator writes local time
            received.setdefault(match.group(2), when.timestamp() * 1e6)
    return received


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    qt = "?"
    try:
        qt = subprocess.run(["pkg-config", "--modversion", "Qt5Core"], capture_output=True,
                            text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return f"{model}, {os.cpu_count()} logical CPUs, Linux {platform.release()}, Qt {qt}"


def verdict(ok):
    return "PASS" if ok else "**FAIL**"


def build_section(host, pyvisa, baseline, received, conditions):
    hp, pp, lat = host["poll"], pyvisa["poll"], host["latency"]
    samples = lat["list"]

    # Command latency next to its floor.
    excess = [s["latency_ms"] - s["floor_ms"] for s in samples]
    excess_median = percentile(excess, 50)
    latency_ok = excess_median <= LATENCY_EXCESS_MAX_MS
    wire = []
    write_to_wire = []
    wire_excess = []
    for s in samples:
        at = received.get(s["text"])
        if at is None:
            continue
        wire.append((at - s["call_wall_us"]) / 1000.0)
        write_to_wire.append((at - s["write_wall_us"]) / 1000.0)
        wire_excess.append(wire[-1] - s["floor_ms"])

    # Poll cycle period next to its floor.
    host_ratio = hp["period_mean_ms"] / hp["floor_mean_ms"]
    pyvisa_ratio = pp["period_mean_ms"] / pp["floor_mean_ms"]
    period_ok = host_ratio <= PERIOD_RATIO_MAX

    # CPU time per hour of polling.
    host_cpu, pyvisa_cpu = hp["cpu_s_per_hour"], pp["cpu_s_per_hour"]
    cpu_ratio = host_cpu / pyvisa_cpu if pyvisa_cpu > 0 else float("inf")
    cpu_ok = cpu_ratio <= CPU_RATIO_MAX
    base_cpu = baseline["cpu_s_per_hour"]

    host_rss, pyvisa_rss = host["peak_rss_kb"], pyvisa["peak_rss_kb"]
    # Over the second half of the window: the driver keeps published records for a number of
    # cycles, so the first ones only fill that up.
    if hp.get("middle"):
        growth_kb = int(hp["end"]["rss_kb"] - hp["middle"]["rss_kb"])
        heap_growth = int(hp["end"]["heap_bytes"] - hp["middle"]["heap_bytes"])
        growth_s = hp["seconds"] - hp["middle_s"]
        # Not extrapolated: over a few minutes this is mostly the allocator's ups and downs.
        growth = f"{heap_growth:+d} B of heap, {growth_kb:+d} KiB resident, in {growth_s:.0f} s"
    else:
        growth = ("not measured: the window ended before the driver held all the records it "
                  "keeps (about 35 cycles)")

    by_latency = sorted(samples, key=lambda s: s["latency_ms"])

    def ranked(p):
        """The command at the nearest rank p of the latencies, with its own floor."""
        rank = max(1, -(-len(by_latency) * p // 100))
        return by_latency[min(len(by_latency), int(rank)) - 1]

    median, p99 = ranked(50), ranked(99)
    rows = [
        ("Command latency, call → driver's write, median command",
         f"{median['latency_ms']:.2f} ms", f"its floor {median['floor_ms']:.2f} ms",
         f"{median['latency_ms'] / median['floor_ms']:.3f}", "info"),
        ("Command latency, call → driver's write, 99th percentile command",
         f"{p99['latency_ms']:.2f} ms", f"its floor {p99['floor_ms']:.2f} ms",
         f"{p99['latency_ms'] / p99['floor_ms']:.3f}", "info"),
        (f"Latency above its floor, per command, median (p99, max) of {len(samples)}",
         f"{excess_median:.2f} ms ({percentile(excess, 99):.2f}, {max(excess):.2f})",
         f"≤ {LATENCY_EXCESS_MAX_MS:g} ms (median)", "–", verdict(latency_ok)),
    ]
    if wire:
        rows.append((
            f"Command latency, call → line received by the simulator, median (p99) of "
            f"{len(wire)}",
            f"{percentile(wire, 50):.2f} ms ({percentile(wire, 99):.2f})",
            f"above floor: {percentile(wire_excess, 50):.2f} ms "
            f"({percentile(wire_excess, 99):.2f})", "–", "info"))
    rows += [
        (f"Poll cycle period, driver, mean of {hp['cycles']}",
         f"{hp['period_mean_ms']:.2f} ms",
         f"floor {hp['floor_mean_ms']:.2f} ms; ≤ floor × {PERIOD_RATIO_MAX:g}",
         f"{host_ratio:.4f}", verdict(period_ok)),
        (f"Poll cycle period, PyVISA, mean of {pp['cycles']}",
         f"{pp['period_mean_ms']:.2f} ms", f"floor {pp['floor_mean_ms']:.2f} ms",
         f"{pyvisa_ratio:.4f}", "info"),
        ("Reply round trip, driver (PyVISA), mean",
         f"{hp['reply_mean_ms']:.3f} ms ({pp['reply_mean_ms']:.3f} ms)", "–", "–", "info"),
        ("CPU time per hour of polling, driver's host process",
         f"{host_cpu:.2f} s/h",
         f"≤ PyVISA / 10 = {pyvisa_cpu * CPU_RATIO_MAX:.2f} s/h",
         f"{cpu_ratio:.3f} of PyVISA", verdict(cpu_ok)),
        ("CPU time per hour of polling, PyVISA poller", f"{pyvisa_cpu:.2f} s/h", "–", "1", "info"),
        ("CPU time per hour, pacing alone (ten 100 ms sleeps per cycle, no I/O)",
         f"{base_cpu:.2f} s/h", "–", f"{base_cpu / pyvisa_cpu:.3f} of PyVISA" if pyvisa_cpu else "–",
         "info"),
        ("Peak resident memory (VmHWM), driver's host process",
         f"{host_rss / 1024:.1f} MiB", "–",
         f"{host_rss / pyvisa_rss:.2f} of PyVISA" if pyvisa_rss > 0 else "–", "info"),
        ("Peak resident memory (VmHWM), PyVISA poller", f"{pyvisa_rss / 1024:.1f} MiB", "–", "1",
         "info"),
        ("Memory growth while polling, driver's host, second half of the window",
         growth, "–", "–", "info"),
    ]

    table = ["| Metric | Measured | Floor / target | Ratio | Result |",
             "|---|---|---|---|---|"]
    table += [f"| {' | '.join(row)} |" for row in rows]

    def per_cycle_us(poll, key):
        return poll[key] / poll["cycles"] * 1e6 if poll["cycles"] else 0.0

    host_switches = hp["switches"] / hp["cycles"]
    pyvisa_switches = pp["switches"] / pp["cycles"]
    base_switches = baseline["switches"] / max(1, baseline["cycles"])
    host_extra = hp["period_mean_ms"] - hp["floor_mean_ms"]
    pyvisa_extra = pp["period_mean_ms"] - pp["floor_mean_ms"]
    notes = [
        "Where the time goes:",
        "",
        f"- Poll cycle, driver: {hp['period_mean_ms']:.2f} ms = ten pauses of 100 ms + "
        f"{hp['floor_mean_ms'] - 1000:.2f} ms of reply round trips (8 × "
        f"{hp['reply_mean_ms']:.3f} ms) + {host_extra:.2f} ms more, "
        f"{host_extra / 10:.3f} ms per record: the worker's sleep overrunning its 100 ms and the "
        "two hand-overs of every record between the worker and the host's thread (the queued "
        f"write signal, the reply event back). PyVISA: {pyvisa_extra:.2f} ms more than its "
        "floor per cycle.",
        f"- Command latency: a command waits for the worker to become free (the rest of the reply "
        f"wait or of the pause under way) and then for one pause; it is written "
        f"{excess_median:.2f} ms (median) after that floor."
        + (f" From the driver's write to the simulator's receipt of the line: "
           f"{percentile(write_to_wire, 50):.2f} ms median (the simulator stamps whole "
           f"milliseconds)." if write_to_wire else ""),
        f"- CPU per cycle: driver's host {per_cycle_us(hp, 'cpu_s'):.0f} µs "
        f"({per_cycle_us(hp, 'user_s'):.0f} user, {per_cycle_us(hp, 'system_s'):.0f} system), "
        f"{host_switches:.1f} context switches; PyVISA {per_cycle_us(pp, 'cpu_s'):.0f} µs "
        f"({per_cycle_us(pp, 'user_s'):.0f} user, {per_cycle_us(pp, 'system_s'):.0f} system), "
        f"{pyvisa_switches:.1f} context switches; pacing alone "
        f"{baseline['cpu_s'] / max(1, baseline['cycles']) * 1e6:.0f} µs, "
        f"{base_switches:.1f} context switches. Both pollers sleep almost all the time; what "
        "they cost is mostly waking up.",
    ]
    if not cpu_ok:
        notes.append(
            f"- The CPU target is missed: one tenth of PyVISA is {pyvisa_cpu * CPU_RATIO_MAX:.2f} "
            f"s/h, and the pacing alone, ten wake-ups a cycle with nothing done, costs "
            f"{base_cpu:.2f} s/h on this machine. The driver's host is switched to "
            f"{host_switches:.0f} times a cycle, PyVISA {pyvisa_switches:.0f} times: for every "
            "query the driver's worker wakes from its pause and from its reply wait and the "
            "host's thread wakes for the queued write and for the reply, for each marker the "
            "worker's pause ends and the host's thread receives its signal, and the driver's "
            "1 s timer fires; the PyVISA poller, in one thread, wakes from its pause and from "
            "its read.")

    return "\n".join([
        f"Measured {conditions['date']}{conditions['source']} with "
        f"`{('bash bench/e2e/run.sh ' + conditions['args']).strip()}`.",
        "",
        *table,
        "",
        *notes,
        "",
        "Conditions: " + conditions["machine"] + f"; build {conditions['build_type']}. "
        f"The driver's host (`bench_host`, {host['warmup_cycles']} warm-up cycles, debug log "
        f"{'on' if host['debug_log'] else 'off'}) polled a simulator serving the USB port "
        f"0483:5740 in a umockdev test bed for {hp['seconds']:.0f} s, while the PyVISA poller "
        f"(PyVISA {pyvisa['pyvisa']}, pyvisa-py serial backend, Python {pyvisa['python']}) polled "
        f"a second simulator on a pseudo-terminal for {pp['seconds']:.0f} s, at the same time, "
        f"with the same ten records and pacing. Then {lat['samples']} `setVoltage` calls were "
        f"made at random moments (0 to {lat['max_gap_ms']} ms after the previous command was "
        "written). Times are taken in the host's thread where the driver meets the serial "
        "device: a decorator of the device object stamps each write and each received line "
        "end. Floors: a cycle needs one 100 ms pause per record plus the reply round trips "
        "measured in it; a command needs the time until the worker is next free plus one "
        "pause. CPU time is user plus system time of the whole process over the polling "
        "window (getrusage), extrapolated to an hour; start-up is not counted for either.",
    ])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--pyvisa", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--transcript", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--build-type", default="?")
    parser.add_argument("--args", default="", help="the options run.sh was given")
    parser.add_argument("--source", default="", help="the revision of the sources measured")
    args = parser.parse_args()

    with open(args.host, encoding="utf-8") as f:
        host = json.load(f)
    with open(args.pyvisa, encoding="utf-8") as f:
        pyvisa = json.load(f)
    with open(args.baseline, encoding="utf-8") as f:
        baseline = json.load(f)
    if pyvisa["poll"]["queries"] != host["poll"]["queries"]:
        sys.exit(f"report.py: the pollers sent different queries: {host['poll']['queries']} "
                 f"and {pyvisa['poll']['queries']}")
    received = read_transcript(args.transcript)
    conditions = {
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "args": args.args,
        "machine": machine(),
        "build_type": args.build_type,
        "source": f" on {args.source}" if args.source else "",
    }
    section = build_section(host, pyvisa, baseline, received, conditions)

    text = SKELETON
    if os.path.exists(args.results):
        with open(args.results, encoding="utf-8") as f:
            text = f.read()
        if E2E_BEGIN not in text or E2E_END not in text:
            text = SKELETON + "\n" + text
    head, rest = text.split(E2E_BEGIN, 1)
    _, tail = rest.split(E2E_END, 1)
    text = f"{head}{E2E_BEGIN}\n{section}\n{E2E_END}{tail}"
    with open(args.results, "w", encoding="utf-8") as f:
        f.write(text)
    print(section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
