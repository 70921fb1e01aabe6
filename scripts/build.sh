#!/usr/bin/env bash
# Builds through the CMake presets (CMakePresets.json); sourced by the scripts that build.
# Sourcing it changes none of the caller's shell options. Run on its own, it installs the Debian
# packages and builds the release preset: everything, or the targets named
# (bash scripts/build.sh psuctl).

mydmm_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# mydmm_build_dir PRESET: the preset's build folder.
mydmm_build_dir() {
    echo "$mydmm_top/build/$1"
}

# mydmm_build PRESET [TARGET...]: configures the preset's build folder unless it was configured
# after the last change of the presets, then builds the targets named, or what the build preset
# names.
mydmm_build() {
    local preset=$1
    shift
    (
        cd "$mydmm_top" || exit
        local cache
        cache="$(mydmm_build_dir "$preset")/CMakeCache.txt"
        if [ ! -f "$cache" ] || [ CMakePresets.json -nt "$cache" ]; then
            cmake --preset "$preset" || exit
        fi
        if [ $# -gt 0 ]; then
            cmake --build --preset "$preset" --target "$@"
        else
            cmake --build --preset "$preset"
        fi
    )
}

# mydmm_cache_value PRESET NAME: a variable from the preset's configured cache (MYDMM_USB_ID).
mydmm_cache_value() {
    sed -n "s/^$2:[A-Z]*=//p" "$(mydmm_build_dir "$1")/CMakeCache.txt"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    . "$mydmm_top/scripts/deps.sh"
    mydmm_install_deps >&2
    mydmm_build release "$@"
fi
