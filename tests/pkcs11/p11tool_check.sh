#!/usr/bin/env bash
# GnuTLS's p11tool with the module: --list-tokens shows the token with the
# device's serial, --generate-random prints the device's bytes; with no
# daemon the token is not listed and --generate-random fails at once.
#   p11tool_check.sh VORNAK_EMU VORNAKD MODULE
source "$(dirname "$0")/client_rig.sh" "$@"
need_client p11tool gnutls-bin
# Only the module given, none of the system's p11-kit modules.
export P11_KIT_NO_USER_CONFIG=1

timeout 60 p11tool --provider "$module" --list-tokens >tokens.txt 2>&1 || fail "--list-tokens: $(cat tokens.txt)"
grep -q "Serial: $serial" tokens.txt || fail "not the device's serial: $(cat tokens.txt)"
grep -q "Flags: RNG" tokens.txt || fail "token flags: $(cat tokens.txt)"
url="pkcs11:model=vornakd;manufacturer=vornak;serial=$serial;token=vornak"
grep -q "URL: $url" tokens.txt || fail "token URL: $(cat tokens.txt)"
for count in 32 100000; do
    timeout 60 p11tool --provider "$module" --generate-random "$count" "$url" >"r$count.bin" 2>err.txt ||
        fail "--generate-random $count: $(cat err.txt)"
    [[ "$(stat -c %s "r$count.bin")" == "$count" ]] || fail "--generate-random $count wrote $(stat -c %s "r$count.bin") bytes"
    check_device_bytes "r$count.bin" "p11tool --generate-random $count"
done

export VORNAK_DAEMON="$work/no-daemon.sock"
timeout 60 p11tool --provider "$module" --list-tokens >tokens.txt 2>&1 || true
! grep -q "Serial: $serial" tokens.txt || fail "with no daemon the token is listed: $(cat tokens.txt)"
status=0
timeout 60 p11tool --provider "$module" --generate-random 32 "$url" >none.bin 2>err.txt || status=$?
[[ $status -ne 0 && $status -ne 124 ]] || fail "with no daemon: status $status: $(cat err.txt)"
[[ ! -s none.bin ]] || fail "with no daemon: bytes were printed"
echo "p11tool checked"
