#!/usr/bin/env bash
# Starts the panel: installs what it needs, builds it, and runs it against the built-in simulator
# unless told otherwise (--connect PORT, --connect usb). Other options go to psupanel, e.g.
#   bash scripts/panel.sh --sim-arg=--load=5
#   xvfb-run -a bash scripts/panel.sh --screenshot panel.png    # without a display
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
. "$top/scripts/build.sh"
mydmm_install_deps
mydmm_build release psupanel
panel=$(mydmm_build_dir release)/bin/psupanel
case " $* " in
*" --connect"*) exec "$panel" "$@" ;;
*) exec "$panel" --connect simulator --sim-arg=--load=5 "$@" ;;
esac
