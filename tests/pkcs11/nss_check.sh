#!/usr/bin/env bash
# NSS with the module: modutil adds it to a scratch database for the RANDOM
# mechanism, and a small NSS program's PK11_GenerateRandom then returns the
# device's bytes; with no daemon the module's slot has no token and NSS
# passes it by.
#   nss_check.sh VORNAK_EMU VORNAKD MODULE NSS_DRAW
source "$(dirname "$0")/client_rig.sh" "$1" "$2" "$3"
need_client modutil libnss3-tools
nss_draw="$4"
[[ -x "$nss_draw" ]] || need_client /usr/include/nss/pk11pub.h libnss3-dev
[[ -x "$nss_draw" ]] || fail "nss_draw was not built (reconfigure with libnss3-dev installed)"

mkdir db
modutil -create -dbdir sql:db -force >modutil.txt 2>&1 || fail "modutil -create: $(cat modutil.txt)"
modutil -add vornak -libfile "$module" -mechanisms RANDOM -dbdir sql:db -force >modutil.txt 2>&1 ||
    fail "modutil -add: $(cat modutil.txt)"
modutil -list vornak -dbdir sql:db >list.txt 2>&1 || fail "modutil -list: $(cat list.txt)"

grep -q "Token Name: vornak" list.txt || fail "modutil -list shows no token: $(cat list.txt)"

for count in 32 100000; do
    timeout 60 "$nss_draw" sql:db "$count" "r$count.bin" 2>err.txt || fail "PK11_GenerateRandom($count): $(cat err.txt)"
    grep -q 'from the token "vornak' err.txt || fail "PK11_GenerateRandom($count) went elsewhere: $(cat err.txt)"
    check_device_bytes "r$count.bin" "PK11_GenerateRandom($count)"
done

# No daemon: the slot shows no token, so NSS does not ask the module (it
# takes its own generator then: docs/pkcs11.md), and nothing waits.
VORNAK_DAEMON="$work/no-daemon.sock" timeout 60 "$nss_draw" sql:db 32 none.bin 2>err.txt ||
    fail "with no daemon: $(cat err.txt)"
! grep -q 'from the token "vornak' err.txt || fail "with no daemon NSS still chose the module: $(cat err.txt)"
echo "NSS checked"
