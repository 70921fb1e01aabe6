#!/usr/bin/env bash
# The Debian packages the project needs to build, test and run. Sourced by the other scripts,
# which call mydmm_install_deps; run on its own it installs them. Uses sudo when not run as
# root. Sourcing it changes none of the caller's shell options.

MYDMM_PACKAGES=(
    cmake ninja-build g++ pkg-config
    qtbase5-dev libqt5serialport5-dev
    umockdev libumockdev-dev
    clang libclang-rt-14-dev valgrind
    locales python3 python3-pytest python3-jsonschema python3-venv python3-setuptools python3-pip
    mypy
    libqt5charts5-dev xvfb xauth xfonts-base libqt5sql5-sqlite sqlite3
    libmicrohttpd-dev python3-pyvisa python3-pyvisa-py prometheus socat netcat-openbsd
    doxygen
    help2man man-db desktop-file-utils dpkg-dev lintian
)

# mydmm_install_deps [PACKAGE...]: installs what is missing of the list and of the packages named.
mydmm_install_deps() {
    local missing=() pkg
    for pkg in "${MYDMM_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
            || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q || return
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${missing[@]}"
}

# A comma-decimal locale, so that tests can prove parsing and formatting ignore the locale.
mydmm_make_test_locale() {
    locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    mydmm_install_deps "$@"
fi
