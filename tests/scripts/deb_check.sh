#!/usr/bin/env bash
# Builds the Debian packages of a Linux build with CPack (libvornak1,
# libvornak-dev, vornak), unpacks them with dpkg-deb -x, checks what each one
# holds and declares, that together they hold every file the install rules
# install (each in one package), runs lintian on them when it is installed
# (no errors, no warnings), runs the unpacked vornak_cat, loads the unpacked
# OpenSSL module and PKCS#11 module, and builds (and runs) the consumer project against the
# unpacked tree.
#   deb_check.sh BUILD_DIR SOURCE_DIR
# Exit status 77 (skipped) when dpkg-deb is not installed.
set -euo pipefail
build="$(cd "$1" && pwd)"; source="$(cd "$2" && pwd)"
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "deb_check: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")"
[[ "$libdir" == lib/*-linux-gnu* ]] || fail "the library directory $libdir is not the multiarch one"
root="$work/root"
declare -A deb
for package in libvornak1 libvornak-dev vornak; do
    files=("$work/pkg/${package}_${version}_"*.deb)
    [[ ${#files[@]} -eq 1 && -f "${files[0]}" ]] || fail "expected one ${package}_${version}_*.deb, got: ${files[*]}"
    deb[$package]="${files[0]}"
    [[ "$(dpkg-deb -f "${files[0]}" Package)" == "$package" ]] || fail "$package: package name"
    [[ "$(dpkg-deb -f "${files[0]}" Version)" == "$version" ]] || fail "$package: version is not $version"
    [[ "$(dpkg-deb -f "${files[0]}" Maintainer)" != *localhost* ]] || fail "$package: maintainer at localhost"
    dpkg-deb -x "${files[0]}" "$root"
    dpkg-deb -c "${files[0]}" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' >"$work/$package.files"
    doc="$root/usr/share/doc/$package"
    [[ -f "$doc/copyright" ]] || fail "$package: no copyright file"
    gzip -dc "$doc/changelog.gz" | head -n 1 | grep -q "^vornak ($version) " || fail "$package: no changelog entry for $version"
done
depends() { dpkg-deb -f "${deb[$1]}" Depends; }
control_file() { dpkg-deb -I "${deb[$1]}" "$2" 2>/dev/null; }
# holds PACKAGE PATH...: each path is in that package's file list.
holds() {
    local package="$1" path; shift
    for path in "$@"; do grep -qx "$path" "$work/$package.files" || fail "$package: missing /$path"; done
}

# libvornak1: the library under its soname, and nothing for development.
holds libvornak1 "usr/$libdir/libvornak.so.1" "usr/$libdir/libvornak.so.$version"
! grep -q 'libvornak\.so$' "$work/libvornak1.files" || fail "libvornak1 holds the development link libvornak.so"
control_file libvornak1 shlibs | grep -qx "libvornak 1 libvornak1 (>= $version)" || fail "libvornak1: shlibs"
control_file libvornak1 triggers | grep -qx "activate-noawait ldconfig" || fail "libvornak1: no ldconfig trigger"
! control_file libvornak1 postinst >/dev/null && ! control_file libvornak1 postrm >/dev/null \
    || fail "libvornak1 has maintainer scripts"
depends libvornak1 | grep -q 'libc6' || fail "libvornak1: no dependency on libc6"

# libvornak-dev: headers, the link, CMake and pkg-config files in the multiarch directory.
holds libvornak-dev usr/include/vornak.h usr/include/vornak_export.h usr/include/vornak_status.h \
    usr/include/vornak_c.h usr/include/vornak.hpp \
    "usr/$libdir/libvornak.so" "usr/$libdir/cmake/vornak/vornakConfig.cmake" \
    "usr/$libdir/cmake/vornak/vornakConfigVersion.cmake" "usr/$libdir/pkgconfig/vornak.pc"
[[ "$(readlink "$root/usr/$libdir/libvornak.so")" == libvornak.so.1 ]] || fail "libvornak.so does not point to libvornak.so.1"
depends libvornak-dev | grep -q "libvornak1 (= $version)" || fail "libvornak-dev does not depend on libvornak1 (= $version)"

# vornak: programs, units, udev rule, man pages, the OpenSSL module, the group.
holds vornak usr/bin/vornak_cat usr/bin/vornak_test usr/lib/udev/rules.d/70-vornak.rules \
    usr/share/man/man1/vornak_cat.1.gz usr/share/man/man1/vornak_test.1.gz \
    usr/lib/python3/dist-packages/vornak/__init__.py
for program in vornak_cat vornak_test; do
    [[ -x "$root/usr/bin/$program" ]] || fail "/usr/bin/$program is not executable"
    gzip -dc "$root/usr/share/man/man1/$program.1.gz" | grep -q "^\.TH ${program^^} 1 .*vornak $version" \
        || fail "man page $program.1 has no title line for version $version"
done
depends vornak | grep -q "libvornak1 (= $version)" || fail "vornak does not depend on libvornak1 (= $version)"
depends vornak | grep -q "adduser" || fail "vornak creates a group but does not depend on adduser"
control_file vornak postinst | grep -q 'addgroup --system --quiet vornak' || fail "vornak's postinst does not create the group"
grep -q 'ATTRS{idVendor}=="f0ad", ATTRS{idProduct}=="0b17"' "$root/usr/lib/udev/rules.d/70-vornak.rules" || fail "udev rule"
grep -q 'ATTRS{idProduct}=="0b17".*ENV{ID_MM_DEVICE_IGNORE}="1", TAG+="systemd"' \
    "$root/usr/lib/udev/rules.d/70-vornak.rules" || fail "udev rule: ModemManager and systemd"
units=("$root"/usr/lib/systemd/system/*.service)
[[ -f "${units[0]}" ]] || fail "no systemd unit"
for unit in "${units[@]}"; do
    exec_start="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
    [[ -x "$root$exec_start" ]] || fail "$(basename "$unit") starts $exec_start, which the packages do not hold"
done
if [[ -x "$build/daemon/vornakd" ]]; then
    holds vornak usr/sbin/vornakd usr/lib/systemd/system/vornakd.service usr/share/man/man8/vornakd.8.gz
fi
if [[ -f "$build/openssl/vornak.so" ]]; then
    modules="$(grep -o "usr/.*/ossl-modules/vornak.so" "$work/vornak.files")" || fail "vornak: no OpenSSL module"
fi
if [[ -f "$build/pkcs11/libvornak-pkcs11.so" ]]; then
    holds vornak "usr/$libdir/pkcs11/libvornak-pkcs11.so" usr/share/vornak/vornak.module \
        usr/share/man/man7/vornak-pkcs11.7.gz
    [[ "$(nm -D --defined-only "$root/usr/$libdir/pkcs11/libvornak-pkcs11.so" | awk '{print $3}' | grep -vc '^C_')" == 0 ]] ||
        fail "the PKCS#11 module exports more than the C_ functions"
fi

# Together the packages hold what the install rules install for /usr, each file once.
DESTDIR="$work/installed" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/installed" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed.files"
sort "$work"/libvornak1.files "$work"/libvornak-dev.files "$work"/vornak.files >"$work/packaged.files"
[[ -z "$(uniq -d "$work/packaged.files")" ]] || fail "in more than one package: $(uniq -d "$work/packaged.files")"
diff -u "$work/installed.files" "$work/packaged.files" >"$work/files.diff" \
    || fail "the packages and the install rules differ (an install rule without a packaged component?): $(cat "$work/files.diff")"

if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "${deb[@]}" >"$work/lintian.out" 2>&1 \
        || fail "lintian: $(cat "$work/lintian.out")"
    ! grep -E '^[EW]: ' "$work/lintian.out" || fail "lintian reports errors or warnings"
else
    echo "lintian is not installed: the packages were not checked with it"
fi

# The unpacked programs run against the unpacked library...
export LD_LIBRARY_PATH="$root/usr/$libdir"
"$root/usr/bin/vornak_cat" --version | grep -qx "vornak_cat (vornak) $version" || fail "vornak_cat --version"
# The Python package finds the library by itself (no VORNAK_LIBRARY).
if [[ -x /usr/bin/python3 ]]; then
    PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c \
        'import vornak; assert len(vornak.randbytes(8, device_only=False)) == 8' ||
        fail "the packaged Python module does not draw through the packaged library"
fi
# OpenSSL loads the unpacked module.
if [[ -n "${modules:-}" ]] && command -v openssl >/dev/null; then
    printf '%s\n' 'openssl_conf = init' '[init]' 'providers = providers' '[providers]' 'vornak = vornak' \
        '[vornak]' "module = $root/$modules" 'activate = 1' >"$work/openssl.cnf"
    OPENSSL_CONF="$work/openssl.cnf" openssl list -providers | grep -A3 '^  vornak$' | grep -q 'status: active' \
        || fail "OpenSSL does not load the packaged module"
fi

# The unpacked PKCS#11 module, through p11-kit's configuration as shipped
# (its module name found in the package's pkcs11 directory): the slot is
# listed, without a token (no daemon here).
if [[ -f "$build/pkcs11/libvornak-pkcs11.so" ]] && command -v pkcs11-tool >/dev/null; then
    module_name="$(sed -n 's/^module: //p' "$root/usr/share/vornak/vornak.module")"
    VORNAK_DAEMON="$work/no-daemon.sock" pkcs11-tool --module "$root/usr/$libdir/pkcs11/$module_name" --list-slots \
        2>&1 | grep -q "vornak devices served by vornakd" || fail "pkcs11-tool does not load the packaged PKCS#11 module"
fi

# A consumer against the unpacked tree: CMake package and pkg-config...
cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
PKG_CONFIG_PATH="$root/usr/$libdir/pkgconfig" cmake "$work/consumer" >/dev/null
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
    flags="$(PKG_CONFIG_PATH="$root/usr/$libdir/pkgconfig" pkg-config --cflags --libs vornak)"
    includedir="$(PKG_CONFIG_PATH="$root/usr/$libdir/pkgconfig" pkg-config --variable=includedir vornak)"
    [[ "$(realpath "$includedir")" == "$(realpath "$root/usr/include")" ]] \
        || fail "pkg-config's includedir $includedir is not the unpacked /usr/include"
    # shellcheck disable=SC2086
    cc -std=c99 -Wall -Werror -o "$work/status" "$work/status.c" $flags
    "$work/status"
fi
echo "packages $(cd "$work/pkg" && echo *.deb) checked"
