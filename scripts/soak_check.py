#!/usr/bin/env python3
"""The pass/fail checks of a soak run (scripts/soak.sh), from the files of its results folder.

Prints report rows ("ROW<TAB>what<TAB>result") and failures ("FAIL<TAB>why"); exits 1 when any
check failed. The checks:
- values: truth_check pairs every published field with what psu-sim answered in its cycle; a
  wrong value, or files it cannot read, fail;
- rate: the cycles published per minute against what the pause, the reply wait, the command
  interval and the simulator's faults predict (the model below), less a stated margin;
- vanish: every vanish psu-sim made while psuctl ran is one psuctl saw, and each is followed by
  its return, but the last when the run ended before the port came back;
- commands: psuctl's account (accepted = written + not delivered + not run) adds up, agrees with
  its events, and every command written is on the wire once, in order, and no other: a command
  missing from the wire is excused only when it was the last one written before a VANISH and
  the simulator received nothing after it (the hang-up discards what the line still held);
- memory: the slope of resident memory after warm-up, per hour (real time) or per 10,000
  cycles (accelerated), under 1 KiB; or else the level held over the second half (no sample
  there above the highest of the first half).
"""

import argparse
import bisect
from array import array
import json
import math
import os
import re
import subprocess
import sys
import tempfile
from datetime import datetime

rows = []
failures = []


def row(what, result):
    rows.append((what, result))


def fail(why):
    failures.append(why)


def stamp_ms(text):
    """Milliseconds since the epoch of a local ISO time with milliseconds, with or without an
    offset (psuctl writes one, the transcript none: both are this machine's clock)."""
    return datetime.fromisoformat(text).timestamp() * 1000.0


# Reply texts of the simulator's default unit under the soak's settings (1 to 2.999 V into
# 10 ohms): status "03", "1.06", "1.000", "1.06", "0.106", "0.11", "32.00", "5.200", in the
# driver's poll order; the identity "KV,SIMPSU-1,SIM000001,V2.1".
POLL_REPLY_LENGTHS = [2, 4, 5, 4, 5, 4, 5, 5]
IDENTITY_LENGTH = 26
RECORDS_PER_CYCLE = 10  # the begin and end markers and the eight queries
# The host's own time per record beside the pause (its threads, the pty, the simulator): what a
# run without faults at 1/100 takes beyond ten pauses a cycle on this machine (14.2 ms a cycle
# against 10 ms of pauses and 1 ms of command records). Nothing next to 100 ms pauses.
HOST_MS_PER_RECORD = 0.3


def expected_rate(a):
    """Cycles per minute that the timings and faults predict, and the terms, for the report.

    Per cycle: ten records, each after the pause; eight replies, each after the delay and the
    gaps of its chunks. psu-sim drops every Nth query it gets (identity queries too): each drop
    costs the reply wait, the identity query that proves the stream in step again, and the
    record sent once more. A garbage line before every Mth reply sent costs the identity query.
    Host commands take a record each, one every --command-every, or one per poll record when
    they come faster than that. A vanish ends the cycle under way (half a cycle lost on average)
    and the port is away for --return-after; after it come the identity query and new cycles,
    until the next vanish --vanish-every after the return."""
    pause = a.pause_ms + HOST_MS_PER_RECORD
    eol = 2 if a.crlf else 1

    def reply_ms(length):
        chunks = math.ceil((length + eol) / a.split) if a.split > 0 else 1
        return a.delay + (chunks - 1) * a.split_gap

    drop = 1.0 / a.drop_every if a.drop_every > 0 else 0.0
    garbage = 1.0 / a.garbage_every if a.garbage_every > 0 else 0.0
    polls = len(POLL_REPLY_LENGTHS)
    # Queries sent a cycle: the polls, a probe and a second sending per drop, a probe per
    # garbage line (one before every Mth reply sent).
    denominator = 1.0 - 2.0 * drop - (1.0 - drop) * garbage
    if denominator <= 0:
        return None, "the faults leave no cycle"
    queries = polls / denominator
    drops = queries * drop
    garbages = queries * (1.0 - drop) * garbage
    identity = pause + reply_ms(IDENTITY_LENGTH)
    base = RECORDS_PER_CYCLE * pause + sum(reply_ms(n) for n in POLL_REPLY_LENGTHS)
    cycle = (base + drops * (a.reply_wait_ms + 2 * pause + reply_ms(IDENTITY_LENGTH))
             + garbages * identity)
    records = RECORDS_PER_CYCLE + 2 * drops + garbages
    if pause < a.command_every:
        with_commands = cycle / (1.0 - pause / a.command_every)
        if with_commands / a.command_every > records:
            with_commands = cycle + records * pause  # one per poll record
    else:
        with_commands = cycle + records * pause
    per_minute = 60000.0 / with_commands
    if a.vanish_every > 0 and a.return_after >= 0:
        live = a.vanish_every - with_commands / 2 - identity
        per_minute = 60000.0 * max(live, 0.0) / with_commands / (a.vanish_every + a.return_after)
    terms = ("%.1f ms a cycle (%.2f queries, %.2f drops, %.2f garbage lines, %.2f identity "
             "queries a cycle)" % (with_commands, queries, drops, garbages, drops + garbages))
    return per_minute, terms


def read_stats(path):
    """psuctl's stats lines: (uptime_ms, cycles, rss_kb) in order."""
    stats = []
    pattern = re.compile(r"stats uptime_ms=(\d+) cycles=(\d+) rss_kb=(\d+)")
    with open(path, errors="replace") as err:
        for line in err:
            m = pattern.search(line)
            if m:
                stats.append((int(m.group(1)), int(m.group(2)), int(m.group(3))))
    return stats


def slope(xs, ys):
    n = len(xs)
    sx, sy = sum(xs), sum(ys)
    sxx = sum(x * x for x in xs)
    sxy = sum(x * y for x, y in zip(xs, ys))
    d = n * sxx - sx * sx
    return 0.0 if d == 0 else (n * sxy - sx * sy) / d


def check_memory(a):
    stats = read_stats(a.err)
    # Warm-up as in the report's other rows: the first fifth of the samples, and at least until
    # the driver keeps its full set of published records (32 cycles) twice over.
    s = len(stats) // 5
    while s < len(stats) and stats[s][1] < 64:
        s += 1
    after = stats[s:]
    if a.accelerated:
        xs = [c / 10000.0 for _, c, _ in after]
        unit = "KiB per 10,000 cycles"
    else:
        xs = [t / 3600000.0 for t, _, _ in after]
        unit = "KiB/h"
    # A slope per hour or per 10,000 cycles is judged over at least that much.
    if len(after) < 10 or xs[-1] - xs[0] < 1.0:
        row("Resident memory: growth target (< 1 %s, or the level held)" % unit,
            "not judged: less than %s after warm-up"
            % ("10,000 cycles" if a.accelerated else "an hour"))
        return
    ys = [r for _, _, r in after]
    growth = slope(xs, ys)
    h = len(after) // 2
    first_high, second_high = max(ys[:h]), max(ys[h:])
    held = second_high <= first_high
    verdict = "under 1 %s" % unit if growth < 1.0 else (
        "over 1 %s, but the level held over the second half" % unit if held else "FAIL")
    row("Resident memory: growth target (< 1 %s, or the level held)" % unit,
        "%.2f %s after warm-up; highest %d KiB in the first half, %d KiB in the second: %s"
        % (growth, unit, first_high, second_high, verdict))
    if growth >= 1.0 and not held:
        fail("resident memory grows %.2f %s after warm-up and rose to %d KiB in the second "
             "half, above the %d KiB of the first" % (growth, unit, second_high, first_high))


def is_query(text):
    return text.rstrip().endswith("?")


def read_transcript(path):
    """What the simulator received and did: RX lines (time, text), VANISH and BACK times,
    counts of the fault tags, the time of its EXEC and of its last line."""
    # A long run receives millions of lines: their times in an array, the texts of commands
    # (no queries) alone.
    t = {"rx_times": array("d"), "wire": [], "identities": 0, "vanish": [], "back": [],
         "DROP": 0, "GARBAGE": 0, "exec": None, "child": None, "last": None}
    with open(path, errors="replace") as transcript:
        for line in transcript:
            line = line.rstrip("\n")
            parts = line.split(" ", 2)
            if len(parts) < 2:
                continue
            try:
                when = stamp_ms(parts[0])
            except ValueError:
                continue  # a line cut short at the end of a copy
            tag = parts[1]
            t["last"] = when
            if tag == "RX":
                text = parts[2] if len(parts) > 2 else ""
                t["rx_times"].append(when)
                if text.strip().upper() == "*IDN?":
                    t["identities"] += 1
                elif not is_query(text):
                    t["wire"].append((when, text))
            elif tag == "VANISH":
                t["vanish"].append(when)
            elif tag == "BACK":
                t["back"].append(when)
            elif tag in ("DROP", "GARBAGE"):
                t[tag] += 1
            elif tag == "EXEC":
                t["exec"] = when
            elif tag == "CHILD":
                t["child"] = when
    return t


def read_events(path):
    """psuctl's JSON Lines: the events by kind, in order, and the readings' count."""
    ev = {"written": [], "not_delivered": [], "not_run": [], "vanished": [], "back": [],
          "polling": None, "summary": None, "summary_time": None, "last": None, "readings": 0,
          "bad": 0}
    with open(path, errors="replace") as out:
        for line in out:
            try:
                obj = json.loads(line)
            except ValueError:
                ev["bad"] += 1
                continue
            when = stamp_ms(obj["time"]) if "time" in obj else None
            if when is not None:
                ev["last"] = when
            kind = obj.get("event")
            if kind is None:
                ev["readings"] += 1
            elif kind == "command_written":
                ev["written"].append((when, obj.get("wire", "")))
            elif kind == "command_not_delivered":
                ev["not_delivered"].append((when, obj.get("wire", "")))
            elif kind == "command_not_run":
                ev["not_run"].append((when, obj.get("wire", "")))
            elif kind == "port_vanished":
                ev["vanished"].append(when)
            elif kind == "port_back":
                ev["back"].append(when)
            elif kind == "polling" and ev["polling"] is None:
                ev["polling"] = when
            elif kind == "summary":
                ev["summary"] = obj
                ev["summary_time"] = when
    return ev


def check_values(a, t):
    jsonl = a.out_jsonl
    trimmed = None
    if t["child"] is None and t["last"] is not None:
        # A copy of a run still going: records published after the transcript's last line
        # have their answers beyond it. Only those before it are checked.
        trimmed = tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False)
        cut = 0
        with open(a.out_jsonl, errors="replace") as out, trimmed:
            for line in out:
                m = re.search(r'"time":"([^"]+)"', line)
                if m and stamp_ms(m.group(1)) > t["last"]:
                    cut += 1
                    continue
                trimmed.write(line)
        jsonl = trimmed.name
        row("Lines of psuctl's output after the transcript's last line (a run still going)", cut)
    try:
        done = subprocess.run([a.truth_check, "--show", "5", a.transcript, jsonl],
                              capture_output=True, text=True)
    except OSError as error:
        row("Published values against the simulator's answers", "not checked: %s" % error)
        fail("truth_check could not run: %s" % error)
        return
    finally:
        if trimmed is not None:
            os.unlink(trimmed.name)
    lines = done.stdout.strip().splitlines()
    summary = lines[0] if lines else "no summary"
    row("Published values against the simulator's answers (truth_check)", summary)
    for line in lines[1:]:
        row("Wrong value", line.removeprefix("wrong: "))
    if done.returncode == 1:
        fail("wrong values published: %s" % summary)
    elif done.returncode != 0:
        said = done.stderr.strip().splitlines()
        fail("truth_check could not read the files (exit %d): %s"
             % (done.returncode, said[-1] if said else "nothing said"))


def check_rate(a, t, ev):
    start = ev["polling"] or t["exec"]
    end = ev["summary_time"] or ev["last"]
    if start is None or end is None or end <= start:
        row("Cycle rate", "not measured: no start or end")
        fail("no cycle rate: the run has no start or end in its files")
        return
    minutes = (end - start) / 60000.0
    cycles = ev["readings"]
    measured = cycles / minutes
    expected, terms = expected_rate(a)
    if expected is None:
        row("Cycle rate", "%.1f a minute; none expected: %s" % (measured, terms))
        return
    floor = expected * (1.0 - a.margin)
    identities = t["identities"]
    per = (lambda n: n / cycles) if cycles else (lambda n: float("nan"))
    row("Cycles published / run length", "%d in %.1f min" % (cycles, minutes))
    row("Cycle rate: measured / expected (model: %s)" % terms,
        "%.1f / %.1f a minute (%.0f %%); at least %.1f wanted (margin %.0f %%)"
        % (measured, expected, 100.0 * measured / expected, floor, 100.0 * a.margin))
    row("Per cycle on the wire: identity queries, drops, garbage lines",
        "%.2f, %.2f, %.2f" % (per(identities), per(t["DROP"]), per(t["GARBAGE"])))
    if measured < floor:
        fail("cycle rate %.1f a minute, below the %.1f that the timings and faults predict "
             "less %.0f %% (%.1f); identity queries %.2f a cycle"
             % (measured, expected, 100.0 * a.margin, floor, per(identities)))


def check_vanish(a, t, ev):
    end = ev["summary_time"] or ev["last"] or 0
    made = [v for v in t["vanish"] if v <= end]
    seen, back = ev["vanished"], ev["back"]
    row("Port vanished (psu-sim / psuctl) / came back (psu-sim / psuctl)",
        "%d / %d; %d / %d" % (len(made), len(seen), len([b for b in t["back"] if b <= end]),
                              len(back)))
    if len(seen) != len(made):
        fail("psu-sim made %d vanishes while psuctl ran, psuctl saw %d" % (len(made), len(seen)))
    # Each vanish psuctl saw is followed by its return before the next vanish.
    unreturned = 0
    for i, gone in enumerate(seen):
        following = seen[i + 1] if i + 1 < len(seen) else float("inf")
        if any(gone <= b <= following for b in back):
            continue
        if i + 1 == len(seen):
            # The last: excused when the port was not back (with the watch's look) before the
            # end of the run.
            sim_back = [b for b in t["back"] if b >= gone]
            if not sim_back or sim_back[0] > end - a.return_grace_ms:
                row("Last vanish", "the run ended before the port came back")
                continue
        unreturned += 1
    if unreturned:
        fail("%d vanish(es) without a return" % unreturned)


ACCOUNT = re.compile(r"^psuctl: commands accepted: (\d+), written: (\d+), not delivered: (\d+), "
                     r"not run: (\d+)$")


def check_commands(a, t, ev):
    account = None
    with open(a.err, errors="replace") as err:
        for line in err:
            m = ACCOUNT.match(line.rstrip("\n"))
            if m:
                account = tuple(int(g) for g in m.groups())
    written, not_delivered, not_run = ev["written"], ev["not_delivered"], ev["not_run"]
    if account is None:
        row("psuctl's account", "none (psuctl printed no summary)")
        fail("psuctl gave no account of its commands")
    else:
        accepted, w, n, r = account
        row("psuctl's account: accepted = written + not delivered + not run",
            "%d = %d + %d + %d; events: %d written, %d not delivered, %d not run"
            % (accepted, w, n, r, len(written), len(not_delivered), len(not_run)))
        if accepted != w + n + r:
            fail("psuctl's account does not add up: %d accepted, %d + %d + %d"
                 % (accepted, w, n, r))
        if (w, n, r) != (len(written), len(not_delivered), len(not_run)):
            fail("psuctl's account (%d, %d, %d) disagrees with its events (%d, %d, %d)"
                 % (w, n, r, len(written), len(not_delivered), len(not_run)))

    # The walk: commands written, in order, against the commands on the wire.
    wire = t["wire"]
    unsent = {text for _, text in not_delivered} | {text for _, text in not_run}
    vanishes = t["vanish"]
    rx_times = t["rx_times"]

    i = j = 0
    matched = lost = missing = extra = unsent_on_wire = 0
    examples = []
    # A copy of a run still going: the transcript ends before psuctl's output does, and what
    # was written after its last line cannot be on it yet.
    beyond = 0
    if t["child"] is None and t["last"] is not None:
        while beyond < len(written) and written[-1 - beyond][0] > t["last"]:
            beyond += 1
        written = written[:len(written) - beyond]
    while i < len(written):
        w_time, w_text = written[i]
        if j < len(wire) and wire[j][1] == w_text:
            i += 1
            j += 1
            matched += 1
            continue
        # Further along the wire within a few lines: those before it are extra.
        ahead = next((k for k in range(j, min(j + 8, len(wire))) if wire[k][1] == w_text), None)
        if ahead is not None:
            for k in range(j, ahead):
                extra += 1
                unsent_on_wire += wire[k][1] in unsent
                if len(examples) < 5:
                    examples.append("on the wire, not written: %s" % wire[k][1])
            j = ahead
            continue
        # Missing: lost at a hang-up only when a VANISH follows its write with nothing received
        # in between, and the next command written went out after that VANISH.
        v = bisect.bisect_left(vanishes, w_time)
        excused = False
        if v < len(vanishes):
            gone = vanishes[v]
            first_rx_after = bisect.bisect_right(rx_times, w_time)
            nothing_after = first_rx_after >= len(rx_times) or rx_times[first_rx_after] > gone
            next_after = i + 1 >= len(written) or written[i + 1][0] >= gone
            excused = nothing_after and next_after
        if excused:
            lost += 1
        else:
            missing += 1
            if len(examples) < 5:
                examples.append("written at %s, not on the wire: %s"
                                % (datetime.fromtimestamp(w_time / 1000).isoformat(
                                    timespec="milliseconds"), w_text))
        i += 1
    for k in range(j, len(wire)):
        extra += 1
        unsent_on_wire += wire[k][1] in unsent
        if len(examples) < 5:
            examples.append("on the wire, not written: %s" % wire[k][1])
    row("Commands written / on the wire in order / lost at a hang-up (written last before a "
        "VANISH, nothing received after)", "%d / %d / %d" % (len(written), matched, lost))
    row("Commands missing from the wire / on the wire but not written (of them reported not "
        "delivered or not run)", "%d / %d (%d)" % (missing, extra, unsent_on_wire))
    if beyond:
        row("Commands written after the transcript's last line (a run still going)", beyond)
    for example in examples:
        row("Command mismatch", example)
    if missing:
        fail("%d command(s) written but not on the wire (not at a hang-up)" % missing)
    if extra:
        fail("%d command(s) on the wire that psuctl did not account as written (%d reported "
             "not delivered or not run)" % (extra, unsent_on_wire))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--transcript", required=True)
    p.add_argument("--jsonl", dest="out_jsonl", required=True)
    p.add_argument("--err", required=True)
    p.add_argument("--truth-check", required=True)
    p.add_argument("--accelerated", action="store_true")
    p.add_argument("--pause-ms", type=float, required=True)
    p.add_argument("--reply-wait-ms", type=float, required=True)
    p.add_argument("--command-every", type=float, required=True)
    p.add_argument("--drop-every", type=int, default=0)
    p.add_argument("--garbage-every", type=int, default=0)
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--split", type=int, default=0)
    p.add_argument("--split-gap", type=float, default=10.0)
    p.add_argument("--crlf", action="store_true")
    p.add_argument("--vanish-every", type=float, default=-1)
    p.add_argument("--return-after", type=float, default=-1)
    p.add_argument("--return-grace-ms", type=float, default=2000.0,
                   help="how long before the end a return psuctl missed is excused")
    p.add_argument("--margin", type=float, default=0.2)
    a = p.parse_args()

    t = read_transcript(a.transcript)
    check_values(a, t)
    ev = read_events(a.out_jsonl)
    if ev["bad"]:
        fail("%d line(s) of psuctl's output are not JSON" % ev["bad"])
    check_rate(a, t, ev)
    check_vanish(a, t, ev)
    check_commands(a, t, ev)
    check_memory(a)
    for what, result in rows:
        print("ROW\t%s\t%s" % (what, result))
    for why in failures:
        print("FAIL\t%s" % why)
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # a check that could not run fails the soak, not silently
        print("FAIL\tthe checks could not run: %r" % error)
        sys.exit(2)
