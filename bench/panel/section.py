"""Markdown of the panel's CPU runs: the lines bench_panel printed, one per run, on stdin."""
import datetime
import re
import statistics
import sys

commit, seconds = sys.argv[1], sys.argv[2]
pattern = re.compile(r"panel ([\d.]+) s/h, peer ([\d.]+) s/h, ratio ([\d.]+), over (\d+) s, "
                     r"(\d+) readings, plot filled (\w+)")
runs = [tuple(float(x) for x in m.groups()[:5]) + (m.group(6),)
        for m in map(pattern.search, sys.stdin) if m]
if not runs:
    sys.exit("section.py: no figures on stdin")
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
print(f"Measured {now} on commit {commit} with `bash bench/panel/cpu.sh --seconds {seconds}`"
      f" ({len(runs)} run{'s' if len(runs) > 1 else ''}).")
print()
print("| Run | Hour on show filled with | Panel, 1 h plot on show | psuctl beside it "
      "| Panel / psuctl | Measured | Readings |")
print("|---|---|---|---|---|---|---|")
names = {"sine": "a sine, a spike, gaps (every column differs)",
         "level": "this simulator's readings (level)"}
for i, (panel, peer, ratio, over, readings, fill) in enumerate(runs, 1):
    print(f"| {i} | {names.get(fill, fill)} | {panel:.2f} s/h | {peer:.2f} s/h | {ratio:.2f} "
          f"| {over:.0f} s | {readings:.0f} |")
print()
for fill in dict.fromkeys(r[5] for r in runs):
    ratio = statistics.median(r[2] for r in runs if r[5] == fill)
    verdict = "PASS" if ratio <= 1.3 else "**FAIL**"
    print(f"- Filled with {names.get(fill, fill)}: median ratio {ratio:.2f} against a target "
          f"of at most 1.30: {verdict}.")
