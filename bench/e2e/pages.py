#!/usr/bin/env python3
"""Pages a running process touches in a window of time, by mapping.

Clears the accessed bits of the process's pages (/proc/PID/clear_refs), waits for the window and
sums the pages marked referenced again (/proc/PID/smaps), several times over. Prints one JSON
object: the mean KiB touched per window, in all and by mapping (libraries by file name). The
process must be one's own (or run as root).
  pages.py --pid 1234 --window 1.1 --samples 10
"""

import argparse
import json
import os
import re
import sys
import time

MAPPING = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")


def referenced(pid):
    by_mapping = {}
    name = None
    with open(f"/proc/{pid}/smaps", encoding="utf-8") as smaps:
        for line in smaps:
            if MAPPING.match(line):
                fields = line.split()
                name = fields[5] if len(fields) > 5 else "[anonymous]"
                if name.startswith("/"):
                    name = os.path.basename(name)
            elif line.startswith("Referenced:"):
                by_mapping[name] = by_mapping.get(name, 0) + int(line.split()[1])
    return by_mapping


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--window", type=float, default=1.0, help="seconds (default 1)")
    parser.add_argument("--samples", type=int, default=10, help="windows (default 10)")
    parser.add_argument("--top", type=int, default=8, help="mappings listed (default 8)")
    args = parser.parse_args()
    if args.window <= 0 or args.samples < 1:
        parser.error("--window must be above 0 and --samples at least 1")

    total = {}
    try:
        for _ in range(args.samples):
            with open(f"/proc/{args.pid}/clear_refs", "w", encoding="ascii") as clear:
                clear.write("1")
            time.sleep(args.window)
            for name, kib in referenced(args.pid).items():
                total[name] = total.get(name, 0) + kib
    except OSError as error:
        sys.exit(f"pages.py: process {args.pid}: {error}")

    mean = {name: kib / args.samples for name, kib in total.items()}
    top = sorted(mean.items(), key=lambda item: -item[1])[: args.top]
    json.dump({"pid": args.pid, "window_s": args.window, "samples": args.samples,
               "kib_per_window": round(sum(mean.values()), 1),
               "by_mapping": {name: round(kib, 1) for name, kib in top}}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
