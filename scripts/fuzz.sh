#!/usr/bin/env bash
# Long fuzzing runs: each fuzz target in turn runs for HOURS with libFuzzer's -jobs and -workers,
# one worker per processor, all workers of a target sharing one corpus. The corpus starts from
# the seeds and is kept in build/fuzz-long/<target>/corpus, so that the next run goes on from
# where this one stopped. Then reports for each target the inputs run, the coverage of the
# corpus and the faults found. Fails when a fault was found.
#   bash scripts/fuzz.sh HOURS [TARGET...]
# HOURS may have a fraction (0.25 is 15 minutes). TARGET is receive, commands, sequence,
# psusim (the simulator's command lines) or scpi (the SCPI server's reading of its clients);
# without one all five run. MYDMM_FUZZ_WORKERS sets
# the workers (default: nproc).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
. "$top/scripts/build.sh"

usage() {
    echo "usage: $0 HOURS [receive|commands|sequence|psusim|scpi...]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
hours=$1
shift
seconds=$(awk -v h="$hours" 'BEGIN { if (h + 0 <= 0) exit 1; printf "%d", h * 3600 + 0.5 }') \
    || usage
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(receive commands sequence psusim scpi)
for target in "${targets[@]}"; do
    case $target in
        receive | commands | sequence | psusim | scpi) ;;
        *) usage ;;
    esac
done
workers=${MYDMM_FUZZ_WORKERS:-$(nproc)}

mydmm_install_deps >&2
mydmm_build fuzz "${targets[@]/#/fuzz_}" >&2
bin=$(mydmm_build_dir fuzz)/tests/fuzz
src=$top/tests/fuzz
out=$top/build/fuzz-long

# The seeds and dictionary of each target.
seeds_of() {
    case $1 in
        receive) echo "$src/corpus" ;;
        *) echo "$src/$1_corpus" ;;
    esac
}

# A statistic summed over the workers' logs.
sum_stat() {
    cat "$1"/fuzz-*.log 2>/dev/null | awk -v key="stat::$2:" '$1 == key { s += $2 } END { print s + 0 }'
}

failed=0
summary=()
for target in "${targets[@]}"; do
    work=$out/$target
    mkdir -p "$work/corpus" "$work/artifacts"
    cp -n "$(seeds_of "$target")"/* "$work/corpus/"
    rm -f "$work"/fuzz-*.log
    fuzzer=$bin/fuzz_$target
    echo "fuzz_$target: $workers workers for $seconds s, corpus $work/corpus" >&2
    find "$work/artifacts" -type f | sort >"$work/artifacts.before"
    # Each job runs for the whole time; a job that finds a fault ends and is not replaced, so
    # that a fault shows instead of being buried under further runs.
    (cd "$work" && "$fuzzer" -jobs="$workers" -workers="$workers" -max_total_time="$seconds" \
        -rss_limit_mb=2048 -timeout=10 -dict="$src/$target.dict" -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/run.log" 2>&1) || true
    runs=$(sum_stat "$work" number_of_executed_units)
    # Coverage of the whole corpus, measured by running it once.
    inited=$(cd "$work" && "$fuzzer" -runs=0 -rss_limit_mb=2048 -timeout=10 "$work/corpus" 2>&1 \
        | grep -m1 -E 'INITED|DONE' || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$inited")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$inited")
    files=$(find "$work/corpus" -type f | wc -l)
    find "$work/artifacts" -type f | sort | comm -13 "$work/artifacts.before" - >"$work/faults"
    faults=$(wc -l <"$work/faults")
    rate=$(awk -v r="$runs" -v s="$seconds" -v w="$workers" 'BEGIN { printf "%.0f", r / s / w }')
    line="fuzz_$target: $runs inputs in $seconds s on $workers workers ($rate per second each),"
    line+=" coverage ${cov:-?} edges (${ft:-?} features), corpus $files inputs, crashes $faults"
    summary+=("$line")
    if [ "$faults" -ne 0 ]; then
        failed=1
        sed 's/^/  fault: /' "$work/faults" >&2
    fi
done
printf '%s\n' "${summary[@]}"
exit $failed
