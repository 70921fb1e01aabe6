#!/usr/bin/env bash
# What psuctl costs per poll cycle against the benchmark host (bench_host): user-space
# instructions under callgrind, umockdev's wrappers apart, for each output format. Each peer runs
# twice under its own psu-sim on a listed port, side by side, for a short and a long number of
# cycles; the difference divided by the difference of cycles is one cycle's, so that start-up and
# shutdown cancel out (as run.sh takes its profiles). Builds on the release preset unless told
# which psuctl to measure, then prints a Markdown table. Figures depend on the machine and the
# build; this is not a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

formats=table,json,csv
short=2
extra=20
psuctl=
label=
sim_args=()
psuctl_args=()
first_port=231

usage() {
    cat <<EOF
Usage: bash bench/e2e/psuctl_cost.sh [options]
  --formats LIST    comma-separated, of table, json, csv (default $formats)
  --cycles N        the long runs poll N cycles more than the short ones (default $extra)
  --psuctl PATH     measure this psuctl (it loads the plug-in beside its folder) instead of
                    the build's, e.g. a copy of another revision's build, for before and after
  --label TEXT      added to each psuctl row's name, such as " (before)"
  --sim-arg OPT     pass an option to every simulator (repeat), e.g. --sim-arg=--noise=0.01
  --psuctl-arg OPT  pass an option to psuctl (repeat), e.g. --psuctl-arg=--output=on
  --first-port N    listed ports ttyACM<N> and up, one per run (default $first_port)
Raw data (callgrind files, outputs) stay in build/release/bench-psuctl-cost.
EOF
}

while [ $# -gt 0 ]; do
    case "$1" in
    --formats) formats=$2; shift 2 ;;
    --cycles) extra=$2; shift 2 ;;
    --psuctl) psuctl=$2; shift 2 ;;
    --label) label=$2; shift 2 ;;
    --sim-arg) sim_args+=("$2"); shift 2 ;;
    --sim-arg=*) sim_args+=("${1#--sim-arg=}"); shift ;;
    --psuctl-arg) psuctl_args+=("$2"); shift 2 ;;
    --psuctl-arg=*) psuctl_args+=("${1#--psuctl-arg=}"); shift ;;
    --first-port) first_port=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "psuctl_cost.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done
for number in "$extra" "$first_port"; do
    if ! [[ $number =~ ^[0-9]+$ ]] || [ "$number" -lt 1 ]; then
        echo "psuctl_cost.sh: --cycles and --first-port take a whole number of at least 1" >&2
        exit 2
    fi
done
IFS=, read -r -a format_list <<<"$formats"
for format in "${format_list[@]}"; do
    case "$format" in
    table | json | csv) ;;
    *) echo "psuctl_cost.sh: unknown format $format" >&2; exit 2 ;;
    esac
done

# shellcheck source=../../scripts/deps.sh
. "$top/scripts/deps.sh"
# shellcheck source=../../scripts/build.sh
. "$top/scripts/build.sh"
mydmm_install_deps python3 valgrind >&2
mydmm_build release psuctl psu-sim bench_host MyDmm >&2
build=$(mydmm_build_dir release)
usb_id=$(mydmm_cache_value release MYDMM_USB_ID)
[ -n "$usb_id" ] || { echo "psuctl_cost.sh: MYDMM_USB_ID is missing from the build's cache" >&2; exit 1; }
[ -n "$psuctl" ] || psuctl=$build/bin/psuctl
[ -x "$psuctl" ] || { echo "psuctl_cost.sh: $psuctl is not a program" >&2; exit 1; }

raw=$build/bench-psuctl-cost
mkdir -p "$raw"
rm -f "$raw"/*.callgrind "$raw"/*.out "$raw"/*.err "$raw"/*.json
long=$((short + extra))

pids=()
names=()
port=$first_port
# launch NAME COMMAND...: COMMAND under callgrind, under its own simulator and test bed.
launch() {
    local name=$1
    shift
    "$build/bin/psu-sim" --listed "ttyACM$port" --usb "$usb_id" --quiet "${sim_args[@]}" \
        --exec -- valgrind --tool=callgrind --callgrind-out-file="$raw/$name.callgrind" "$@" \
        >"$raw/$name.out" 2>"$raw/$name.err" &
    pids+=($!)
    names+=("$name")
    port=$((port + 1))
}
trap 'for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done; exit 130' INT TERM

echo "psuctl_cost.sh: bench_host and psuctl ($formats) under callgrind, $short and $long" \
    "cycles, side by side" >&2
for length in short long; do
    cycles=$short
    [ "$length" = short ] || cycles=$long
    launch "host-$length" "$build/bin/bench_host" --poll-cycles "$cycles" --samples 0 \
        --warmup-cycles 3 --out "$raw/host-$length.json"
    for format in "${format_list[@]}"; do
        launch "psuctl-$format-$length" "$psuctl" --usb --cycles "$cycles" --format "$format" \
            "${psuctl_args[@]}"
    done
done
failed=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "psuctl_cost.sh: the ${names[$i]} run failed:" >&2
        tail -n 5 "$raw/${names[$i]}.err" >&2
        failed=1
    fi
done
trap - INT TERM
[ "$failed" -eq 0 ] || exit 1

# -B: no bytecode cache beside the sources for the module imported.
PYTHONPATH=$here python3 -B - "$raw" "$short" "$long" "$label" "${format_list[@]}" <<'EOF'
import sys

from profiles import callgrind_costs, per_cycle

raw, short, long, label = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rows = [("bench_host", "host")] + [(f"psuctl --format {f}{label}", f"psuctl-{f}")
                                   for f in sys.argv[5:]]
figures = {}
for title, name in rows:
    short_total, short_wrappers = callgrind_costs(f"{raw}/{name}-short.callgrind")
    long_total, long_wrappers = callgrind_costs(f"{raw}/{name}-long.callgrind")
    total = per_cycle(short_total, long_total, short, long)
    wrappers = per_cycle(short_wrappers, long_wrappers, short, long)
    figures[name] = (total, wrappers)
host = figures["host"][0] - figures["host"][1]
print("| Peer | Instructions per cycle, umockdev's wrappers excluded | × bench_host "
      "| With the wrappers | The wrappers |")
print("|---|---|---|---|---|")
for title, name in rows:
    total, wrappers = figures[name]
    print(f"| {title} | {(total - wrappers) / 1000:.1f} k | {(total - wrappers) / host:.3f} "
          f"| {total / 1000:.1f} k | {wrappers / 1000:.1f} k |")
EOF
