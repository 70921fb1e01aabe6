#!/usr/bin/env bash
# End-to-end benchmark of the driver beside reference pollers. Builds what it needs, then:
#  1. side by side, each polling its own simulator on a listed port of a umockdev test bed (so
#     that all pay the same preload): the driver's host (bench_host), the reference pollers
#     without Qt (floor_single: one thread; floor_twothread: the driver's two threads with
#     eventfd hand-overs) and the PyVISA poller (skipped when PyVISA cannot be had), and the
#     pacing alone; bench_host then times setVoltage calls made at random moments;
#  2. each peer under `strace -c -f`, twice, with runs that differ only in their number of
#     cycles, for the system calls of one cycle;
#  3. the same under callgrind, for the user-space instructions of one cycle;
#  4. the user-visible timings of psuctl (timings.sh): start to first cycle, port back to first
#     new cycle with --reconnect, instrument silent to the host being told;
# and writes the Markdown tables into bench/RESULTS.md (its end-to-end section only) and prints
# them. Figures depend on the machine; this is not a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

duration=90
samples=200
max_gap=400
warmup=3
profile_cycles=20
timing_runs=5
results=$top/bench/RESULTS.md
sim_args=()
shown_args=() # the options that shape the measurement, for the results file

usage() {
    cat <<EOF
Usage: bash bench/e2e/run.sh [options]
  --duration S      seconds of measured polling, for all peers at once (default $duration;
                    with the latency phase about S + 75 s)
  --profile-cycles N  the long strace and callgrind runs poll N cycles more than the short ones
                    (default $profile_cycles, about 2 x (N + 15) s in all; 0 skips both)
  --timing-runs N   runs of each user-visible timing of psuctl (default $timing_runs, about
                    17 s for one run of all three; 0 skips them)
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
    --profile-cycles) profile_cycles=$2; shown_args+=("$1" "$2"); shift 2 ;;
    --timing-runs) timing_runs=$2; shown_args+=("$1" "$2"); shift 2 ;;
    --sim-arg=*) sim_args+=("${1#--sim-arg=}"); shown_args+=("$1"); shift ;;
    --results) results=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done
for number in "$duration" "$samples" "$max_gap" "$warmup" "$profile_cycles" "$timing_runs"; do
    [[ $number =~ ^[0-9]+$ ]] || { echo "run.sh: not a whole number: $number" >&2; exit 2; }
done
[ "$duration" -ge 10 ] || { echo "run.sh: --duration must be at least 10" >&2; exit 2; }
[ "$samples" -ge 1 ] || { echo "run.sh: --samples must be at least 1" >&2; exit 2; }

# shellcheck source=../../scripts/deps.sh
. "$top/scripts/deps.sh"
# shellcheck source=../../scripts/build.sh
. "$top/scripts/build.sh"
mydmm_install_deps python3 strace >&2
# The PyVISA poller runs on Debian's Python, where these packages install. Without them (no
# package source, say) its rows are left out rather than the run failed.
python=/usr/bin/python3
mydmm_install_deps python3-pyvisa python3-pyvisa-py python3-serial >&2 || true
pyvisa_skipped=
if ! "$python" -c 'import pyvisa, pyvisa_py, serial' 2>/dev/null; then
    pyvisa_skipped="PyVISA, pyvisa-py or pyserial is not available to $python"
    echo "run.sh: $pyvisa_skipped; the PyVISA poller is skipped" >&2
fi

mydmm_build release bench_host floor_single floor_twothread psu-sim psuctl MyDmm >&2
build=$(mydmm_build_dir release)
usb_id=$(mydmm_cache_value release MYDMM_USB_ID)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[^=]*=//p' "$build/CMakeCache.txt")
# The supply's USB ids, as the build read them from device/PsuLine.h.
usb_id=$(sed -n 's/^MYDMM_USB_ID:[^=]*=//p' "$build/CMakeCache.txt")
[ -n "$usb_id" ] || { echo "run.sh: MYDMM_USB_ID is missing from $build/CMakeCache.txt" >&2; exit 1; }

raw=$build/bench-e2e
mkdir -p "$raw"
rm -f "$raw"/*.json "$raw"/*.log "$raw"/*.out "$raw"/*.err "$raw"/*.csv "$raw"/*.txt \
    "$raw"/*.callgrind "$raw"/*.md

cmd=()
peers=(host single twothread)
[ -n "$pyvisa_skipped" ] || peers+=(pyvisa)

# peer_command PEER OUT UNIT LENGTH: sets cmd to the command line of a peer, polling for LENGTH
# seconds (UNIT seconds; the host then runs its latency phase) or LENGTH cycles (UNIT cycles).
peer_command() {
    local peer=$1 out=$2 unit=$3 length=$4
    case "$peer" in
    host)
        if [ "$unit" = seconds ]; then
            cmd=("$build/bin/bench_host" --poll-seconds "$length" --samples "$samples" \
                --max-gap-ms "$max_gap" --warmup-cycles "$warmup" --out "$out" \
                --timeline "$raw/host-timeline.csv")
        else
            cmd=("$build/bin/bench_host" --poll-cycles "$length" --samples 0 \
                --warmup-cycles "$warmup" --out "$out")
        fi
        ;;
    single | twothread)
        cmd=("$build/bin/floor_$peer" "--$unit" "$length" --warmup-cycles "$warmup" --out "$out")
        ;;
    pyvisa)
        cmd=("$python" "$here/pyvisa_poller.py" "--$unit" "$length" --warmup-cycles "$warmup" \
            --out "$out")
        ;;
    esac
}

pids=()
names=()
stop_all() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
}
trap 'stop_all; exit 130' INT TERM

# launch NAME [SIMULATOR OPTION...] -- COMMAND...: runs COMMAND in the background under its own
# simulator, with output in $raw/NAME.out and NAME.err. Every simulator has its own test bed and
# picks a port name no other process holds (--listed auto): QSerialPort's lock files, outside
# the test beds, would keep a second host off a port of the same name.
launch() {
    local name=$1
    shift
    local options=()
    while [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    shift
    "$build/bin/psu-sim" --listed auto --usb "$usb_id" --quiet \
        "${options[@]}" "${sim_args[@]}" --exec -- "$@" >"$raw/$name.out" 2>"$raw/$name.err" &
    pids+=($!)
    names+=("$name")
}

# wait_all: waits for what launch started; fails when any of it failed.
wait_all() {
    local failed=0 i rc
    for i in "${!pids[@]}"; do
        rc=0
        wait "${pids[$i]}" || rc=$?
        if [ "$rc" -ne 0 ]; then
            echo "run.sh: the ${names[$i]} run failed (exit $rc):" >&2
            cat "$raw/${names[$i]}.err" >&2
            failed=1
        fi
    done
    pids=()
    names=()
    [ "$failed" -eq 0 ] || exit 1
}

source_rev=
if rev=$(git -C "$top" rev-parse --short HEAD 2>/dev/null); then
    source_rev="commit $rev"
    if [ -n "$(git -C "$top" status --porcelain -- plugin driver platform device tools bench \
        2>/dev/null)" ]; then
        source_rev="$source_rev with uncommitted changes"
    fi
fi

# 1. Side by side. Warm-up, then the polling, then per command about half the longest gap and
# 150 ms.
estimate=$((warmup + 2 + duration + samples * (max_gap / 2 + 150) / 1000))
echo "run.sh: ${peers[*]} polling for $duration s, then $samples timed commands" \
    "(about $estimate s)" >&2
for peer in "${peers[@]}"; do
    extra=()
    [ "$peer" != host ] || extra=(--transcript "$raw/host-sim.log")
    peer_command "$peer" "$raw/$peer.json" seconds "$duration"
    launch "$peer" "${extra[@]}" -- "${cmd[@]}"
done
"$build/bin/bench_host" --pacing-only "$duration" --out "$raw/baseline.json" \
    >"$raw/baseline.out" 2>"$raw/baseline.err" &
pids+=($!)
names+=(baseline)
wait_all

# 2 and 3. Per cycle: a short and a long run of each peer, side by side.
short_cycles=2
long_cycles=$((short_cycles + profile_cycles))
profile_args=()
if [ "$profile_cycles" -gt 0 ]; then
    for tool in strace callgrind; do
        echo "run.sh: ${peers[*]} under $tool, $short_cycles and $long_cycles cycles" >&2
        for peer in "${peers[@]}"; do
            for length in short long; do
                cycles=$short_cycles
                [ "$length" = short ] || cycles=$long_cycles
                name=$peer-$tool-$length
                if [ "$tool" = strace ]; then
                    wrapper=(strace -c -f -o "$raw/$name.txt")
                else
                    wrapper=(valgrind --tool=callgrind --callgrind-out-file="$raw/$name.callgrind")
                fi
                peer_command "$peer" "$raw/$name.json" cycles "$cycles"
                launch "$name" -- "${wrapper[@]}" "${cmd[@]}"
            done
        done
        wait_all
    done
    profile_args=(--profiles "$raw")
fi
trap - INT TERM

# 4. What a user of psuctl waits for, one run after the other (each on its own listed port).
timing_args=()
if [ "$timing_runs" -gt 0 ]; then
    echo "run.sh: psuctl's user-visible timings, $timing_runs runs each (about" \
        "$((timing_runs * 17)) s)" >&2
    bash "$here/timings.sh" --runs "$timing_runs" --out "$raw/timings.json" >"$raw/timings.md"
    timing_args=(--timings "$raw/timings.json")
fi

pyvisa_args=(--pyvisa-skipped "$pyvisa_skipped")
[ -n "$pyvisa_skipped" ] || pyvisa_args=(--pyvisa "$raw/pyvisa.json")
# -B: no bytecode cache beside the sources for the module report.py imports.
"$python" -B "$here/report.py" --host "$raw/host.json" --single "$raw/single.json" \
    --twothread "$raw/twothread.json" "${pyvisa_args[@]}" "${profile_args[@]}" \
    --baseline "$raw/baseline.json" --transcript "$raw/host-sim.log" --results "$results" \
    "${timing_args[@]}" \
    --build-type "${build_type:-?}" --args "${shown_args[*]}" --source "$source_rev"
echo "run.sh: table written to $results; raw data in $raw" >&2
