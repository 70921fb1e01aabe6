#!/usr/bin/env bash
# Soak run: psuctl polls the simulator for a while with every fault kind mixed in (dropped,
# late, split and garbage replies, CRLF endings, the port vanishing and coming back) while it
# queues a host command every 500 ms. Then reports cycles completed, host commands queued, seen
# on the wire and reported as not delivered, crashes, and the growth of resident memory, heap in
# use, descriptors and threads after warm-up. It fails on a crash, and when the commands do not
# add up: every one queued either reached the wire or was reported.
#   bash scripts/soak.sh [minutes]     (default 10; results in build/soak/)
# With MYDMM_SOAK_MASSIF=1 psuctl runs under valgrind's massif and the report adds the useful
# heap (what the program holds, without the allocator's caches) from massif's snapshots.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
. "$top/scripts/build.sh"
mydmm_install_deps >&2

minutes=${1:-10}
out=${MYDMM_SOAK_DIR:-$top/build/soak}
mkdir -p "$out"
mydmm_build release psuctl psu-sim >&2
bin=$(mydmm_build_dir release)/bin
usb_id=$(mydmm_cache_value release MYDMM_USB_ID)

# A name of its own (psu-sim picks one no other run holds): soaks, tests and README runs go on
# side by side.
sim_args=(--listed auto --usb "$usb_id" --load 10
          --drop-every 17 --delay 15 --split 5 --garbage-every 11 --crlf
          --vanish-every 120000 --return-after 3000
          --transcript "$out/transcript.log")
host_args=(--usb --reconnect --command-every 500 --duration $((minutes * 60))
           --stats-every 10 --csv "$out/cycles.csv" --voltage 5 --current 1 --output on)

# Nothing of an earlier run may be counted in this one's report.
rm -f "$out/transcript.log" "$out/cycles.csv" "$out/psuctl.out" "$out/psuctl.err" "$out/REPORT.md" \
      "$out/massif.out"
touch "$out/psuctl.out" "$out/psuctl.err"

echo "soak: ${minutes} min, results in $out" >&2
rc=0
host=("$bin/psuctl")
if [ "${MYDMM_SOAK_MASSIF:-0}" = 1 ]; then
    command -v valgrind >/dev/null || mydmm_install_deps valgrind >&2
    host=(valgrind --tool=massif --time-unit=ms --max-snapshots=400 --detailed-freq=1000000
          "--massif-out-file=$out/massif.out" "$bin/psuctl")
fi
"$bin/psu-sim" "${sim_args[@]}" --exec -- "${host[@]}" "${host_args[@]}" \
    >"$out/psuctl.out" 2>"$out/psuctl.err" || rc=$?

# The report is written whatever happened to psuctl: a missing file counts as nothing.
count() { # count PATTERN FILE: matching lines, 0 when the file is missing
    [ -f "$2" ] || { echo 0; return; }
    grep -c -E "$1" "$2" || true
}
lines=0
[ -f "$out/cycles.csv" ] && lines=$(wc -l <"$out/cycles.csv")
cycles=$((lines > 0 ? lines - 1 : 0)) # without the header
queued=$(sed -n "s/^psuctl: commands queued: \([0-9]*\)$/\1/p" "$out/psuctl.err" | tail -n 1)
# Every queued command sets a voltage from 1 to 2.999 V (the one of --voltage 5 is not counted);
# the driver either puts it on the wire or reports it.
exercise='VOLTage [12](\.[0-9]+)?$'
on_wire=$(count " RX $exercise" "$out/transcript.log")
reported=$(count "^psuctl: command not delivered: $exercise" "$out/psuctl.err")
vanished=$(count 'port .* vanished' "$out/psuctl.err")
returned=$(count 'is back after' "$out/psuctl.err")
crashes=$(count 'Segmentation|AddressSanitizer|runtime error|Aborted' "$out/psuctl.err")
[ "$rc" -eq 0 ] || crashes=$((crashes + 1))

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

# massif's snapshots: time in ms and useful heap in bytes. The heap swings with the port's state
# (records and buffers go while it is closed), so medians tell more than a slope: the median of
# each half after the same warm-up rule by time, with the last 2 % of the time left out, where
# psuctl shuts down and frees everything.
massif_growth() {
    [ -f "$out/massif.out" ] || { echo "n/a"; return; }
    awk -F= "$slope_awk"'
        function median(a, from, to,    i, j, k, m, x, b) {
            m = 0; for (i = from; i < to; ++i) b[m++] = a[i]
            for (i = 1; i < m; ++i) { x = b[i]; for (j = i - 1; j >= 0 && b[j] > x; --j) b[j + 1] = b[j]; b[j + 1] = x }
            return m % 2 ? b[int(m / 2)] : (b[m / 2 - 1] + b[m / 2]) / 2
        }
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

report="$out/REPORT.md"
{
    echo "# Soak report"
    echo
    echo "| What | Result |"
    echo "|---|---|"
    echo "| Duration | ${minutes} min |"
    echo "| Exit code of psuctl | $rc |"
    echo "| Poll cycles published | $cycles |"
    echo "| Host commands queued | ${queued:-?} |"
    echo "| Host commands seen on the wire | $on_wire |"
    echo "| Host commands reported not delivered | $reported |"
    echo "| Port vanished / came back | $vanished / $returned |"
    echo "| Crashes | $crashes |"
    echo "| Heap in use (bytes) | $(growth heap_bytes) |"
    echo "| Resident memory (KiB) | $(growth rss_kb) |"
    echo "| of it anonymous: heap, stacks, arenas (KiB) | $(growth rss_anon_kb) |"
    echo "| of it mapped files: code and data of the libraries (KiB) | $(growth rss_file_kb) |"
    echo "| Open descriptors | $(growth fds) |"
    echo "| Threads | $(growth threads) |"
    [ "${MYDMM_SOAK_MASSIF:-0}" = 1 ] && echo "| Useful heap, massif (bytes) | $(massif_growth) |"
} >"$report"
cat "$report"

[ "$crashes" -eq 0 ] && [ -n "$queued" ] && [ "$queued" -eq $((on_wire + reported)) ]
