#!/usr/bin/env bash
# The main command: installs what it needs, builds, and runs the host tool. Without arguments it
# polls the built-in simulator; name hardware with --port NAME (a listed serial port such as
# ttyUSB0) or --usb (the supply's USB virtual COM port). Other options: bin/psuctl --help.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
. "$top/scripts/build.sh"
mydmm_install_deps >&2

mydmm_build release psuctl psu-sim >&2
exec "$(mydmm_build_dir release)/bin/psuctl" "$@"
