# Sourced by the client checks: an emulated device on a pty, vornakd owning
# it and serving at a socket of a scratch directory, and the module's
# settings pointing at that daemon.
#   source client_rig.sh VORNAK_EMU VORNAKD MODULE
# Provides: what vornakd_rig.sh provides ($work, the current directory;
# fail, wait_for, rig_keep), $source_dir (the checks' own), $module,
# $socket, $serial, need_client, check_device_bytes. VORNAK_CHECK_RATE sets the device's frames per
# second (default 2000; 0: as fast as the daemon reads, for timing).
set -euo pipefail
module="$(realpath "$3")"
name="$(basename "$0" .sh)"
source_dir="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../support/vornakd_rig.sh
source "$source_dir/../support/vornakd_rig.sh" "$name" "$1" "$2"

# need_client COMMAND PACKAGE: the client's program, from Debian's PACKAGE.
# Missing as root is a failure (scripts/test installs it); otherwise the
# check is skipped.
need_client() {
    command -v "$1" >/dev/null 2>&1 && return 0
    [[ -e "$1" ]] && return 0
    if [[ "$(id -u)" -eq 0 ]]; then fail "$1 is missing: install the Debian package $2"; fi
    echo "$name: skipped: $1 is missing (Debian package $2; run scripts/test as root to install it)"
    exit 77
}

serial=AQIDBAUGBwgJCgsM
key=ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=
rig_key_list "$serial" "$key"
rig_emulator emu --serial "$serial" --key "$key" --seed 20270103 --rate "${VORNAK_CHECK_RATE:-2000}" --plain-out plain.bin
mkdir daemon
socket="$work/daemon/vornakd.sock"
VORNAK_PORTS="$rig_port" VORNAK_HOTPLUG=0 VORNAK_DAEMON=off rig_vornakd vornakd "$socket" --socket "$socket" \
    --verbose >vornakd.out || fail "vornakd did not start: $(cat vornakd.err)"
wait_for 30 grep -q "serving 1 device" vornakd.err || fail "vornakd did not start: $(cat vornakd.err)"
# Until the daemon's status shows its device serving (past its startup test):
# the token is present from then on.
python3 - "$socket" <<'PY' || fail "vornakd's device did not come into service: $(cat vornakd.err)"
import socket, struct, sys, time
def message(kind, payload=b""):
    return b"VK" + bytes([kind, 0]) + struct.pack("<I", len(payload)) + payload
def receive(s, count):
    data = b""
    while len(data) < count:
        more = s.recv(count - len(data))
        if not more:
            raise EOFError
        data += more
    return data
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(message(0x01, struct.pack("<HH", 1, 0)))
receive(s, 16)
deadline = time.time() + 60
while time.time() < deadline:
    s.sendall(message(0x04))
    length = struct.unpack("<I", receive(s, 8)[4:])[0]
    status = receive(s, length)
    count = struct.unpack("<I", status[36:40])[0]
    if count > 0 and struct.unpack("<i", status[40:44])[0] == 2:  # serving
        sys.exit(0)
    time.sleep(0.02)
sys.exit(1)
PY
export VORNAK_DAEMON="$socket" VORNAK_PKCS11_CONFIG="" VORNAK_PKCS11_WAIT_MS=20000

# check_device_bytes FILE WHAT: FILE holds whole 32-byte blocks the device
# sent, each later in its stream than every block of the files checked
# before (the daemon serves its pool in order): nothing foreign, nothing
# twice.
check_device_bytes() {
    [[ -s "$1" ]] || fail "$2: no bytes"
    python3 - "$1" "$2" <<'PY' || fail "$2: not the device's bytes"
import os, sys
data = open(sys.argv[1], "rb").read()
plain = open("plain.bin", "rb").read()
where = {plain[i:i + 32]: i // 32 for i in range(0, len(plain) - 31, 32)}
last = int(open("last_block").read()) if os.path.exists("last_block") else -1
if len(data) % 32:
    sys.exit(f"{sys.argv[2]}: {len(data)} bytes, not whole blocks")
for at in range(0, len(data), 32):
    index = where.get(data[at:at + 32])
    if index is None:
        sys.exit(f"{sys.argv[2]}: the block at byte {at} is not one the device sent")
    if index <= last:
        sys.exit(f"{sys.argv[2]}: the block at byte {at} (device block {index}) was served before")
    last = index
open("last_block", "w").write(str(last))
PY
}
