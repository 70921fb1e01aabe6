#!/usr/bin/env bash
# The main command: installs what it needs, builds, and runs the host tool. Without arguments it
# polls the built-in simulator; name hardware with --port NAME (a listed serial port such as
# ttyUSB0) or --usb (the supply's USB virtual COM port). Other options: bin/psuctl --help.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
mydmm_install_deps >&2

build=${MYDMM_BUILD_DIR:-$top/build}/release
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$build" -j "$(nproc)" --target psuctl psu-sim >&2
exec "$build/bin/psuctl" "$@"
