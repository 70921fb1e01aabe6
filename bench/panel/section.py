"""Markdown of the panel's CPU runs: the lines bench_panel printed, one per run, on stdin."""
import datetime
import re
import statistics
import sys

commit, seconds = sys.argv[1], sys.argv[2]
pattern = re.compile(r"panel ([\d.]+) s/h, peer ([\d.]+) s/h, ratio ([\d.]+), over (\d+) s, "
                     r"(\d+) readings")
runs = [tuple(float(x) for x in m.groups()) for m in map(pattern.search, sys.stdin) if m]
if not runs:
    sys.exit("section.py: no figures on stdin")
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
print(f"Measured {now} on commit {commit} with `bash bench/panel/cpu.sh --seconds {seconds}`"
      f" ({len(runs)} run{'s' if len(runs) > 1 else ''}).")
print()
print("| Run | Panel, 1 h plot on show | psuctl beside it | Panel / psuctl | Measured | Readings |")
print("|---|---|---|---|---|---|")
for i, (panel, peer, ratio, over, readings) in enumerate(runs, 1):
    print(f"| {i} | {panel:.2f} s/h | {peer:.2f} s/h | {ratio:.2f} | {over:.0f} s | {readings:.0f} |")
ratio = statistics.median(r[2] for r in runs)
verdict = "PASS" if ratio <= 1.3 else "**FAIL**"
print()
print(f"Median ratio {ratio:.2f} against a target of at most 1.30: {verdict}.")
