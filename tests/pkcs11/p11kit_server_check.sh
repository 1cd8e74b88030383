#!/usr/bin/env bash
# p11-kit's server forwards the module: `p11-kit server` offers its token at
# a socket, and pkcs11-tool in another mount and network namespace
# (unshare), where vornakd's socket is out of reach, draws the device's
# bytes through p11-kit-client.so. Then the `remote:` form of a p11-kit
# module file, as the README gives it for ssh but with `p11-kit remote` run
# directly: p11tool, in a mount namespace whose p11-kit module directory
# holds only that file, lists the token and draws the device's bytes.
#   p11kit_server_check.sh VORNAK_EMU VORNAKD MODULE
source "$(dirname "$0")/client_rig.sh" "$@"
need_client p11-kit p11-kit
client_module=/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so
need_client "$client_module" p11-kit-modules
need_client pkcs11-tool opensc
if ! unshare --mount --net true 2>/dev/null; then
    echo "$name: skipped: no mount and network namespaces here (unshare needs root or user namespaces)"
    exit 77
fi
export P11_KIT_NO_USER_CONFIG=1

mkdir forward
p11-kit server -f -n "$work/forward/p11kit.sock" --provider "$module" "pkcs11:model=vornakd" \
    >server.out 2>server.err &
rig_keep $!
wait_for 10 test -S forward/p11kit.sock || fail "p11-kit server did not start: $(cat server.out server.err)"

cat >inside.sh <<'SH'
set -euo pipefail
# vornakd's socket is hidden in this namespace.
mount -t tmpfs none "$1/daemon"
[[ ! -e "$VORNAK_DAEMON" ]] || { echo "the daemon's socket is still here"; exit 1; }
if pkcs11-tool --module "$2" --generate-random 32 --output-file direct.bin >direct.out 2>&1; then
    echo "the module reached the daemon from inside"; exit 1
fi
P11_KIT_SERVER_ADDRESS="unix:path=$1/forward/p11kit.sock" \
    pkcs11-tool --module "$3" --generate-random "$4" --output-file "$1/forwarded.bin"
SH
timeout 60 unshare --mount --net bash inside.sh "$work" "$module" "$client_module" 65536 >inside.out 2>&1 ||
    fail "inside the namespace: $(cat inside.out) $(cat server.err)"
[[ "$(stat -c %s forwarded.bin)" == 65536 ]] || fail "forwarded: $(stat -c %s forwarded.bin) bytes"
check_device_bytes forwarded.bin "pkcs11-tool through p11-kit server"

need_client p11tool gnutls-bin
mkdir modules
echo "remote: |p11-kit remote $module" >modules/vornak-remote.module
cat >remote.sh <<'SH'
set -euo pipefail
mount --bind "$1" /usr/share/p11-kit/modules
p11tool --list-tokens | grep -q "URL: pkcs11:model=vornakd;" || { echo "no token through remote:"; exit 1; }
p11tool --generate-random 4096 "pkcs11:model=vornakd" >"$2"
SH
unset P11_KIT_NO_USER_CONFIG
timeout 60 unshare --mount bash remote.sh "$work/modules" "$work/remote.bin" >remote.out 2>&1 ||
    fail "remote: form: $(cat remote.out)"
check_device_bytes remote.bin "p11tool through the remote: form"
echo "p11-kit server and remote checked"
