#!/usr/bin/env bash
# CPU time per polled hour of the panel with the 1 h plot on show and full, beside psuctl: each
# polls its own psu-sim on a listed port of a umockdev test bed at the same time, the panel
# under Xvfb. The panel's figure is its whole process (window, driver, worker; the X server is
# not counted), psuctl's likewise, both over the same interval after a warm-up. Writes the
# panel section of bench/RESULTS.md. Figures depend on the machine; this is not a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

seconds=300
runs=1
fills="sine level"
results=$top/bench/RESULTS.md
usage() {
    cat <<USAGE
Usage: bash bench/panel/cpu.sh [options]
  --seconds S   measured seconds of each run, after a warm-up of S/10 (at least 5 s;
                default $seconds)
  --runs N      runs one after the other (default $runs); the table gives each and the median
  --fill KIND   what the hour on show is filled with first: sine (a sine, a spike and gaps:
                every pixel column differs, the costliest picture) or level (the readings of
                this simulator, output off); default both, one after the other
  --results FILE  file to write the section into (default bench/RESULTS.md)
USAGE
}
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --fill) fills=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "cpu.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done
for number in "$seconds" "$runs"; do
    [[ $number =~ ^[0-9]+$ ]] || { echo "cpu.sh: not a whole number: $number" >&2; exit 2; }
done
[ "$seconds" -ge 30 ] || { echo "cpu.sh: --seconds must be at least 30" >&2; exit 2; }
[ "$runs" -ge 1 ] || { echo "cpu.sh: --runs must be at least 1" >&2; exit 2; }

# shellcheck source=../../scripts/deps.sh
. "$top/scripts/deps.sh"
# shellcheck source=../../scripts/build.sh
. "$top/scripts/build.sh"
mydmm_install_deps >&2
mydmm_build release bench_panel psuctl psu-sim MyDmm >&2
build=$(mydmm_build_dir release)
usb=$(mydmm_cache_value release MYDMM_USB_ID)
out=$build/bench-panel
mkdir -p "$out"

sim=
cleanup() { [ -z "$sim" ] || kill "$sim" 2>/dev/null || true; }
trap cleanup EXIT

for fill in $fills; do
    [ "$fill" = sine ] || [ "$fill" = level ] || { echo "cpu.sh: --fill sine or level" >&2; exit 2; }
done
lines=()
for fill in $fills; do
for run in $(seq "$runs"); do
    # psuctl first, running well past the panel's measurement.
    "$build/bin/psu-sim" --listed ttyBPC0 --usb "$usb" --load 5 --quiet \
        --exec -- "$build/bin/psuctl" --port ttyBPC0 --format json \
        --duration $((seconds * 2 + 60)) >/dev/null 2>"$out/psuctl.err" &
    sim=$!
    peer=
    for _ in $(seq 100); do
        peer=$(pgrep -P "$sim" -x psuctl || true)
        [ -n "$peer" ] && break
        sleep 0.1
    done
    [ -n "$peer" ] || { echo "cpu.sh: psuctl did not start ($out/psuctl.err)" >&2; exit 1; }
    line=$(BENCH_SECONDS=$seconds BENCH_PEER_PID=$peer BENCH_FILL=$fill QT_QPA_PLATFORM=xcb \
        xvfb-run -a -s "-screen 0 1600x1200x24" \
        "$build/bin/psu-sim" --listed ttyBPC1 --usb "$usb" --load 5 --quiet \
        --exec -- "$build/tests/panel/bench_panel" cpuPerPolledHour 2>"$out/panel.err" |
        grep '^CPU per polled hour' || true)
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    sim=
    [ -n "$line" ] || { echo "cpu.sh: the panel did not report ($out/panel.err)" >&2; exit 1; }
    echo "run $run: $line" >&2
    lines+=("$line")
done
done

commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
section=$(printf '%s\n' "${lines[@]}" | python3 "$here/section.py" "$commit" "$seconds")
echo "$section"
python3 - "$results" "$section" <<'PY'
import sys
path, section = sys.argv[1], sys.argv[2]
begin, end = "<!-- panel:begin -->", "<!-- panel:end -->"
try:
    text = open(path).read()
except FileNotFoundError:
    text = "# Benchmark results\n"
block = begin + "\n" + section + "\n" + end
if begin in text and end in text:
    head, rest = text.split(begin, 1)
    text = head + block + rest.split(end, 1)[1]
else:
    text = text.rstrip("\n") + "\n\n## The panel beside psuctl\n\n" + block + "\n"
open(path, "w").write(text)
PY
