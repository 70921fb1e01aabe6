#!/usr/bin/python3
"""Turns the raw results of one end-to-end benchmark run into the Markdown tables of RESULTS.md.

Reads the JSON files of bench_host, the reference pollers, the PyVISA poller (when it ran),
the pacing baseline and the CPU windows of all peers side by side (windows.py), the simulator's transcript of the driver's port (for the time each
command reached the line) and, when run.sh took them, the strace and callgrind profiles of every
peer and psuctl's user-visible timings (timings.py). Replaces the end-to-end section of the
results file between its markers, leaving every other section (such as the parser benchmark's)
as it is, and prints the section.
"""

import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys

import profiles
import timings

E2E_BEGIN = "<!-- e2e:begin -->"
E2E_END = "<!-- e2e:end -->"
PARSER_BEGIN = "<!-- parser:begin -->"
PARSER_END = "<!-- parser:end -->"

# Targets. The costs are set against the two-thread reference poller, the least the driver's
# design (a pacing worker, the port in the host's thread) can cost on the machine.
LATENCY_EXCESS_MAX_MS = 5.0
PERIOD_RATIO_MAX = 1.02
CPU_TO_FLOOR_MAX = 1.25
INSTRUCTIONS_PER_CYCLE_MAX = 150_000
SYSCALLS_TO_FLOOR_MAX = 1.2
# Against the Qt floor (the driver's design in Qt, without the driver), by the medians of the
# ratios taken window by window: the host at most this much over the floor, psuctl at most this
# much over the host, and psuctl's own code per cycle.
HOST_TO_QT_FLOOR_MAX = 1.10
PSUCTL_TO_HOST_MAX = 1.05
PSUCTL_INSTRUCTIONS_MAX = 130_000
# The former target, CPU time at most a tenth of the PyVISA poller's: shown, no longer judged.
RETIRED_CPU_TO_PYVISA = 0.1

PEER_NAMES = {
    "host": "driver's host (`bench_host`)",
    "twothread": "two-thread floor (`floor_twothread`)",
    "single": "single-thread floor (`floor_single`)",
    "qt": "Qt floor (`floor_qt`)",
    "psuctl": "psuctl",
    "pyvisa": "PyVISA poller",
}


def median_of(values):
    ordered = sorted(values)
    if not ordered:
        return None
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def window_figures(windows):
    """Per peer: CPU per polled hour in each window, and the ratios to the Qt floor, the C
    two-thread floor and the host taken window by window; with the machine's busy share."""
    rows = [w for w in windows["windows"] if all(v is not None for v in w["cpu_s"].values())]
    peers = list(rows[0]["cpu_s"]) if rows else []
    per_hour = {peer: [w["cpu_s"][peer] / w["seconds"] * 3600 for w in rows] for peer in peers}
    busy = [w["machine_busy"] for w in rows]
    loaded = [bool(w.get("loaded")) for w in rows]
    ratios = {}
    for peer in peers:
        for base in ("qt", "twothread", "host"):
            if base in per_hour and base != peer:
                ratios[(peer, base)] = [a / b for a, b in zip(per_hour[peer], per_hour[base])
                                        if b > 0]
    return {"peers": peers, "per_hour": per_hour, "ratios": ratios, "busy": busy,
            "loaded": loaded, "load": windows.get("load", 0),
            "seconds": median_of([w["seconds"] for w in rows]) or 0, "count": len(rows)}


def windows_section(figures):
    """The table of CPU per polled hour by windows, and how the machine's load moves it."""
    if not figures or not figures["count"]:
        return []
    busy = figures["busy"]
    if any(figures["loaded"]):
        # Split by the load the run put beside every second window.
        quiet = [i for i, on in enumerate(figures["loaded"]) if not on]
        loaded = [i for i, on in enumerate(figures["loaded"]) if on]
        split = (f"without and with {figures['load']} streaming programs beside them "
                 f"(`wake_touch --stream 64`; {len(quiet)} and {len(loaded)} windows)")
        heads = ("without load", "with load")
    else:
        order = sorted(range(len(busy)), key=lambda i: busy[i])
        quiet, loaded = order[:len(order) // 2], order[len(order) // 2:]
        split = "by the machine's busy share, the quieter and the busier half"
        heads = ("quieter half", "busier half")

    def busy_of(indices):
        values = [busy[i] * 100 for i in indices]
        return f"{min(values):.0f}–{max(values):.0f} %" if values else "–"

    def spread(values):
        return (f"{median_of(values):.2f} ({min(values):.2f}–{max(values):.2f})"
                if values else "–")

    def part(values, indices):
        picked = [values[i] for i in indices if i < len(values)]
        return f"{median_of(picked):.2f}" if picked else "–"

    rows = [
        f"CPU per polled hour in {figures['count']} windows of {figures['seconds']:.0f} s, all "
        "peers read at the same moments (`windows.py`: the scheduler's run time of every "
        "thread); median (min–max) of the per-window values and of the ratios taken window by "
        f"window; the last two columns split the windows {split}; the machine was busy "
        f"{busy_of(quiet)} and {busy_of(loaded)} of all CPUs in them:",
        "",
        f"| Peer | CPU per polled hour | × Qt floor | × C two-thread floor | × Qt floor, "
        f"{heads[0]} / {heads[1]} | × C two-thread floor, {heads[0]} / {heads[1]} |",
        "|---|---|---|---|---|---|"]
    for peer in figures["peers"]:
        to_qt = figures["ratios"].get((peer, "qt"), [])
        to_c = figures["ratios"].get((peer, "twothread"), [])
        rows.append(
            f"| {PEER_NAMES.get(peer, peer)} | {spread(figures['per_hour'][peer])} s/h | "
            f"{spread(to_qt) if peer != 'qt' else '1'} | "
            f"{spread(to_c) if peer != 'twothread' else '1'} | "
            + (f"{part(to_qt, quiet)} / {part(to_qt, loaded)} | " if peer != "qt" else "1 | ")
            + (f"{part(to_c, quiet)} / {part(to_c, loaded)} |" if peer != "twothread"
               else "1 |"))
    return rows + [""]

SKELETON = f"""# Benchmark results

Figures measured on one machine by the benchmarks in `bench/`; they depend on that machine.
Each section is rewritten by the benchmark that owns it.

## End to end: the driver as a host runs it, beside reference pollers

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


def read_profiles(directory, peer):
    """System calls and instructions of one cycle of a peer, from its short and long runs;
    None where the profile was not taken."""
    result = {"syscalls": None, "syscall_calls": {}, "instructions": None, "preload": None}
    if not directory:
        return result

    def cycles(name):
        with open(os.path.join(directory, f"{name}.json"), encoding="utf-8") as f:
            return json.load(f)["poll"]["cycles"]

    short_cycles = cycles(f"{peer}-strace-short")
    long_cycles = cycles(f"{peer}-strace-long")
    short_calls, short_total = profiles.strace_calls(
        os.path.join(directory, f"{peer}-strace-short.txt"))
    long_calls, long_total = profiles.strace_calls(
        os.path.join(directory, f"{peer}-strace-long.txt"))
    result["syscalls"] = profiles.per_cycle(short_total, long_total, short_cycles, long_cycles)
    result["syscall_calls"] = {
        name: profiles.per_cycle(short_calls.get(name, 0), long_calls.get(name, 0),
                                 short_cycles, long_cycles)
        for name in set(short_calls) | set(long_calls)}

    short_cycles = cycles(f"{peer}-callgrind-short")
    long_cycles = cycles(f"{peer}-callgrind-long")
    short_all, short_preload = profiles.callgrind_costs(
        os.path.join(directory, f"{peer}-callgrind-short.callgrind"))
    long_all, long_preload = profiles.callgrind_costs(
        os.path.join(directory, f"{peer}-callgrind-long.callgrind"))
    preload = profiles.per_cycle(short_preload, long_preload, short_cycles, long_cycles)
    result["instructions"] = profiles.per_cycle(short_all, long_all, short_cycles,
                                                long_cycles) - preload
    result["preload"] = preload
    return result


def ratio_text(value, floor):
    if value is None or not floor:
        return "–"
    return f"{value / floor:.2f}"


def thousands(value):
    return "not measured" if value is None else f"{value / 1000:.1f} k"


def build_section(runs, baseline, received, conditions, pyvisa_skipped, user_timings=None,
                  figures=None, psuctl_profile=None):
    host = runs["host"]
    hp, lat = host["poll"], host["latency"]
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

    host_ratio = hp["period_mean_ms"] / hp["floor_mean_ms"]
    period_ok = host_ratio <= PERIOD_RATIO_MAX

    # Every peer's costs per cycle and per hour.
    peers = [peer for peer in ("host", "twothread", "qt", "single", "pyvisa") if peer in runs]
    costs = {}
    for peer in peers:
        poll = runs[peer]["poll"]
        cycles = poll["cycles"]
        costs[peer] = {
            "cpu_h": poll["cpu_s_per_hour"],
            "cpu_us": poll["cpu_s"] / cycles * 1e6,
            "user_us": poll["user_s"] / cycles * 1e6,
            "system_us": poll["system_s"] / cycles * 1e6,
            "voluntary": poll["voluntary_switches"] / cycles,
            "switches": poll["switches"] / cycles,
            **runs[peer]["profile"],
        }
    floor = costs["twothread"]
    mine = costs["host"]
    base_cpu = baseline["cpu_s_per_hour"]
    base_voluntary = baseline["voluntary_switches"] / max(1, baseline["cycles"])

    by_latency = sorted(samples, key=lambda s: s["latency_ms"])

    def ranked(p):
        """The command at the nearest rank p of the latencies, with its own floor."""
        rank = max(1, -(-len(by_latency) * p // 100))
        return by_latency[min(len(by_latency), int(rank)) - 1]

    def judged(value, limit):
        return "not measured" if value is None else verdict(value <= limit)

    median, p99 = ranked(50), ranked(99)
    cpu_to_floor = mine["cpu_h"] / floor["cpu_h"]
    syscalls_to_floor = (mine["syscalls"] / floor["syscalls"]
                         if mine["syscalls"] is not None else None)
    targets = [
        ("CPU time per polled hour, driver's host",
         f"{mine['cpu_h']:.2f} s/h",
         f"≤ {CPU_TO_FLOOR_MAX:g} × two-thread floor = "
         f"{floor['cpu_h'] * CPU_TO_FLOOR_MAX:.2f} s/h",
         f"{cpu_to_floor:.2f}", verdict(cpu_to_floor <= CPU_TO_FLOOR_MAX)),
        ("User-space instructions per cycle, driver's host, umockdev's wrappers excluded",
         thousands(mine["instructions"]),
         f"≤ {INSTRUCTIONS_PER_CYCLE_MAX / 1000:g} k",
         ratio_text(mine["instructions"], INSTRUCTIONS_PER_CYCLE_MAX),
         judged(mine["instructions"], INSTRUCTIONS_PER_CYCLE_MAX)),
        ("System calls per cycle, driver's host",
         "not measured" if mine["syscalls"] is None else f"{mine['syscalls']:.1f}",
         "not measured" if floor["syscalls"] is None
         else f"≤ {SYSCALLS_TO_FLOOR_MAX:g} × two-thread floor = "
              f"{floor['syscalls'] * SYSCALLS_TO_FLOOR_MAX:.1f}",
         "–" if syscalls_to_floor is None else f"{syscalls_to_floor:.2f}",
         judged(syscalls_to_floor, SYSCALLS_TO_FLOOR_MAX)),
        (f"Latency above its floor, per command, median (p99, max) of {len(samples)}",
         f"{excess_median:.2f} ms ({percentile(excess, 99):.2f}, {max(excess):.2f})",
         f"≤ {LATENCY_EXCESS_MAX_MS:g} ms (median)", "–", verdict(latency_ok)),
        (f"Poll cycle period, driver, mean of {hp['cycles']}",
         f"{hp['period_mean_ms']:.2f} ms",
         f"floor {hp['floor_mean_ms']:.2f} ms; ≤ floor × {PERIOD_RATIO_MAX:g}",
         f"{host_ratio:.4f}", verdict(period_ok)),
    ]
    if figures and figures["count"]:
        to_qt = figures["ratios"].get(("host", "qt"), [])
        if to_qt:
            value = median_of(to_qt)
            targets.append((
                f"CPU time per polled hour, driver's host, against the Qt floor (median of "
                f"{len(to_qt)} windows)", f"{median_of(figures['per_hour']['host']):.2f} s/h",
                f"≤ {HOST_TO_QT_FLOOR_MAX:g} × Qt floor "
                f"({median_of(figures['per_hour']['qt']):.2f} s/h)", f"{value:.2f}",
                verdict(value <= HOST_TO_QT_FLOOR_MAX)))
        to_host = figures["ratios"].get(("psuctl", "host"), [])
        if to_host:
            value = median_of(to_host)
            targets.append((
                f"CPU time per polled hour, psuctl, against the driver's host (median of "
                f"{len(to_host)} windows)", f"{median_of(figures['per_hour']['psuctl']):.2f} s/h",
                f"≤ {PSUCTL_TO_HOST_MAX:g} × driver's host", f"{value:.2f}",
                verdict(value <= PSUCTL_TO_HOST_MAX)))
    if psuctl_profile and psuctl_profile["instructions"] is not None:
        targets.append((
            "User-space instructions per cycle, psuctl, umockdev's wrappers excluded",
            thousands(psuctl_profile["instructions"]),
            f"≤ {PSUCTL_INSTRUCTIONS_MAX / 1000:g} k",
            ratio_text(psuctl_profile["instructions"], PSUCTL_INSTRUCTIONS_MAX),
            judged(psuctl_profile["instructions"], PSUCTL_INSTRUCTIONS_MAX)))
    if "pyvisa" in costs:
        pyvisa_cpu = costs["pyvisa"]["cpu_h"]
        targets.append((
            "CPU time per polled hour, driver's host, against PyVISA (former target, retired)",
            f"{mine['cpu_h']:.2f} s/h", f"was ≤ PyVISA / 10 = "
            f"{pyvisa_cpu * RETIRED_CPU_TO_PYVISA:.2f} s/h",
            f"{mine['cpu_h'] / pyvisa_cpu:.3f} of PyVISA", "retired"))
        targets.append((
            "CPU time per polled hour, single-thread floor, against PyVISA",
            f"{costs['single']['cpu_h']:.2f} s/h", "–",
            f"{costs['single']['cpu_h'] / pyvisa_cpu:.3f} of PyVISA", "info"))

    table = ["| Metric | Measured | Floor / target | Ratio | Result |",
             "|---|---|---|---|---|"]
    table += [f"| {' | '.join(row)} |" for row in targets]

    peer_rows = []
    for peer in peers:
        c = costs[peer]
        peer_rows.append((
            PEER_NAMES[peer],
            f"{c['cpu_h']:.2f} s/h", ratio_text(c["cpu_h"], floor["cpu_h"]),
            f"{c['voluntary']:.1f}", ratio_text(c["voluntary"], floor["voluntary"]),
            "not measured" if c["syscalls"] is None else f"{c['syscalls']:.1f}",
            ratio_text(c["syscalls"], floor["syscalls"]),
            thousands(c["instructions"]), ratio_text(c["instructions"], floor["instructions"]),
            thousands(c["preload"])))
    if psuctl_profile and figures and "psuctl" in figures["per_hour"]:
        c = psuctl_profile
        cpu = median_of(figures["per_hour"]["psuctl"])
        peer_rows.insert(1, (
            PEER_NAMES["psuctl"] + " (CPU: median of the windows)", f"{cpu:.2f} s/h",
            f"{median_of(figures['ratios'][('psuctl', 'twothread')]):.2f}", "–", "–",
            "not measured" if c["syscalls"] is None else f"{c['syscalls']:.1f}",
            ratio_text(c["syscalls"], floor["syscalls"]),
            thousands(c["instructions"]), ratio_text(c["instructions"], floor["instructions"]),
            thousands(c["preload"])))
    peer_rows.append((
        "pacing alone (ten 100 ms sleeps a cycle, no I/O)", f"{base_cpu:.2f} s/h",
        ratio_text(base_cpu, floor["cpu_h"]), f"{base_voluntary:.1f}",
        ratio_text(base_voluntary, floor["voluntary"]), "–", "–", "–", "–", "–"))
    peers_table = [
        "| Peer | CPU per polled hour | × floor | Voluntary context switches per cycle | × floor "
        "| System calls per cycle | × floor | User-space instructions per cycle, umockdev "
        "excluded | × floor | umockdev's wrappers per cycle |",
        "|---|---|---|---|---|---|---|---|---|---|"]
    peers_table += [f"| {' | '.join(row)} |" for row in peer_rows]

    info = [
        ("Command latency, call → driver's write, median command",
         f"{median['latency_ms']:.2f} ms", f"its floor {median['floor_ms']:.2f} ms",
         f"{median['latency_ms'] / median['floor_ms']:.3f}", "info"),
        ("Command latency, call → driver's write, 99th percentile command",
         f"{p99['latency_ms']:.2f} ms", f"its floor {p99['floor_ms']:.2f} ms",
         f"{p99['latency_ms'] / p99['floor_ms']:.3f}", "info"),
    ]
    if wire:
        info.append((
            f"Command latency, call → line received by the simulator, median (p99) of "
            f"{len(wire)}",
            f"{percentile(wire, 50):.2f} ms ({percentile(wire, 99):.2f})",
            f"above floor: {percentile(wire_excess, 50):.2f} ms "
            f"({percentile(wire_excess, 99):.2f})", "–", "info"))
    for peer in peers[1:]:
        poll = runs[peer]["poll"]
        info.append((f"Poll cycle period, {PEER_NAMES[peer]}, mean of {poll['cycles']}",
                     f"{poll['period_mean_ms']:.2f} ms", f"floor {poll['floor_mean_ms']:.2f} ms",
                     f"{poll['period_mean_ms'] / poll['floor_mean_ms']:.4f}", "info"))
    info.append(("Reply round trip, mean: " + ", ".join(
        f"{peer} {runs[peer]['poll']['reply_mean_ms']:.3f} ms" for peer in peers),
        "–", "–", "–", "info"))
    for peer in peers:
        rss = runs[peer]["peak_rss_kb"]
        info.append((f"Peak resident memory (VmHWM), {PEER_NAMES[peer]}",
                     f"{rss / 1024:.1f} MiB", "–",
                     ratio_text(rss, runs["twothread"]["peak_rss_kb"]) + " × floor", "info"))
    if hp.get("middle"):
        growth_kb = int(hp["end"]["rss_kb"] - hp["middle"]["rss_kb"])
        heap_growth = int(hp["end"]["heap_bytes"] - hp["middle"]["heap_bytes"])
        growth_s = hp["seconds"] - hp["middle_s"]
        # Not extrapolated: over a few minutes this is mostly the allocator's ups and downs.
        growth = f"{heap_growth:+d} B of heap, {growth_kb:+d} KiB resident, in {growth_s:.0f} s"
    else:
        growth = ("not measured: the window ended before the driver held all the records it "
                  "keeps (about 35 cycles)")
    info.append(("Memory growth while polling, driver's host, second half of the window",
                 growth, "–", "–", "info"))
    info_table = ["| Metric | Measured | Floor / target | Ratio | Result |",
                  "|---|---|---|---|---|"]
    info_table += [f"| {' | '.join(row)} |" for row in info]

    host_extra = hp["period_mean_ms"] - hp["floor_mean_ms"]
    notes = [
        "Where the time goes:",
        "",
        "- CPU per cycle: " + "; ".join(
            f"{peer} {costs[peer]['cpu_us']:.0f} µs ({costs[peer]['user_us']:.0f} user, "
            f"{costs[peer]['system_us']:.0f} system), {costs[peer]['switches']:.1f} context "
            f"switches ({costs[peer]['voluntary']:.1f} voluntary)" for peer in peers)
        + f"; pacing alone {baseline['cpu_s'] / max(1, baseline['cycles']) * 1e6:.0f} µs. "
        "All of them sleep almost all the time; what a poller pays is mostly waking up.",
    ]
    if mine["syscalls"] is not None:
        def top(peer, count=7):
            calls = sorted(costs[peer]["syscall_calls"].items(), key=lambda kv: -kv[1])
            return ", ".join(f"{name} {value:.1f}" for name, value in calls[:count]
                             if value >= 0.5)
        notes.append(
            "- System calls per cycle, the most frequent: driver's host " + top("host")
            + "; two-thread floor " + top("twothread") + "; single-thread floor "
            + top("single") + ". umockdev's wrappers add the same calls "
            "(rt_sigprocmask around every read and write, for one) to every peer.")
    if mine["instructions"] is not None:
        notes.append(
            "- Instructions per cycle with umockdev's wrappers: " + ", ".join(
                f"{peer} {(costs[peer]['instructions'] + costs[peer]['preload']) / 1000:.1f} k"
                for peer in peers) + ".")
    notes.append(
        f"- Poll cycle, driver: {hp['period_mean_ms']:.2f} ms = ten pauses of 100 ms + "
        f"{hp['floor_mean_ms'] - 1000:.2f} ms of reply round trips (8 × "
        f"{hp['reply_mean_ms']:.3f} ms) + {host_extra:.2f} ms more, "
        f"{host_extra / 10:.3f} ms per record: the worker's sleep overrunning its 100 ms and the "
        "two hand-overs of every record between the worker and the host's thread.")
    notes.append(
        f"- Command latency: a command waits for the worker to become free (the rest of the reply "
        f"wait or of the pause under way) and then for one pause; it is written "
        f"{excess_median:.2f} ms (median) after that floor."
        + (f" From the driver's write to the simulator's receipt of the line: "
           f"{percentile(write_to_wire, 50):.2f} ms median (the simulator stamps whole "
           f"milliseconds)." if write_to_wire else ""))
    if pyvisa_skipped:
        notes.append(f"- The PyVISA poller did not run: {pyvisa_skipped}.")

    timing_lines = []
    if user_timings:
        rows, parts = timings.table(user_timings, "")
        timing_lines = [
            "What a user of psuctl waits for (`bench/e2e/timings.sh`: the built psuctl against "
            "psu-sim on a listed port, one run after the other; seconds, wall clock):",
            "", *rows, "", *parts, ""]

    pyvisa = runs.get("pyvisa")
    pyvisa_text = (f"the PyVISA poller (PyVISA {pyvisa['pyvisa']}, pyvisa-py serial backend, "
                   f"Python {pyvisa['python']})" if pyvisa else "")
    profile_text = ""
    if mine["syscalls"] is not None:
        profile_text = (
            f" System calls and instructions per cycle come from two further runs of each "
            f"peer, side by side again, that differ only in their number of cycles "
            f"({conditions['profile_cycles']} more in the long one): the difference divided by "
            "the difference of cycles, so that start-up, warm-up and shutdown cancel out. "
            "System calls are all those `strace -c -f` counts, in every thread, umockdev's "
            "included; instructions are callgrind's Ir in user space, less the inclusive cost "
            "of every call from another object into umockdev's preload library.")
    return "\n".join([
        f"Measured {conditions['date']}{conditions['source']} with "
        f"`{('bash bench/e2e/run.sh ' + conditions['args']).strip()}`.",
        "",
        *table,
        "",
        "Side by side, ratios to the two-thread floor:",
        "",
        *peers_table,
        "",
        *windows_section(figures),
        *info_table,
        "",
        *timing_lines,
        *notes,
        "",
        "Conditions: " + conditions["machine"] + f"; build {conditions['build_type']}; the "
        "run does not stop other work on the machine. At the same time, each on its own "
        "simulator serving a listed port (USB 0483:5740) in its own umockdev test bed, so that "
        f"all pay the same preload: the driver's host (`bench_host`, {host['warmup_cycles']} "
        f"warm-up cycles, debug log {'on' if host['debug_log'] else 'off'}), the reference "
        "pollers without Qt (`floor_single`: pause, write, poll() and read() in one thread; "
        "`floor_twothread`: a worker that hands each record to the main thread through an "
        "eventfd, the main thread writes, reads the reply with poll() and read() and signals "
        "back through an eventfd, the worker waits with a 2 s time-out and pauses 100 ms), "
        "the Qt floor (`floor_qt`: the same design in Qt without the driver: a QThread worker "
        "hands each record over by a queued signal, the main thread reads the port through a "
        "QSocketNotifier and frames the line, an eventfd back), psuctl (`--usb --format csv`)"
        + (f" and {pyvisa_text}" if pyvisa else "")
        + f", all with the same ten records and pacing, for {hp['seconds']:.0f} s after their "
        f"warm-up, and the pacing alone. Then {lat['samples']} `setVoltage` calls were made at "
        f"random moments (0 to {lat['max_gap_ms']} ms after the previous command was written). "
        "Times are taken in the host's thread where the driver meets the serial device: a "
        "decorator of the device object stamps each write and each received line end. Floors: "
        "a cycle needs one 100 ms pause per record plus the reply round trips measured in it; a "
        "command needs the time until the worker is next free plus one pause. CPU time is user "
        "plus system time of the whole process over the polling window (getrusage), "
        "extrapolated to an hour; start-up is not counted." + profile_text,
    ])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--single", required=True)
    parser.add_argument("--twothread", required=True)
    parser.add_argument("--qt", help="the JSON file of floor_qt")
    parser.add_argument("--windows", help="the JSON file of windows.py")
    pyvisa_group = parser.add_mutually_exclusive_group(required=True)
    pyvisa_group.add_argument("--pyvisa")
    pyvisa_group.add_argument("--pyvisa-skipped", help="why the PyVISA poller did not run")
    parser.add_argument("--profiles", help="the folder of the strace and callgrind runs")
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--transcript", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--build-type", default="?")
    parser.add_argument("--args", default="", help="the options run.sh was given")
    parser.add_argument("--source", default="", help="the revision of the sources measured")
    parser.add_argument("--timings", help="the JSON file of timings.py")
    args = parser.parse_args()

    paths = {"host": args.host, "single": args.single, "twothread": args.twothread}
    if args.qt:
        paths["qt"] = args.qt
    if args.pyvisa:
        paths["pyvisa"] = args.pyvisa
    runs = {}
    for peer, path in paths.items():
        with open(path, encoding="utf-8") as f:
            runs[peer] = json.load(f)
        if runs[peer]["poll"]["queries"] != runs["host"]["poll"]["queries"]:
            sys.exit(f"report.py: {peer} sent other queries than the driver: "
                     f"{runs[peer]['poll']['queries']} and {runs['host']['poll']['queries']}")
        runs[peer]["profile"] = read_profiles(args.profiles, peer)
    with open(args.baseline, encoding="utf-8") as f:
        baseline = json.load(f)
    received = read_transcript(args.transcript)
    profile_cycles = "?"
    if args.profiles:
        with open(os.path.join(args.profiles, "host-strace-long.json"), encoding="utf-8") as f:
            long_cycles = json.load(f)["poll"]["cycles"]
        with open(os.path.join(args.profiles, "host-strace-short.json"), encoding="utf-8") as f:
            profile_cycles = long_cycles - json.load(f)["poll"]["cycles"]
    conditions = {
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "args": args.args,
        "machine": machine(),
        "build_type": args.build_type,
        "source": f" on {args.source}" if args.source else "",
        "profile_cycles": profile_cycles,
    }
    user_timings = None
    if args.timings:
        with open(args.timings, encoding="utf-8") as f:
            user_timings = json.load(f)["timings"]
    figures = None
    if args.windows:
        with open(args.windows, encoding="utf-8") as f:
            figures = window_figures(json.load(f))
    psuctl_profile = read_profiles(args.profiles, "psuctl") if args.profiles else None
    section = build_section(runs, baseline, received, conditions, args.pyvisa_skipped or "",
                            user_timings, figures, psuctl_profile)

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
