#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds (and, natively, runs)
# a tiny consumer project against it.
#   consumer_check.sh BUILD_DIR SOURCE_DIR [TOOLCHAIN_FILE]
set -euo pipefail
build="$1"; source="$2"; toolchain="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# lib, or on Debian the multiarch lib/ARCH: where the pkg-config file went.
pc="$(find "$work/prefix" -name vornak.pc -path '*/pkgconfig/*' | head -n 1)"
[[ -n "$pc" ]] || { echo "consumer_check: no vornak.pc installed" >&2; exit 1; }
libdir="$(dirname "$(dirname "$pc")")"
args=(-S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix")
if [[ -n "$toolchain" ]]; then
    # A host project of its own: without the -static of the project's toolchain,
    # so that -lvornak finds the import library as pkg-config users expect.
    args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dvornak_DIR="$libdir/cmake/vornak"
           -DCMAKE_EXE_LINKER_FLAGS="-static-libgcc -static-libstdc++")
    export PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
else
    export PKG_CONFIG_PATH="$libdir/pkgconfig:${PKG_CONFIG_PATH:-}"
fi
cmake "${args[@]}" >/dev/null
cmake --build "$work/consumer"
if [[ -z "$toolchain" ]]; then
    LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer_cmake"
    LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer_status_c"
    LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer_c_interface"
    LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer_engine"
    [[ ! -x "$work/consumer/consumer_pkgconfig" ]] || LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer_pkgconfig"
fi
echo "consumer built against $work/prefix"
