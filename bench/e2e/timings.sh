#!/usr/bin/env bash
# User-visible timings of psuctl against psu-sim on a listed port (see timings.py): process start
# to the first published cycle, the port's return to the first new cycle with --reconnect, and the
# instrument falling silent to psuctl telling the host. Builds psuctl, psu-sim and the plug-in on
# the release preset unless told which psuctl to time, then prints the Markdown rows. run.sh runs
# it too. Figures depend on the machine; this is not a test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

runs=5
only=start,reconnect,silence
psuctl=
out=
label=

usage() {
    cat <<EOF
Usage: bash bench/e2e/timings.sh [options]
  --runs N        runs of each timing (default $runs); median, min and max are reported
  --only LIST     comma-separated, of start, reconnect, silence (default all)
  --psuctl PATH   time this psuctl (it loads the plug-in beside its folder) instead of the
                  build's, e.g. a copy of another revision's build, for before and after
  --label TEXT    added to each row's name, such as " (before)"
  --out FILE      also write the results as JSON
Raw data (transcripts, start stamps) stay in build/release/bench-timings.
EOF
}

while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --psuctl) psuctl=$2; shift 2 ;;
    --label) label=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "timings.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done
if ! [[ $runs =~ ^[0-9]+$ ]] || [ "$runs" -lt 1 ]; then
    echo "timings.sh: --runs must be a whole number of at least 1" >&2
    exit 2
fi

# shellcheck source=../../scripts/deps.sh
. "$top/scripts/deps.sh"
# shellcheck source=../../scripts/build.sh
. "$top/scripts/build.sh"
mydmm_install_deps python3 >&2
mydmm_build release psuctl psu-sim MyDmm >&2
build=$(mydmm_build_dir release)
usb_id=$(mydmm_cache_value release MYDMM_USB_ID)
[ -n "$usb_id" ] || { echo "timings.sh: MYDMM_USB_ID is missing from the build's cache" >&2; exit 1; }
[ -n "$psuctl" ] || psuctl=$build/bin/psuctl
[ -x "$psuctl" ] || { echo "timings.sh: $psuctl is not a program" >&2; exit 1; }

args=(--sim "$build/bin/psu-sim" --psuctl "$(cd "$(dirname "$psuctl")" && pwd)/$(basename "$psuctl")"
    --usb-id "$usb_id" --runs "$runs" --only "$only" --work "$build/bench-timings"
    --label "$label")
[ -z "$out" ] || args+=(--out "$out")
# -B: no bytecode cache beside the sources.
/usr/bin/python3 -B "$here/timings.py" "${args[@]}"
