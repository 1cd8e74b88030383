#!/usr/bin/env bash
# Builds the Debian package of a Linux build with CPack, unpacks it with
# dpkg-deb -x, checks what it holds, runs the unpacked vornak_cat and builds
# (and runs) the consumer project against the unpacked tree.
#   deb_check.sh BUILD_DIR SOURCE_DIR
# Exit status 77 (skipped) when dpkg-deb is not installed.
set -euo pipefail
build="$(cd "$1" && pwd)"; source="$(cd "$2" && pwd)"
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "deb_check: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
debs=("$work"/pkg/vornak_*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "expected one vornak_*.deb, got: ${debs[*]}"
deb="${debs[0]}"
root="$work/root"
dpkg-deb -x "$deb" "$root"

version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
[[ "$(dpkg-deb -f "$deb" Package)" == vornak ]] || fail "package name"
[[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "package version is not $version"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependency on libc6"
dpkg-deb -I "$deb" postinst >/dev/null || fail "no postinst"
dpkg-deb -I "$deb" triggers | grep -qx "activate-noawait ldconfig" || fail "no ldconfig trigger"

for file in \
    usr/lib/libvornak.so usr/lib/libvornak.so.1 \
    usr/include/vornak.h usr/include/vornak_export.h usr/include/vornak_status.h \
    usr/lib/cmake/vornak/vornakConfig.cmake usr/lib/cmake/vornak/vornakConfigVersion.cmake \
    usr/lib/pkgconfig/vornak.pc \
    usr/lib/udev/rules.d/70-vornak.rules usr/lib/systemd/system/vornak-feed.service \
    usr/share/man/man1/vornak_cat.1.gz usr/share/man/man1/vornak_test.1.gz \
    usr/share/doc/vornak/copyright; do
    [[ -e "$root/$file" ]] || fail "missing /$file"
done
for program in vornak_cat vornak_test; do
    [[ -x "$root/usr/bin/$program" ]] || fail "missing /usr/bin/$program"
done
for page in vornak_cat vornak_test; do
    gzip -dc "$root/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH ${page^^} 1 .*vornak $version" \
        || fail "man page $page.1 has no title line for version $version"
done
grep -q 'ATTRS{idVendor}=="f0ad", ATTRS{idProduct}=="0b17", MODE="0660", GROUP="plugdev", TAG+="uaccess"' \
    "$root/usr/lib/udev/rules.d/70-vornak.rules" || fail "udev rule"
grep -q 'ATTRS{idProduct}=="0b17".*ENV{ID_MM_DEVICE_IGNORE}="1", TAG+="systemd"' \
    "$root/usr/lib/udev/rules.d/70-vornak.rules" || fail "udev rule: ModemManager and systemd"
exec_start="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/usr/lib/systemd/system/vornak-feed.service")"
[[ -x "$root$exec_start" ]] || fail "the unit starts $exec_start, which the package does not hold"

# The unpacked programs run against the unpacked library.
export LD_LIBRARY_PATH="$root/usr/lib"
"$root/usr/bin/vornak_cat" --version | grep -qx "vornak_cat (vornak) $version" || fail "vornak_cat --version"

# A consumer against the unpacked tree: CMake package and pkg-config...
cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
PKG_CONFIG_PATH="$root/usr/lib/pkgconfig" cmake "$work/consumer" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer_cmake"
[[ ! -x "$work/consumer/consumer_pkgconfig" ]] || "$work/consumer/consumer_pkgconfig"
# ...and the status interface, from C, with the flags pkg-config gives.
cat > "$work/status.c" <<'C'
#include <stdio.h>
#include <vornak_status.h>
int main(void) {
    vnak_pool_status pool;
    pool.size = sizeof pool;
    if (vnak_get_pool_status(&pool) != 1 || vnak_get_device_count() != 0) return 1;
    printf("pool status: %d bytes available\n", pool.bytes_available);
    return 0;
}
C
if command -v cc >/dev/null && command -v pkg-config >/dev/null; then
    flags="$(PKG_CONFIG_PATH="$root/usr/lib/pkgconfig" pkg-config --cflags --libs vornak)"
    # shellcheck disable=SC2086
    cc -std=c99 -Wall -Werror -o "$work/status" "$work/status.c" $flags
    "$work/status"
fi
echo "package $(basename "$deb") checked"
