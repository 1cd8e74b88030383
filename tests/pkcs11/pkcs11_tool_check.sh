#!/usr/bin/env bash
# OpenSC's pkcs11-tool with the module: it lists the token (RNG, read-only,
# the device's serial) and --generate-random prints the device's bytes, one
# block and more than the daemon's largest request; with no daemon it fails
# at once, printing nothing.
#   pkcs11_tool_check.sh VORNAK_EMU VORNAKD MODULE
source "$(dirname "$0")/client_rig.sh" "$@"
need_client pkcs11-tool opensc

timeout 60 pkcs11-tool --module "$module" --list-slots >slots.txt 2>&1 || fail "--list-slots: $(cat slots.txt)"
grep -q "token flags *: rng, token initialized, readonly" slots.txt || fail "token flags: $(cat slots.txt)"
grep -q "serial num *: $serial" slots.txt || fail "not the device's serial: $(cat slots.txt)"
for count in 32 200000; do
    timeout 60 pkcs11-tool --module "$module" --generate-random "$count" --output-file "r$count.bin" >out.txt 2>&1 ||
        fail "--generate-random $count: $(cat out.txt)"
    [[ "$(stat -c %s "r$count.bin")" == "$count" ]] || fail "--generate-random $count wrote $(stat -c %s "r$count.bin") bytes"
    check_device_bytes "r$count.bin" "pkcs11-tool --generate-random $count"
done

status=0
VORNAK_DAEMON="$work/no-daemon.sock" timeout 60 pkcs11-tool --module "$module" --generate-random 32 \
    --output-file none.bin >out.txt 2>&1 || status=$?
[[ $status -ne 0 && $status -ne 124 ]] || fail "with no daemon: status $status: $(cat out.txt)"
[[ ! -s none.bin ]] || fail "with no daemon: bytes were written"
grep -q "No slot with a token was found" out.txt || fail "with no daemon: $(cat out.txt)"
echo "pkcs11-tool checked"
