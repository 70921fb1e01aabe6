#!/usr/bin/env bash
# Soak run: psuctl polls the simulator for a while with every fault kind mixed in (dropped,
# late, split and garbage replies, CRLF endings, the port vanishing and coming back) while it
# queues a host command every 500 ms; its output is JSON Lines (--format json) beside the CSV.
# Then reports, and fails (a FAIL line in REPORT.md, a non-zero exit) on: a published value the
# simulator did not answer in its cycle (truth_check); a cycle rate below what the pause, the
# reply wait and the faults predict, less a margin (MYDMM_SOAK_RATE_MARGIN, default 0.2); a
# vanish without its return; psuctl's command account not matching the wire command by command;
# resident memory growing by 1 KiB/h or more after warm-up (1 KiB per 10,000 cycles accelerated)
# without holding its level over the second half; a crash. scripts/soak_check.py has the rules.
#   bash scripts/soak.sh [minutes]     (default 10; results in build/soak/)
#   bash scripts/soak.sh --accelerated MINUTES   (results in build/soak-accelerated/)
# MYDMM_SOAK_CYCLES=N ends the run after N published cycles, or at MINUTES, whichever comes first.
# MYDMM_SOAK_REPORT_ONLY=1 writes the report again from the files of a run in the results folder
# (MYDMM_SOAK_DIR), with the options of the mode and minutes given.
# --accelerated runs psuctl's session in soak_host with the driver's pause and reply wait divided
# by MYDMM_SOAK_SCALE (default 100: 1 ms and 20 ms), the simulator's reply delay and split gap
# divided alike to the microsecond (0.15 ms and 0.1 ms: the faults keep their proportion to the
# pause and the reply wait), its vanish times to the millisecond, and a command every 10 ms
# (the fastest psuctl takes); the report then also gives growth per 10,000 cycles and the main
# heap's shape (mallinfo2: in use, free, untouched top) against cycles.
# The run uses a copy of the binaries in the results folder (run/), so that the tree can be
# rebuilt while it goes on.
# MYDMM_SOAK_ALLOCATOR=plain runs the host with glibc's per-thread caches (by default without).
# With MYDMM_SOAK_MASSIF=1 psuctl runs under valgrind's massif and the report adds the useful
# heap (what the program holds, without the allocator's caches) from massif's snapshots.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
. "$top/scripts/build.sh"
mydmm_install_deps >&2

accelerated=0
if [ "${1:-}" = --accelerated ]; then
    accelerated=1
    shift
    [ $# -ge 1 ] || { echo "usage: $0 --accelerated MINUTES" >&2; exit 2; }
fi
minutes=${1:-10}
scale=1
default_out=$top/build/soak
if [ "$accelerated" = 1 ]; then
    scale=${MYDMM_SOAK_SCALE:-100}
    default_out=$top/build/soak-accelerated
fi
out=${MYDMM_SOAK_DIR:-$default_out}
mkdir -p "$out"
mydmm_build release psuctl psu-sim soak_host truth_check >&2
build=$(mydmm_build_dir release)
bin=$build/bin
usb_id=$(mydmm_cache_value release MYDMM_USB_ID)

# A real-time length divided by the scale: whole milliseconds, 1 at least, for the port's times;
# to the microsecond for the reply times, which psu-sim takes in fractions of a millisecond.
scaled() { echo $(( $1 / scale > 0 ? $1 / scale : 1 )); }
scaled_fine() { awk -v v="$1" -v s="$scale" 'BEGIN { printf "%.3f\n", v / s }'; }
command_every=$(( 500 / scale >= 10 ? 500 / scale : 10 ))
stats_every=10
[ "$accelerated" = 1 ] && stats_every=5
# The first vanish no sooner than 10 s after the start: a host under valgrind takes seconds to
# open the port, and a port gone before it is opened ends the run.
vanish_after=$(scaled 120000)
[ "$vanish_after" -ge 10000 ] || vanish_after=10000
# A name of its own (psu-sim picks one no other run holds): soaks, tests and README runs go on
# side by side.
faults=(--drop-every 17 --delay "$(scaled_fine 15)" --split 5 --split-gap "$(scaled_fine 10)"
        --garbage-every 11 --crlf --vanish-every "$(scaled 120000)" --return-after "$(scaled 3000)")
sim_args=(--listed auto --usb "$usb_id" --load 10 "${faults[@]}" --vanish-after "$vanish_after"
          --transcript "$out/transcript.log")
host_args=(--usb --reconnect --command-every "$command_every" --duration $((minutes * 60))
           --stats-every "$stats_every" --csv "$out/cycles.csv" --format json --voltage 5 --current 1
           --output on)
[ -n "${MYDMM_SOAK_CYCLES:-}" ] && host_args+=(--cycles "$MYDMM_SOAK_CYCLES")

# glibc's per-thread caches fill slowly when one thread frees what another allocated (the
# worker's queued signals): resident memory then rises a page now and then for hours, bounded
# but never flat, though the program holds no more (bench/SOAK.md). The host runs without them,
# as the service unit runs psuctl; MYDMM_SOAK_ALLOCATOR=plain keeps them.
allocator=${MYDMM_SOAK_ALLOCATOR:-no-thread-cache}
host_env=()
if [ "$allocator" != plain ]; then
    allocator=no-thread-cache
    host_env=(env GLIBC_TUNABLES=glibc.malloc.tcache_count=0)
fi

rc=0
if [ "${MYDMM_SOAK_REPORT_ONLY:-0}" = 1 ]; then
    # The report again from the files of a run in $out (the same options): psuctl's exit code
    # as the run kept it, if it did.
    rc=$(cat "$out/exit_code" 2>/dev/null || echo unknown)
else
    # Nothing of an earlier run may be counted in this one's report.
    rm -f "$out/transcript.log" "$out/cycles.csv" "$out/psuctl.out" "$out/psuctl.err" \
          "$out/REPORT.md" "$out/massif.out" "$out/exit_code" "$out/COMMIT"
    touch "$out/psuctl.out" "$out/psuctl.err"
    git -C "$top" describe --always --dirty >"$out/COMMIT" 2>/dev/null || true
    # The binaries of this run, apart from the build tree; psuctl finds its plug-in beside them.
    run=$out/run
    rm -rf "$run"
    mkdir -p "$run/bin" "$run/plugins" "$run/lib"
    cp "$bin/psu-sim" "$bin/psuctl" "$bin/soak_host" "$run/bin/"
    cp "$build/plugins/libMyDmm.so" "$run/plugins/"
    cp -P "$build"/tools/serialdevice/libMyDmmSerial.so* "$run/lib/"
    export LD_LIBRARY_PATH=$run/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

    echo "soak: ${minutes} min, results in $out" >&2
    host=("$run/bin/psuctl")
    [ "$accelerated" = 1 ] && host=("$run/bin/soak_host" --time-scale "$scale")
    if [ "${MYDMM_SOAK_MASSIF:-0}" = 1 ]; then
        # valgrind has an allocator of its own.
        command -v valgrind >/dev/null || mydmm_install_deps valgrind >&2
        host=(valgrind --tool=massif --time-unit=ms --max-snapshots=400 --detailed-freq=1000000
              "--massif-out-file=$out/massif.out" "${host[@]}")
    else
        host=("${host_env[@]}" "${host[@]}")
    fi
    "$run/bin/psu-sim" "${sim_args[@]}" --exec -- "${host[@]}" "${host_args[@]}" \
        >"$out/psuctl.out" 2>"$out/psuctl.err" || rc=$?
    echo "$rc" >"$out/exit_code"
fi

# The report is written whatever happened to psuctl: a missing file counts as nothing.
count() { # count PATTERN FILE: matching lines, 0 when the file is missing
    [ -f "$2" ] || { echo 0; return; }
    grep -c -E "$1" "$2" || true
}
lines=0
[ -f "$out/cycles.csv" ] && lines=$(wc -l <"$out/cycles.csv")
cycles=$((lines > 0 ? lines - 1 : 0)) # without the header
queued=$(sed -n "s/^psuctl: commands queued: \([0-9]*\)$/\1/p" "$out/psuctl.err" | tail -n 1)
# psuctl's own account of every command it accepted (the options' settings too).
own=$(sed -n 's/^psuctl: commands accepted: \([0-9]*\), written: \([0-9]*\), not delivered: \([0-9]*\), not run: \([0-9]*\)$/\1 \2 \3 \4/p' \
    "$out/psuctl.err" | tail -n 1)
unwritten=0
[ -n "$own" ] && read -r _ _ own_lost own_not_run <<<"$own" && unwritten=$((own_lost + own_not_run))
crashes=$(count 'Segmentation|AddressSanitizer|runtime error|Aborted|Invalid (read|write|free)' \
    "$out/psuctl.err")
# How psuctl ended: a port it could not open is no crash, and is said as such; a signal is.
ended="exit code $rc"
if [ "$rc" = unknown ]; then
    # A report made afterwards of a run whose exit code was not kept: its end is in its log.
    if grep -q '^psuctl: cycles published:' "$out/psuctl.err"; then
        rc=0
        [ "$unwritten" -gt 0 ] && rc=1
        ended="not kept; psuctl printed its summary and closed"
    elif ! grep -q '^[^ ]* CHILD ' "$out/transcript.log" 2>/dev/null; then
        # A copy of a run still going, or one cut short: no end to judge, which fails it.
        rc=255
        ended="not kept; the run is still going or was cut (no end in the transcript)"
    else
        rc=255
        ended="not kept; psuctl printed no summary"
        crashes=$((crashes + 1))
    fi
fi
case $rc in
    0) [ "$ended" = "exit code 0" ] && ended="0" ;;
    4) ended="4: psuctl could not open its port ($(grep -m1 -E 'cannot open|not listed' \
           "$out/psuctl.err" | sed 's/^psuctl: //' || true))" ;;
    130) ended="130: interrupted" ;;
    1) [ "$unwritten" -gt 0 ] && [ "$ended" = "exit code 1" ] && ended="1: commands were not delivered or not run, which ends a psuctl run as failed" ;;
    255) ;;
    *) [ "$rc" -gt 128 ] && { ended="$rc: killed by signal $((rc - 128))"; crashes=$((crashes + 1)); } ;;
esac

# Heap in use is glibc's mallinfo2(): it also counts freed chunks that the allocator keeps in
# per-thread caches, which fill slowly when one thread frees what another allocated (the
# worker's queued signals), so a slow rise there is not yet a leak; valgrind --tool=massif on
# psuctl tells the two apart (MYDMM_SOAK_MASSIF=1).
# Least-squares slope per hour of y over t (hours) from index FROM to TO - 1, in awk.
slope_awk='
    function slope(t, y, from, to,    i, m, st, sy, stt, sty, d) {
        m = to - from; st = sy = stt = sty = 0
        for (i = from; i < to; ++i) { st += t[i]; sy += y[i]; stt += t[i] * t[i]; sty += t[i] * y[i] }
        d = m * stt - st * st
        return d == 0 ? 0 : (m * sty - st * sy) / d
    }
    function median(a, from, to,    i, j, m, x, b) {
        m = 0; for (i = from; i < to; ++i) b[m++] = a[i]
        for (i = 1; i < m; ++i) { x = b[i]; for (j = i - 1; j >= 0 && b[j] > x; --j) b[j + 1] = b[j]; b[j + 1] = x }
        return m % 2 ? b[int(m / 2)] : (b[m / 2 - 1] + b[m / 2]) / 2
    }
    # c[i]: the cycle (in 10,000s) at time t[i], between the stats lines (times st, cycles sc).
    function to_cycles(t, n, st, sc, ns, c,    i, j) {
        j = 0
        for (i = 0; i < n; ++i) {
            while (j + 1 < ns && st[j + 1] <= t[i]) ++j
            if (j + 1 < ns && st[j + 1] > st[j] && t[i] > st[j])
                c[i] = sc[j] + (sc[j + 1] - sc[j]) * (t[i] - st[j]) / (st[j + 1] - st[j])
            else
                c[i] = sc[j]
            c[i] /= 10000.0
        }
    }'
# Growth of one statistic after warm-up: the first fifth of the samples, and at least until the
# driver keeps its full set of published records (32 cycles) twice over. Given as the slope over
# all samples after warm-up and over their second half, which shows whether a rise levels off.
growth() {
    { grep -o "stats uptime_ms=[0-9]* .*" "$out/psuctl.err" || true; } | awk -v key="$1" "$slope_awk"'
        { delete v; for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
          if (!(key in v)) next
          t[n] = v["uptime_ms"] / 3600000.0; y[n] = v[key]; c[n] = v["cycles"]; ++n }
        END {
            if (n == 0) { print "n/a (not in the stats lines)"; exit }
            s = int(n / 5); while (s < n && c[s] < 64) ++s
            if (n - s < 10) { print "n/a (run longer)"; exit }
            h = s + int((n - s) / 2)
            min = max = y[s]; for (i = s; i < n; ++i) { if (y[i] < min) min = y[i]; if (y[i] > max) max = y[i] }
            printf "%.1f/h, second half %.1f/h (after warm-up: %s to %s)\n", slope(t, y, s, n),
                   slope(t, y, h, n), min, max
        }'
}

# Growth of one figure per 10,000 cycles: from the stats lines, or from the heap-shape lines of
# soak_host (prefix "malloc"), whose times are mapped to cycles through the stats lines. The same
# warm-up rule as growth(); the slope over all samples after it and over their second half.
# "medians" compares the medians of the two halves, which a figure that swings with the port's
# state (records and buffers go while it is closed) needs more than a slope.
growth_per_cycles() { # KEY [PREFIX]
    { grep -o -E "(stats|malloc) uptime_ms=[0-9]* .*" "$out/psuctl.err" || true; } \
        | awk -v key="$1" -v prefix="${2:-stats}" "$slope_awk"'
        { delete v; for (i = 2; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
          if ($1 == "stats") { st[ns] = v["uptime_ms"]; sc[ns] = v["cycles"]; ++ns }
          if ($1 == prefix && (key in v)) { t[n] = v["uptime_ms"]; y[n] = v[key]; ++n } }
        END {
            if (n == 0 || ns == 0) { print "n/a (not in the lines)"; exit }
            to_cycles(t, n, st, sc, ns, c)
            s = int(n / 5); while (s < n && c[s] < 0.0064) ++s
            if (n - s < 10) { print "n/a (run longer)"; exit }
            h = s + int((n - s) / 2)
            min = max = y[s]; for (i = s; i < n; ++i) { if (y[i] < min) min = y[i]; if (y[i] > max) max = y[i] }
            printf "%.1f per 10,000 cycles, second half %.1f; medians of the halves %.0f then %.0f (after warm-up at cycle %d: %s to %s)\n",
                   slope(c, y, s, n), slope(c, y, h, n), median(y, s, h), median(y, h, n),
                   c[s] * 10000, min, max
        }'
}

# massif's snapshots against cycles: their times (ms since valgrind started psuctl) are mapped to
# cycles through the stats lines; medians of the two halves after warm-up, the last 2 % left out.
massif_per_cycles() {
    [ -f "$out/massif.out" ] || { echo "n/a"; return; }
    { grep -o -E "stats uptime_ms=[0-9]* cycles=[0-9]*" "$out/psuctl.err" | tr '=' ' ' \
          | awk '{ print "S", $3, $5 }' || true
      awk -F= '$1 == "time" { t = $2 } $1 == "mem_heap_B" { print "M", t, $2 }' "$out/massif.out"
    } | awk "$slope_awk"'
        $1 == "S" { st[ns] = $2; sc[ns] = $3; ++ns }
        $1 == "M" { t[n] = $2; y[n] = $3; ++n }
        END {
            if (n < 20 || ns < 2) { print "n/a (run longer)"; exit }
            to_cycles(t, n, st, sc, ns, c)
            end = t[n - 1]; s = 0; while (s < n && t[s] < end / 5) ++s
            while (n > s && t[n - 1] > end * 0.98) --n
            if (n - s < 10) { print "n/a (run longer)"; exit }
            h = s + int((n - s) / 2)
            m1 = median(y, s, h); m2 = median(y, h, n)
            dc = (c[h] + c[n - 1]) / 2 - (c[s] + c[h - 1]) / 2
            printf "medians %.0f then %.0f: %.1f per 10,000 cycles (slope %.1f; after warm-up, %d snapshots)\n",
                   m1, m2, (dc > 0 ? (m2 - m1) / dc : 0), slope(c, y, s, n), n - s
        }'
}

# massif's snapshots: time in ms and useful heap in bytes. The heap swings with the port's state
# (records and buffers go while it is closed), so medians tell more than a slope: the median of
# each half after the same warm-up rule by time, with the last 2 % of the time left out, where
# psuctl shuts down and frees everything.
massif_growth() {
    [ -f "$out/massif.out" ] || { echo "n/a"; return; }
    awk -F= "$slope_awk"'
        $1 == "time" { time = $2 / 3600000.0 }
        $1 == "mem_heap_B" { tt[n] = time; y[n] = $2; ++n }
        END {
            # A run that ended at once has many snapshots of its start-up and nothing to compare.
            if (n < 20 || tt[n - 1] < 10 / 60.0) { print "n/a (run longer)"; exit }
            end = tt[n - 1]; s = 0; while (s < n && tt[s] < end / 5) ++s
            while (n > s && tt[n - 1] > end * 0.98) --n
            if (n - s < 10) { print "n/a (run longer)"; exit }
            h = s + int((n - s) / 2)
            m1 = median(y, s, h); m2 = median(y, h, n)
            dt = (tt[h] + tt[n - 1]) / 2 - (tt[s] + tt[h - 1]) / 2
            printf "medians %.0f then %.0f, %.1f/h (slope %.1f/h; after warm-up, %d snapshots)\n",
                   m1, m2, (dt > 0 ? (m2 - m1) / dt : 0), slope(tt, y, s, n), n - s
        }' "$out/massif.out"
}

# The checks that can fail a soak (scripts/soak_check.py): values against the simulator's
# answers, the cycle rate against what the timings and faults predict, vanishes and returns,
# psuctl's command account against the wire, and the growth of resident memory.
pause_ms=$(( 100 / scale > 0 ? 100 / scale : 1 ))        # the driver's, as soak_host divides them
reply_wait_ms=$(( 2000 / scale > 0 ? 2000 / scale : 1 ))
check_args=(--transcript "$out/transcript.log" --jsonl "$out/psuctl.out" --err "$out/psuctl.err"
            --truth-check "$bin/truth_check" --pause-ms "$pause_ms" --reply-wait-ms "$reply_wait_ms"
            --command-every "$command_every" "${faults[@]}")
[ "$accelerated" = 1 ] && check_args+=(--accelerated)
[ -n "${MYDMM_SOAK_RATE_MARGIN:-}" ] && check_args+=(--margin "$MYDMM_SOAK_RATE_MARGIN")
check_rc=0
checks=$(nice python3 "$top/scripts/soak_check.py" "${check_args[@]}") || check_rc=$?
failures=$(printf '%s\n' "$checks" | sed -n 's/^FAIL\t//p')
nl=$'\n'
{ [ "$check_rc" -eq 0 ] || [ -n "$failures" ]; } \
    || failures+="${failures:+$nl}the checks could not run (exit $check_rc)"
[ "$crashes" -eq 0 ] || failures+="${failures:+$nl}$crashes crash(es): see psuctl.err"
# psuctl ends a run in which commands were not delivered or not run with 1; in a soak that is
# expected, the command check judges them.
{ [ "$rc" = 0 ] || { [ "$rc" = 1 ] && [ "$unwritten" -gt 0 ]; }; } \
    || failures+="${failures:+$nl}psuctl ended with $ended"

report="$out/REPORT.md"
{
    echo "# Soak report"
    echo
    if [ -z "$failures" ]; then
        echo "PASS: every check held."
    else
        printf '%s\n' "$failures" | sed 's/^/FAIL: /'
    fi
    echo
    echo "| What | Result |"
    echo "|---|---|"
    echo "| Duration | ${minutes} min |"
    [ "$accelerated" = 1 ] && echo "| Time scale | 1/$scale: $(sed -n 's/^psuctl: time scale [^:]*: //p' "$out/psuctl.err" | head -n 1); simulator ${faults[*]} |"
    [ "$accelerated" = 1 ] || echo "| Simulator's faults | ${faults[*]} |"
    echo "| Host's allocator | glibc, $( [ "$allocator" = plain ] && echo "as it comes" || echo "without per-thread caches (GLIBC_TUNABLES=glibc.malloc.tcache_count=0)") |"
    echo "| Exit code of psuctl | $ended |"
    echo "| Poll cycles published (CSV rows) | $cycles |"
    echo "| Host commands queued | ${queued:-?} |"
    printf '%s\n' "$checks" | awk -F'\t' '$1 == "ROW" { printf "| %s | %s |\n", $2, $3 }'
    echo "| Crashes | $crashes |"
    echo "| Heap in use (bytes) | $(growth heap_bytes) |"
    echo "| Resident memory (KiB) | $(growth rss_kb) |"
    echo "| of it anonymous: heap, stacks, arenas (KiB) | $(growth rss_anon_kb) |"
    echo "| of it mapped files: code and data of the libraries (KiB) | $(growth rss_file_kb) |"
    echo "| Open descriptors | $(growth fds) |"
    echo "| Threads | $(growth threads) |"
    [ "${MYDMM_SOAK_MASSIF:-0}" = 1 ] && echo "| Useful heap, massif (bytes) | $(massif_growth) |"
    if [ "$accelerated" = 1 ]; then
        echo "| Resident memory per 10,000 cycles (KiB) | $(growth_per_cycles rss_kb) |"
        echo "| of it anonymous (KiB) | $(growth_per_cycles rss_anon_kb) |"
        echo "| Heap in use, mallinfo2 (bytes) per 10,000 cycles | $(growth_per_cycles in_use malloc) |"
        echo "| Main heap's untouched top (bytes) per 10,000 cycles | $(growth_per_cycles top malloc) |"
        echo "| Heap from the system (bytes) per 10,000 cycles | $(growth_per_cycles arena malloc) |"
        [ "${MYDMM_SOAK_MASSIF:-0}" = 1 ] && echo "| Useful heap, massif (bytes) per 10,000 cycles | $(massif_per_cycles) |"
    fi
    true
} >"$report"
cat "$report"
[ -z "$failures" ]
