#!/usr/bin/env bash
# Ctrl-C on a psuctl that serves SCPI while a client streams settings: psuctl with --serve and
# --off-on-exit on its built-in simulator, a client sending "OUTP ON" every 50 ms, then SIGINT to
# psuctl's process group (as the terminal sends it) at a random moment of the stream. psuctl
# takes the queued commands back at exit and then switches the output off; a withdraw that freed
# the record the worker held crashed it there.
#
# A run passes when psuctl exits with 130 or 1, no sanitizer reports anything, and "OUTPut OFF"
# reaches the wire (the simulator's transcript) after the signal. Whether the wire ends with it,
# or an "OUTPut ON" still follows, is reported beside: that is an issue of its own. Not part of
# the test run: about 4 s a run on the sanitizer build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

build=$top/build/asan
runs=20
seed=
keep=

usage() {
    cat <<EOF
Usage: bash bench/interrupt/ctrl_c_serve.sh [options]
  --build DIR   the build whose bin/psuctl runs (default build/asan; build it with
                cmake --build --preset asan --target psuctl psu-sim MyDmm)
  --runs N      runs (default $runs)
  --seed N      seed of the moments of the signal (default: a random one, printed)
  --keep DIR    keep each run's transcript, standard error and output in DIR/run-N
Exit status: 0 all runs pass and end with OUTPut OFF; 3 all pass, but in some an OUTPut ON
followed the OUTPut OFF; 1 some run failed; 2 bad usage.
EOF
}

while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "ctrl_c_serve.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
done

psuctl=$build/bin/psuctl
if [ ! -x "$psuctl" ]; then
    echo "ctrl_c_serve.sh: no psuctl at $psuctl" >&2
    exit 2
fi
seed=${seed:-$(( $(od -An -N2 -tu2 /dev/urandom) ))}
RANDOM=$seed
work=$(mktemp -d)
client=
pid=
# The script's own children only: the client, and psuctl's group while a run is on.
cleanup() {
    if [ -n "$client" ]; then
        kill "$client" 2>/dev/null || true
    fi
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -KILL -- "-$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The umockdev preload comes before the sanitizer's runtime in the child's library list, which
# the runtime refuses unless told not to check. No log_path: with it the child crashes under the
# preload before it starts; reports go to standard error, which psuctl passes on from the
# simulator.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0:detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1"

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Sends "OUTP ON" every 50 ms until the server goes.
stream() {
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 0
    while printf 'OUTP ON\n' >&3 2>/dev/null; do
        sleep 0.05
    done
}

# The run fails, for the reason given.
fail() {
    verdict=FAIL
    why=${why:+$why; }$1
}

echo "psuctl: $psuctl"
echo "seed: $seed (--seed $seed replays the moments of the signal)"
printf '%-4s %-9s %-5s %-20s %-4s %-9s %-10s %s\n' run SIGINT exit sanitizer "OFF" "ON after" "ends with" verdict
failed=0
on_after_off=0
for run in $(seq 1 "$runs"); do
    dir=$work/run-$run
    mkdir -p "$dir"
    port=$(free_port)
    # Not a process group leader (a background job of a script), so setsid runs psuctl in a
    # session and group of its own without forking: the group is psuctl's pid.
    setsid "$psuctl" --serve "127.0.0.1:$port" --off-on-exit --format json \
        --sim-arg="--transcript=$dir/transcript.log" >"$dir/out.jsonl" 2>"$dir/stderr.log" &
    pid=$!
    up=no
    for _ in $(seq 1 300); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            up=yes
            break
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ "$up" = yes ] && [ "$(ps -o pgid= -p "$pid" | tr -d ' ')" != "$pid" ]; then
        echo "ctrl_c_serve.sh: psuctl ($pid) does not lead its process group" >&2
        kill -KILL "$pid" 2>/dev/null || true
        exit 1
    fi
    signal_ms=-
    code=-
    if [ "$up" = yes ]; then
        stream "$port" 2>/dev/null &
        client=$!
        # Timed from the first setting on the wire. The worker sends up to 8 queued commands in
        # a row, then one per poll record: the first 800 ms or so are such a run, the rest
        # alternates, and the signal falls into either.
        for _ in $(seq 1 200); do
            grep -q ' RX OUTPut ON$' "$dir/transcript.log" 2>/dev/null && break
            sleep 0.1
        done
        signal_ms=$((RANDOM % 2500))
        sleep "$(printf '%d.%03d' $((signal_ms / 1000)) $((signal_ms % 1000)))"
        before=$(wc -l <"$dir/transcript.log" 2>/dev/null || echo 0)
        kill -INT -- "-$pid" 2>/dev/null || true
    else
        before=0
        kill -TERM -- "-$pid" 2>/dev/null || true
    fi
    # A hung shutdown is a failure too.
    for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL -- "-$pid" 2>/dev/null || true
        code=hung
        wait "$pid" 2>/dev/null || true
    else
        set +e
        wait "$pid"
        code=$?
        set -e
    fi
    if [ -n "$client" ]; then
        kill "$client" 2>/dev/null || true
        wait "$client" 2>/dev/null || true
        client=
    fi

    sanitizer=none
    if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|UndefinedBehaviorSanitizer' \
        "$dir/stderr.log"; then
        sanitizer=$(grep -oE 'AddressSanitizer: [a-z-]+|LeakSanitizer|runtime error' \
            "$dir/stderr.log" | head -n 1 | sed 's/AddressSanitizer: //')
    fi
    # The wire after the signal: the commands the simulator received (RX), in order.
    wire=$(tail -n +"$((before + 1))" "$dir/transcript.log" 2>/dev/null | awk '$2 == "RX" { $1 = ""; $2 = ""; sub(/^  /, ""); print }')
    ons_before=$(head -n "$before" "$dir/transcript.log" 2>/dev/null | grep -c ' RX OUTPut ON$' || true)
    off=no
    after=-
    ends=-
    if grep -qx 'OUTPut OFF' <<<"$wire"; then
        off=yes
        after=$(awk '/^OUTPut OFF$/ { seen = 1; next } seen && /^OUTPut ON$/ { ++n } END { print n + 0 }' <<<"$wire")
        last=$(grep -E '^OUTPut (ON|OFF)$' <<<"$wire" | tail -n 1)
        ends=$([ "$last" = "OUTPut OFF" ] && echo OFF || echo ON)
    fi

    verdict=pass
    why=
    case "$code" in 130 | 1) ;; *) fail "exit $code" ;; esac
    [ "$sanitizer" = none ] || fail "sanitizer report"
    [ "$off" = yes ] || fail "no OUTPut OFF after the signal"
    [ "$up" = yes ] || fail "the server never answered"
    [ "$ons_before" -gt 0 ] || fail "no OUTPut ON before the signal"
    [ "$verdict" = pass ] || failed=$((failed + 1))
    [ "$ends" != ON ] || on_after_off=$((on_after_off + 1))
    printf '%-4s %-9s %-5s %-20s %-4s %-9s %-10s %s\n' "$run" "+${signal_ms} ms" "$code" \
        "$sanitizer" "$off" "$after" "$ends" "$verdict${why:+ ($why)}"
    if [ -n "$keep" ]; then
        mkdir -p "$keep"
        rm -rf "$keep/run-$run"
        cp -r "$dir" "$keep/run-$run"
    fi
done

echo "runs: $runs, failed: $failed, OUTPut ON after OUTPut OFF: $on_after_off"
if [ "$failed" -gt 0 ]; then
    exit 1
fi
if [ "$on_after_off" -gt 0 ]; then
    exit 3
fi
exit 0
