#!/usr/bin/env bash
# The test command: installs what it needs, builds and runs every test, each step on its CMake
# preset (CMakePresets.json):
#   1. release: the whole suite; the lifecycle tests also under valgrind memcheck;
#   2. asan: the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. tsan: the event layer under ThreadSanitizer;
#   4. fuzz: the receive path, the command language and plan files under libFuzzer (corpus
#      replays and bounded sessions).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
. "$top/scripts/build.sh"
mydmm_install_deps
mydmm_make_test_locale
# The comma-decimal locale exists now; tests that need it must not skip.
export MYDMM_REQUIRE_COMMA_LOCALE=1

jobs=$(nproc)
step() { printf '\n=== %s\n' "$*"; }
run_preset() {
    mydmm_build "$1"
    (cd "$top" && ctest --preset "$1" -j "$jobs")
}

step "Release build and tests"
run_preset release

step "AddressSanitizer and UndefinedBehaviorSanitizer"
run_preset asan

step "ThreadSanitizer on the event layer"
run_preset tsan

step "libFuzzer on the receive path, the command language and plan files: corpus replays and sessions"
run_preset fuzz

step "All tests passed"
