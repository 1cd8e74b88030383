# Shared helpers of the scripts: dependency installation and build steps.
# shellcheck shell=bash

VORNAK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${VORNAK_JOBS:-$(nproc 2>/dev/null || echo 2)}"

log() { printf '\n==> %s\n' "$*"; }

# ensure_packages CMD:PACKAGE ... installs PACKAGE with apt-get when CMD (a
# command, or a file path starting with /) is missing and we run as root.
ensure_packages() {
    local missing=() item check package
    for item in "$@"; do
        check="${item%%:*}"
        package="${item#*:}"
        if [[ "$check" == /* ]]; then
            [[ -e "$check" ]] && continue
        else
            command -v "$check" >/dev/null 2>&1 && continue
        fi
        missing+=("$package")
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    if [[ "$(id -u)" -ne 0 ]]; then
        echo "missing packages: ${missing[*]} (run as root to install them with apt-get)" >&2
        return 1
    fi
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

ensure_linux_build_tools() {
    ensure_packages cmake:cmake g++:g++ make:make \
        /usr/include/gtest/gtest.h:libgtest-dev \
        /usr/src/googletest/CMakeLists.txt:googletest \
        /usr/include/benchmark/benchmark.h:libbenchmark-dev pkg-config:pkg-config
}

# configure_and_build BUILD_DIR [cmake args...]
configure_and_build() {
    local dir="$1"; shift
    cmake -S "$VORNAK_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}
