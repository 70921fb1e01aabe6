#!/usr/bin/env bash
# Where a poller's CPU time goes that its instructions do not explain: the pages it touches
# while it is awake, and what a page touched after a pause costs.
#  1. The driver's host (bench_host) and the two-thread floor poll side by side, each on its own
#     simulator on a listed port, while pages.py counts the pages each touches in a window of
#     one record (100 ms) and of one cycle (1 s).
#  2. wake_touch prices a page touched per wake-up: runs with no pages and with --pages N side
#     by side, first on the machine as it is, then beside streaming work on the other CPUs.
# Prints Markdown tables. Figures depend on the machine; this is not a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

seconds=60
pages=400
streams=$(($(nproc) > 4 ? $(nproc) - 3 : 1))

usage() {
    cat <<EOF
Usage: bash bench/e2e/wakeset.sh [options]
  --seconds S   polling of each peer while its pages are counted (default $seconds, at least 30)
  --pages N     pages each thread of wake_touch reads per wake-up (default $pages)
  --streams K   streaming programs beside the second pricing (default $streams)
Raw data stay in build/release/bench-wakeset.
EOF
}

while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --pages) pages=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "wakeset.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done
for number in "$seconds" "$pages" "$streams"; do
    [[ $number =~ ^[0-9]+$ ]] || { echo "wakeset.sh: not a whole number: $number" >&2; exit 2; }
done
[ "$seconds" -ge 30 ] || { echo "wakeset.sh: --seconds must be at least 30" >&2; exit 2; }
[ "$pages" -ge 1 ] || { echo "wakeset.sh: --pages must be at least 1" >&2; exit 2; }

# shellcheck source=../../scripts/deps.sh
. "$top/scripts/deps.sh"
# shellcheck source=../../scripts/build.sh
. "$top/scripts/build.sh"
mydmm_install_deps python3 >&2
mydmm_build release bench_host floor_twothread wake_touch psu-sim MyDmm >&2
build=$(mydmm_build_dir release)
bin=$build/bin
usb_id=$(mydmm_cache_value release MYDMM_USB_ID)
[ -n "$usb_id" ] || { echo "wakeset.sh: MYDMM_USB_ID is missing from the build's cache" >&2; exit 1; }
raw=$build/bench-wakeset
mkdir -p "$raw"
rm -f "$raw"/*.json "$raw"/*.err

children=()
trap 'kill "${children[@]}" 2>/dev/null || true' EXIT

# pid_of NAME OUT: the process NAME whose command line names OUT (not the simulator that runs it).
pid_of() {
    local pid
    for pid in $(pgrep -x "$1"); do
        if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$2"; then
            echo "$pid"
            return
        fi
    done
    return 1
}

# 1. Pages touched while polling.
echo "wakeset.sh: bench_host and floor_twothread polling for $seconds s" >&2
"$bin/psu-sim" --listed auto --usb "$usb_id" --quiet --exec -- "$bin/bench_host" \
    --poll-seconds "$seconds" --samples 0 --warmup-cycles 3 --out "$raw/host.json" \
    >/dev/null 2>"$raw/host.err" &
children+=($!)
"$bin/psu-sim" --listed auto --usb "$usb_id" --quiet --exec -- "$bin/floor_twothread" \
    --seconds "$seconds" --warmup-cycles 3 --out "$raw/twothread.json" \
    >/dev/null 2>"$raw/twothread.err" &
children+=($!)
sleep 8 # start-up and the warm-up cycles
host_pid=$(pid_of bench_host "$raw/host.json")
floor_pid=$(pid_of floor_twothread "$raw/twothread.json")
# Records and cycles, both peers at once; about 2 x 12 s, inside the polling window.
for peer in host:$host_pid twothread:$floor_pid; do
    name=${peer%%:*}
    pid=${peer#*:}
    {
        python3 "$here/pages.py" --pid "$pid" --window 0.1 --samples 60 >"$raw/$name-record.json"
        python3 "$here/pages.py" --pid "$pid" --window 1.0 --samples 10 >"$raw/$name-cycle.json"
    } &
done
wait "${children[@]}"
children=()
wait # the counters

# 2. The price of a page after a pause: idle, then beside streaming work.
price() { # price LABEL: wake_touch with 0 and $pages pages, side by side
    local none some
    "$bin/wake_touch" --pages 0 >"$raw/touch-$1-0.json" &
    none=$!
    "$bin/wake_touch" --pages "$pages" >"$raw/touch-$1-$pages.json" &
    some=$!
    wait "$none" "$some"
}
echo "wakeset.sh: pricing a page, $pages pages a wake-up (about 30 s)" >&2
price machine
echo "wakeset.sh: again beside $streams streaming programs (about 30 s)" >&2
for _ in $(seq "$streams"); do
    "$bin/wake_touch" --stream 64 --seconds 40 &
    children+=($!)
done
price streaming
kill "${children[@]}" 2>/dev/null || true
children=()

python3 - "$raw" "$pages" "$streams" <<'EOF'
import json, sys
raw, pages, streams = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
load = lambda name: json.load(open(f"{raw}/{name}.json"))
print("| Peer | KiB touched per record (100 ms) | per cycle (1 s) | of it, the largest per cycle | CPU per polled hour |")
print("|---|---|---|---|---|")
for peer, label in (("host", "driver's host (`bench_host`)"), ("twothread", "two-thread floor (`floor_twothread`)")):
    record, cycle, run = load(f"{peer}-record"), load(f"{peer}-cycle"), load(peer)
    largest = ", ".join(f"{name} {kib:.0f}" for name, kib in list(cycle["by_mapping"].items())[:4])
    print(f"| {label} | {record['kib_per_window']:.0f} | {cycle['kib_per_window']:.0f} | {largest} "
          f"| {run['poll']['cpu_s_per_hour']:.2f} s/h |")
print()
print(f"| wake_touch, {pages} pages a wake-up, 3 wake-ups a round | CPU per round, no pages | with the pages | per page touched |")
print("|---|---|---|---|")
for label, text in (("machine", "on the machine as it is"), ("streaming", f"beside {streams} streaming programs")):
    none, some = load(f"touch-{label}-0"), load(f"touch-{label}-{pages}")
    per_page = (some["cpu_us_per_round"] - none["cpu_us_per_round"]) / some["page_touches_per_round"]
    print(f"| {text} | {none['cpu_us_per_round']:.1f} µs | {some['cpu_us_per_round']:.1f} µs | {per_page * 1000:.0f} ns |")
EOF
