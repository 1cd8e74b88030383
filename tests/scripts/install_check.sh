#!/usr/bin/env bash
# Installs the build as a user does and checks that each piece is where the
# program that uses it looks, then that the uninstall target removes it all:
# - to /usr/local (into a DESTDIR): the loader's configuration names the
#   library's directory, the installed programs find the library, the unit's
#   ExecStart is the installed vornakd in a directory systemd reads, the udev
#   rule is in a directory udev reads, Debian's python3 imports from the
#   package's directory, and OpenSSL finds the module in its own modules
#   directory by its bare name;
# - to another prefix: everything below it, and what the install says to
#   point where works (PYTHONPATH, `module =` with the full path, the unit).
#   install_check.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "install_check: $*" >&2; exit 1; }
libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")"
python=/usr/bin/python3
have_python=0
[[ -x $python ]] && have_python=1
have_openssl=0
[[ -f "$build/openssl/vornak.so" ]] && command -v openssl >/dev/null && have_openssl=1
have_daemon=0
[[ -x "$build/daemon/vornakd" ]] && have_daemon=1

# exec_start UNIT: the program the unit starts.
exec_start() { sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$1"; }
# library_of PROGRAM: the libvornak the loader gives the program, without LD_LIBRARY_PATH.
library_of() {
    local path
    path="$(env -u LD_LIBRARY_PATH ldd "$1" | sed -n 's/^[[:space:]]*libvornak\.so\.1 => \([^ ]*\).*/\1/p')"
    [[ -n "$path" && -e "$path" ]] && realpath "$path"
}
# openssl_loads CONFIG_LINE...: OpenSSL activates the provider vornak so configured.
openssl_loads() {
    { printf '%s\n' 'openssl_conf = init' '[init]' 'providers = providers' '[providers]' 'vornak = vornak_sect' \
        '[vornak_sect]'; printf '%s\n' "$@" 'activate = 1'; } >"$work/openssl.cnf"
    OPENSSL_CONF="$work/openssl.cnf" openssl list -providers 2>&1 | grep -A3 '^  vornak$' | grep -q 'status: active'
}
# nothing_left DIR: no file, and no directory named for vornak, below DIR.
nothing_left() {
    local left
    left="$(find "$1" ! -type d -o -name '*vornak*')"
    [[ -z "$left" ]] || fail "the uninstall left: $left"
}

# ---- /usr/local, into a DESTDIR --------------------------------------------
root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 ||
    fail "install to /usr/local failed: $(cat "$work/install.log")"
prefix=/usr/local
[[ -f "$root$prefix/$libdir/libvornak.so.1" ]] || fail "no $prefix/$libdir/libvornak.so.1"
# The loader reads the library's directory (after ldconfig, which a system install as root runs).
grep -rqsx "$prefix/$libdir" /etc/ld.so.conf /etc/ld.so.conf.d/ ||
    fail "the loader's configuration does not name $prefix/$libdir"
for program in bin/vornak_cat bin/vornak_test $([[ $have_daemon -eq 1 ]] && echo sbin/vornakd); do
    [[ -x "$root$prefix/$program" ]] || fail "no $prefix/$program"
    [[ "$(library_of "$root$prefix/$program")" == "$(realpath "$root$prefix/$libdir/libvornak.so.1")" ]] ||
        fail "$prefix/$program does not find the installed library: $(env -u LD_LIBRARY_PATH ldd "$root$prefix/$program" | grep vornak)"
done
env -u LD_LIBRARY_PATH "$root$prefix/bin/vornak_cat" --version >/dev/null || fail "the installed vornak_cat does not run"
if [[ $have_daemon -eq 1 ]]; then
    unit="$root$prefix/lib/systemd/system/vornakd.service"
    [[ -f "$unit" ]] || fail "no unit $prefix/lib/systemd/system/vornakd.service"
    [[ "$(exec_start "$unit")" == "$prefix/sbin/vornakd" ]] ||
        fail "the unit starts $(exec_start "$unit"), not the installed $prefix/sbin/vornakd"
    # systemd's unit directories (systemd.unit(5); pkg-config systemd's list where it is installed).
    unit_path="$(pkg-config --variable=systemdsystemunitpath systemd 2>/dev/null ||
        echo /etc/systemd/system:/run/systemd/system:/usr/local/lib/systemd/system:/usr/lib/systemd/system)"
    [[ ":$unit_path:" == *":$prefix/lib/systemd/system:"* ]] || fail "systemd does not read $prefix/lib/systemd/system"
fi
# udev's rule directories (udev(7)), and pkg-config udev's own.
udev_dirs=" /etc/udev/rules.d /run/udev/rules.d /usr/local/lib/udev/rules.d /usr/lib/udev/rules.d "
udevdir="$(pkg-config --variable=udevdir udev 2>/dev/null || true)"
[[ -n "$udevdir" ]] && udev_dirs+="$udevdir/rules.d "
rules="$(cd "$root" && find . -name 70-vornak.rules | sed 's|^\.||')"
[[ -n "$rules" ]] || fail "no udev rule installed"
[[ "$udev_dirs" == *" $(dirname "$rules") "* ]] || fail "udev does not read $(dirname "$rules")"
if [[ $have_python -eq 1 ]]; then
    package="$(cd "$root" && find . -path '*/vornak/__init__.py' | sed 's|^\.||')"
    [[ -n "$package" ]] || fail "no Python package installed"
    site="$(dirname "$(dirname "$package")")"
    "$python" -c 'import sys; sys.exit(0 if sys.argv[1] in sys.path else 1)' "$site" ||
        fail "$python does not import from $site"
    # (The library stands where ldconfig makes the loader find it.)
    (cd "$work" && PYTHONPATH="$root$site" LD_LIBRARY_PATH="$root$prefix/$libdir" "$python" -c '
import sys, vornak
assert vornak.__file__.startswith(sys.argv[1]), vornak.__file__
assert len(vornak.randbytes(8, device_only=False)) == 8' "$root$site") ||
        fail "the package installed in $site does not draw"
fi
if [[ $have_openssl -eq 1 ]]; then
    modules="$(openssl version -m | sed -n 's/^MODULESDIR: "\(.*\)"$/\1/p')"
    [[ -f "$root$modules/vornak.so" ]] || fail "vornak.so is not in OpenSSL's modules directory $modules: $(cd "$root" && find . -name vornak.so)"
    export OPENSSL_MODULES="$root$modules" LD_LIBRARY_PATH="$root$prefix/$libdir"
    openssl_loads 'module = vornak.so' || fail "OpenSSL does not load module = vornak.so from its modules directory"
    openssl_loads || fail "OpenSSL does not load the provider vornak by its name"
    unset OPENSSL_MODULES LD_LIBRARY_PATH
fi
DESTDIR="$root" cmake --build "$build" --target uninstall >"$work/uninstall.log" 2>&1 ||
    fail "uninstall failed: $(cat "$work/uninstall.log")"
nothing_left "$root"
echo "installed to $prefix: each piece where its user looks; the uninstall removed everything"

# ---- Another prefix ---------------------------------------------------------
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    fail "install to $prefix failed: $(cat "$work/install.log")"
outside="$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install.log" | grep -v "^$prefix/")" &&
    fail "the install put files outside $prefix: $outside"
said() { sed -n "s|^--   $1: *||p" "$work/install.log"; }
env -u LD_LIBRARY_PATH "$prefix/bin/vornak_cat" --version >/dev/null || fail "the installed vornak_cat does not run"
if [[ $have_daemon -eq 1 ]]; then
    [[ "$(said systemd)" == "systemctl link $prefix/lib/systemd/system/vornakd.service" ]] ||
        fail "the install does not say how to link the unit: $(cat "$work/install.log")"
    [[ "$(exec_start "$prefix/lib/systemd/system/vornakd.service")" == "$prefix/sbin/vornakd" ]] ||
        fail "the unit does not start $prefix/sbin/vornakd"
fi
if [[ $have_python -eq 1 ]]; then
    pythonpath="$(said Python)"
    [[ "$pythonpath" == PYTHONPATH=* ]] || fail "the install does not say where Python finds the package"
    (cd "$work" && env "$pythonpath" LD_LIBRARY_PATH="$prefix/$libdir" "$python" -c '
import vornak; assert len(vornak.randbytes(8, device_only=False)) == 8') ||
        fail "the package does not draw with the $pythonpath the install gave"
fi
if [[ $have_openssl -eq 1 ]]; then
    module="$(said OpenSSL | sed 's/ in openssl.cnf$//')"
    [[ "$module" == "module = $prefix/"* ]] || fail "the install does not say which module to name"
    LD_LIBRARY_PATH="$prefix/$libdir" openssl_loads "$module" || fail "OpenSSL does not load $module"
fi
[[ -f "$(said udev | sed 's/^copy \([^ ]*\) to .*/\1/')" ]] || fail "the install names no udev rule it installed"
cmake --build "$build" --target uninstall >"$work/uninstall.log" 2>&1 ||
    fail "uninstall failed: $(cat "$work/uninstall.log")"
nothing_left "$prefix"
echo "installed to another prefix: what the install says to point where works; the uninstall removed everything"
