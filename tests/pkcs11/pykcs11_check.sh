#!/usr/bin/env bash
# PyKCS11 (Debian's python3-pykcs11, under Debian's python3) with the
# module: the token is listed with the device's serial, generateRandom
# returns the device's bytes, seedRandom is refused as the device takes no
# seed; with no daemon the slot has no token and a session cannot be opened.
#   pykcs11_check.sh VORNAK_EMU VORNAKD MODULE
source "$(dirname "$0")/client_rig.sh" "$@"
python=/usr/bin/python3
need_client /usr/lib/python3/dist-packages/PyKCS11/__init__.py python3-pykcs11

cat >draw.py <<'PY'
import sys
import PyKCS11

lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
mode = sys.argv[2]
if mode == "absent":
    assert lib.getSlotList(tokenPresent=True) == [], "a token with no daemon"
    slot = lib.getSlotList()[0]
    try:
        lib.openSession(slot)
    except PyKCS11.PyKCS11Error as error:
        assert error.value == PyKCS11.CKR_TOKEN_NOT_PRESENT, error
        print("no token:", error)
        sys.exit(0)
    sys.exit("a session with no daemon")
slot = lib.getSlotList(tokenPresent=True)[0]
token = lib.getTokenInfo(slot)
assert token.serialNumber.strip() == sys.argv[3], token.serialNumber
assert "CKF_RNG" in token.flags2text(), token.flags2text()
session = lib.openSession(slot)
try:
    session.seedRandom([1, 2, 3])
    sys.exit("seedRandom was accepted")
except PyKCS11.PyKCS11Error as error:
    assert error.value == PyKCS11.CKR_RANDOM_SEED_NOT_SUPPORTED, error
with open(sys.argv[4], "wb") as out:
    for size in (32, 4096, 70000 // 32 * 32):
        out.write(bytes(session.generateRandom(size)))
session.closeSession()
print("drawn")
PY
timeout 60 "$python" draw.py "$module" present "$serial" drawn.bin >py.out 2>&1 || fail "PyKCS11: $(cat py.out)"
check_device_bytes drawn.bin "PyKCS11 generateRandom"
VORNAK_DAEMON="$work/no-daemon.sock" timeout 60 "$python" draw.py "$module" absent >py.out 2>&1 ||
    fail "PyKCS11 with no daemon: $(cat py.out)"
echo "PyKCS11 checked"
