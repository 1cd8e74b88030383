#!/usr/bin/env bash
# Builds the zip of a Windows build with CPack and checks what it holds: the
# DLL, its import libraries (vornak.lib when the build makes one), the
# PKCS#11 module's DLL, the headers, the programs, the CMake package and the
# pkg-config file.
#   zip_check.sh BUILD_DIR
# Exit status 77 (skipped) when unzip is not installed.
set -euo pipefail
build="$(cd "$1" && pwd)"
command -v unzip >/dev/null || { echo "unzip is not installed"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "zip_check: $*" >&2; exit 1; }

(cd "$work" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
zips=("$work"/pkg/vornak-*.zip)
[[ ${#zips[@]} -eq 1 && -f "${zips[0]}" ]] || fail "expected one vornak-*.zip, got: ${zips[*]}"
unzip -q "${zips[0]}" -d "$work/root"
top=("$work"/root/*)
[[ ${#top[@]} -eq 1 && -d "${top[0]}" ]] || fail "the zip should hold one top directory"
root="${top[0]}"

expected=(bin/vornak.dll bin/vornak-pkcs11.dll bin/vornak_test.exe bin/vornak_cat.exe lib/libvornak.dll.a
          include/vornak.h include/vornak_export.h include/vornak_status.h include/vornak_c.h include/vornak.hpp
          lib/cmake/vornak/vornakConfig.cmake lib/pkgconfig/vornak.pc)
if find "$build" -path "$build/_CPack_Packages" -prune -o -name vornak.lib -print | grep -q .; then
    expected+=(lib/vornak.lib)
fi
for file in "${expected[@]}"; do
    [[ -f "$root/$file" ]] || fail "missing $file"
done
for binary in bin/vornak.dll bin/vornak-pkcs11.dll bin/vornak_test.exe bin/vornak_cat.exe; do
    head -c 2 "$root/$binary" | grep -q '^MZ' || fail "$binary is not a Windows executable"
done
echo "zip $(basename "${zips[0]}") checked: ${expected[*]}"
