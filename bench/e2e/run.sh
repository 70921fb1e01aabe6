#!/usr/bin/env bash
# End-to-end benchmark of the driver: builds what it needs, then, at the same time,
#  - bench_host polls a simulator that serves the supply's USB port in a umockdev test bed, and
#    afterwards times setVoltage calls made at random moments;
#  - pyvisa_poller.py runs the same poll cycle with PyVISA against a second simulator on a pty;
#  - bench_host --pacing-only measures what the pacing alone costs;
# and writes the Markdown table into bench/RESULTS.md (its end-to-end section only) and prints it.
# Figures depend on the machine; this is not a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

duration=90
samples=200
max_gap=400
warmup=3
results=$top/bench/RESULTS.md
sim_args=()
shown_args=() # the options that shape the measurement, for the results file

usage() {
    cat <<EOF
Usage: bash bench/e2e/run.sh [options]
  --duration S      seconds of measured polling, for both pollers at once (default $duration;
                    with the latency phase the whole run takes about S + 75 s)
  --samples N       setVoltage calls timed in the latency phase (default $samples, at most 2900)
  --max-gap-ms MS   longest random wait before each call (default $max_gap)
  --warmup-cycles N poll cycles before measuring (default $warmup)
  --sim-arg=ARG     pass ARG to both simulators (e.g. --sim-arg=--delay=5), repeatable
  --results FILE    file to write the table into (default bench/RESULTS.md)
Raw data (JSON, transcript, timeline) stay in build/release/bench-e2e.
EOF
}

while [ $# -gt 0 ]; do
    case "$1" in
    --duration) duration=$2; shown_args+=("$1" "$2"); shift 2 ;;
    --samples) samples=$2; shown_args+=("$1" "$2"); shift 2 ;;
    --max-gap-ms) max_gap=$2; shown_args+=("$1" "$2"); shift 2 ;;
    --warmup-cycles) warmup=$2; shown_args+=("$1" "$2"); shift 2 ;;
    --sim-arg=*) sim_args+=("${1#--sim-arg=}"); shown_args+=("$1"); shift ;;
    --results) results=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done
for number in "$duration" "$samples" "$max_gap" "$warmup"; do
    [[ $number =~ ^[0-9]+$ ]] || { echo "run.sh: not a whole number: $number" >&2; exit 2; }
done
[ "$duration" -ge 10 ] || { echo "run.sh: --duration must be at least 10" >&2; exit 2; }
[ "$samples" -ge 1 ] || { echo "run.sh: --samples must be at least 1" >&2; exit 2; }

# shellcheck source=../../scripts/deps.sh
. "$top/scripts/deps.sh"
# shellcheck source=../../scripts/build.sh
. "$top/scripts/build.sh"
# The PyVISA poller runs on Debian's Python, where these packages install.
mydmm_install_deps python3 python3-pyvisa python3-pyvisa-py python3-serial >&2
python=/usr/bin/python3

mydmm_build release bench_host psu-sim MyDmm >&2
build=$(mydmm_build_dir release)
usb_id=$(mydmm_cache_value release MYDMM_USB_ID)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[^=]*=//p' "$build/CMakeCache.txt")
# The supply's USB ids, as the build read them from device/PsuLine.h.
usb_id=$(sed -n 's/^MYDMM_USB_ID:[^=]*=//p' "$build/CMakeCache.txt")
[ -n "$usb_id" ] || { echo "run.sh: MYDMM_USB_ID is missing from $build/CMakeCache.txt" >&2; exit 1; }

raw=$build/bench-e2e
mkdir -p "$raw"
rm -f "$raw"/*.json "$raw"/*.log "$raw"/*.out "$raw"/*.err "$raw"/*.csv

pids=()
stop_all() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
}
trap 'stop_all; exit 130' INT TERM

source_rev=
if rev=$(git -C "$top" rev-parse --short HEAD 2>/dev/null); then
    source_rev="commit $rev"
    if [ -n "$(git -C "$top" status --porcelain -- plugin driver platform device tools 2>/dev/null)" ]; then
        source_rev="$source_rev with uncommitted changes to the driver or tools"
    fi
fi

# Warm-up, then the polling, then per command about half the longest gap and 150 ms.
estimate=$((warmup + 2 + duration + samples * (max_gap / 2 + 150) / 1000))
echo "run.sh: polling for $duration s, then $samples timed commands (about $estimate s)" >&2
sim=$build/bin/psu-sim
"$sim" --listed ttyACM21 --usb "$usb_id" --quiet --transcript "$raw/host-sim.log" \
    "${sim_args[@]}" --exec -- "$build/bin/bench_host" --poll-seconds "$duration" \
    --samples "$samples" --max-gap-ms "$max_gap" --warmup-cycles "$warmup" \
    --out "$raw/host.json" --timeline "$raw/host-timeline.csv" \
    >"$raw/host.out" 2>"$raw/host.err" &
host_pid=$!
pids+=("$host_pid")
"$sim" --pty --quiet --transcript "$raw/pyvisa-sim.log" "${sim_args[@]}" \
    --exec -- "$python" "$here/pyvisa_poller.py" --seconds "$duration" \
    --warmup-cycles "$warmup" --out "$raw/pyvisa.json" \
    >"$raw/pyvisa.out" 2>"$raw/pyvisa.err" &
pyvisa_pid=$!
pids+=("$pyvisa_pid")
"$build/bin/bench_host" --pacing-only "$duration" --out "$raw/baseline.json" \
    >"$raw/baseline.out" 2>"$raw/baseline.err" &
baseline_pid=$!
pids+=("$baseline_pid")

failed=0
for job in host:$host_pid pyvisa:$pyvisa_pid baseline:$baseline_pid; do
    name=${job%%:*}
    rc=0
    wait "${job#*:}" || rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "run.sh: the $name run failed (exit $rc):" >&2
        cat "$raw/$name.err" >&2
        failed=1
    fi
done
trap - INT TERM
[ "$failed" -eq 0 ] || exit 1

"$python" "$here/report.py" --host "$raw/host.json" --pyvisa "$raw/pyvisa.json" \
    --baseline "$raw/baseline.json" --transcript "$raw/host-sim.log" --results "$results" \
    --build-type "${build_type:-?}" --args "${shown_args[*]}" --source "$source_rev"
echo "run.sh: table written to $results; raw data in $raw" >&2
