#!/usr/bin/env bash
# The test command: installs what it needs, builds and runs every test.
#   1. the whole suite in a release build;
#   2. the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the event layer under ThreadSanitizer;
#   4. the receive path under libFuzzer (corpus replay and a bounded session).
# The lifecycle tests also run under valgrind memcheck in step 1 (label "valgrind").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
mydmm_install_deps
mydmm_make_test_locale
# The comma-decimal locale exists now; tests that need it must not skip.
export MYDMM_REQUIRE_COMMA_LOCALE=1

build=${MYDMM_BUILD_DIR:-$top/build}
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

step "Release build and tests"
cmake -S "$top" -B "$build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build/release" -j "$jobs"
ctest --test-dir "$build/release" --output-on-failure -j "$jobs" -LE manual

step "AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$top" -B "$build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DMYDMM_SANITIZE=address,undefined -DMYDMM_BUILD_BENCH=OFF
cmake --build "$build/asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$build/asan" --output-on-failure -j "$jobs" -LE "manual|valgrind"

step "ThreadSanitizer on the event layer"
cmake -S "$top" -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DMYDMM_SANITIZE=thread -DMYDMM_BUILD_TOOLS=OFF -DMYDMM_BUILD_BENCH=OFF
cmake --build "$build/tsan" -j "$jobs" --target tst_autoresetevent tst_autoresetevent_pipe
ctest --test-dir "$build/tsan" --output-on-failure -L platform

step "libFuzzer on the receive path: corpus replay and a one-minute session"
cmake -S "$top" -B "$build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DMYDMM_FUZZ=ON -DMYDMM_SANITIZE=address,undefined \
    -DMYDMM_BUILD_TOOLS=OFF -DMYDMM_BUILD_BENCH=OFF
cmake --build "$build/fuzz" -j "$jobs" --target fuzz_receive
ctest --test-dir "$build/fuzz" --output-on-failure -L fuzz

step "All tests passed"
