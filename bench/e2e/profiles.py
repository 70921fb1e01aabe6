"""Readers of the per-cycle profiles that run.sh takes: strace's call summary and callgrind's
cost file. Per-cycle figures come from two runs of a poller that differ only in the number of
measured cycles, so that start-up, warm-up and shutdown cancel out."""

import re

# umockdev's preload library: every process on a listed port pays it, the driver's host and the
# reference pollers alike, so its instructions are counted apart.
PRELOAD_OBJECT = "libumockdev-preload"


def strace_calls(path):
    """The calls per system call of an `strace -c -f` summary, and their total."""
    calls = {}
    total = None
    row = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\S+)\s*$")
    with open(path, encoding="utf-8", errors="replace") as summary:
        for line in summary:
            match = row.match(line)
            if not match:
                continue
            if match.group(3) == "total":
                total = int(match.group(1))
            else:
                calls[match.group(3)] = int(match.group(1))
    if total is None:
        raise ValueError(f"{path}: no total line in the strace summary")
    if total != sum(calls.values()):
        raise ValueError(f"{path}: the calls do not add up to the total {total}")
    return calls, total


def callgrind_costs(path, excluded_object=PRELOAD_OBJECT):
    """Instructions (Ir) of a callgrind run: all of them, and those spent in calls made from
    other objects into the excluded one (inclusive, so what the wrappers call counts too)."""
    names = {}
    total = 0
    excluded = 0
    summary = None
    current = callee = None
    in_call = from_outside = False
    reference = re.compile(r"^\((\d+)\)(?: (.*))?$")

    def object_name(value):
        match = reference.match(value)
        if not match:
            return value
        if match.group(2) is not None:
            names[match.group(1)] = match.group(2)
        return names.get(match.group(1), "")

    with open(path, encoding="utf-8", errors="replace") as costs:
        for line in costs:
            line = line.rstrip("\n")
            if not line:
                continue
            if line[0].isdigit() or line[0] in "+-*":
                fields = line.split()
                cost = int(fields[1]) if len(fields) > 1 else 0
                if in_call:
                    # The line after calls= holds the call's inclusive cost, already counted as
                    # the callee's own costs.
                    if from_outside:
                        excluded += cost
                    in_call = False
                else:
                    total += cost
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                current = object_name(value)
                callee = None
            elif key == "cob":
                callee = object_name(value)
            elif key == "calls":
                target = callee if callee is not None else current
                from_outside = (excluded_object in (target or "")
                                and excluded_object not in (current or ""))
                in_call = True
                callee = None  # written for every call into another object
            elif line.startswith("summary:"):
                summary = int(line.split()[1])
    if summary is not None and summary != total:
        raise ValueError(f"{path}: the costs add up to {total}, the summary says {summary}")
    return total, excluded


def per_cycle(short, long, short_cycles, long_cycles):
    """What one cycle adds, from a short and a long run."""
    if long_cycles <= short_cycles:
        raise ValueError("the long run must have more cycles than the short one")
    return (long - short) / (long_cycles - short_cycles)
