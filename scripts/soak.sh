#!/usr/bin/env bash
# Soak run: psuctl polls the simulator for a while with every fault kind mixed in (dropped,
# late, split and garbage replies, CRLF endings, the port vanishing and coming back) while it
# queues a host command every 500 ms. Then reports cycles completed, host commands queued and
# seen on the wire, crashes, and the growth of resident memory, heap in use, descriptors and
# threads after warm-up.
#   bash scripts/soak.sh [minutes]     (default 10; results in build/soak/)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
mydmm_install_deps >&2

minutes=${1:-10}
build=${MYDMM_BUILD_DIR:-$top/build}/release
out=${MYDMM_SOAK_DIR:-$top/build/soak}
mkdir -p "$out"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$build" -j "$(nproc)" --target psuctl psu-sim >&2

sim_args=(--listed ttyACM40 --usb 0483:5740 --load 10
          --drop-every 17 --delay 15 --split 5 --garbage-every 11 --crlf
          --vanish-every 120000 --return-after 3000
          --transcript "$out/transcript.log")
host_args=(--usb --reconnect --command-every 500 --duration $((minutes * 60))
           --stats-every 10 --csv "$out/cycles.csv" --voltage 5 --current 1 --output on)

echo "soak: ${minutes} min, results in $out" >&2
set +e
"$build/bin/psu-sim" "${sim_args[@]}" --exec -- "$build/bin/psuctl" "${host_args[@]}" \
    >"$out/psuctl.out" 2>"$out/psuctl.err"
rc=$?
set -e

cycles=$(($(wc -l <"$out/cycles.csv") - 1))
queued=$(sed -n "s/^psuctl: commands queued: \([0-9]*\)$/\1/p" "$out/psuctl.err" | tail -n 1)
# Every queued command sets a voltage; the one from --voltage 5 comes on top.
on_wire=$(($(grep -c 'RX VOLTage [0-9]' "$out/transcript.log" || true) - 1))
vanished=$(grep -c 'port .* vanished' "$out/psuctl.err" || true)
returned=$(grep -c 'is back after' "$out/psuctl.err" || true)
crashes=$(grep -c -E 'Segmentation|AddressSanitizer|runtime error|Aborted' "$out/psuctl.err" || true)
[ "$rc" -eq 0 ] || crashes=$((crashes + 1))

# Heap in use is glibc's mallinfo2(): it also counts freed chunks that the allocator keeps in
# per-thread caches, which fill slowly when one thread frees what another allocated (the
# worker's queued signals), so a slow rise there is not yet a leak; valgrind --tool=massif on
# psuctl tells the two apart.
# Least-squares slope per hour of each statistic after warm-up: the first fifth of the samples,
# and at least until the driver keeps its full set of published records (32 cycles) twice over.
growth() {
    grep -o "stats uptime_ms=[0-9]* .*" "$out/psuctl.err" | awk -v key="$1" '
        { for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
          t[n] = v["uptime_ms"] / 3600000.0; y[n] = v[key]; c[n] = v["cycles"]; ++n }
        END {
            s = int(n / 5); while (s < n && c[s] < 64) ++s
            if (n - s < 5) { print "n/a (run longer)"; exit }
            m = n - s; st = sy = stt = sty = 0
            for (i = s; i < n; ++i) { st += t[i]; sy += y[i]; stt += t[i] * t[i]; sty += t[i] * y[i] }
            d = m * stt - st * st
            if (d == 0) { print "n/a"; exit }
            min = max = y[s]; for (i = s; i < n; ++i) { if (y[i] < min) min = y[i]; if (y[i] > max) max = y[i] }
            printf "%.1f/h (after warm-up: %s to %s)\n", (m * sty - st * sy) / d, min, max
        }'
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
    echo "| Port vanished / came back | $vanished / $returned |"
    echo "| Crashes | $crashes |"
    echo "| Heap in use (bytes) | $(growth heap_bytes) |"
    echo "| Resident memory (KiB) | $(growth rss_kb) |"
    echo "| Open descriptors | $(growth fds) |"
    echo "| Threads | $(growth threads) |"
} >"$report"
cat "$report"

[ "$crashes" -eq 0 ] && [ "${queued:-x}" = "$on_wire" ]
