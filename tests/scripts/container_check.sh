#!/usr/bin/env bash
# A container fed through vornakd's socket directory: vornakd serves one
# emulated device with its clients' socket in a directory of its own (and EGD
# on a host loopback port); a program runs in new user, mount, pid and
# network namespaces with a private root (busybox, vornak_cat and the
# libraries it needs, bind-mounted read-only, and that socket directory
# bind-mounted read-only at /run/vornak, the default address). Inside, vornak_cat
# attaches to the daemon by itself and draws device bytes; the host's ttys
# (the device's pty), its files (the key list), its processes and its network
# (the daemon's EGD port on 127.0.0.1) are out of reach. The bytes drawn must
# be the device's plaintext, in the order the device sent it.
#   container_check.sh VORNAK_EMU VORNAKD VORNAK_CAT
# Exit status 77 (skipped) when unshare or busybox is missing, or the kernel
# does not let this user make the namespaces.
set -euo pipefail
emu="$(realpath "$1")"; daemon="$(realpath "$2")"; cat_program="$(realpath "$3")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../../scripts/lib.sh
source "$here/../../scripts/lib.sh"
ensure_container_test_tools >/dev/null 2>&1 || true
command -v unshare >/dev/null || { echo "unshare is missing (Debian package util-linux)"; exit 77; }
[[ -x /bin/busybox ]] || { echo "busybox is missing (Debian package busybox-static)"; exit 77; }
namespaces=(--user --map-root-user --mount --pid --net --fork)
if ! why="$(unshare "${namespaces[@]}" true 2>&1)"; then
    echo "cannot make user, mount, pid and network namespaces here: $why"
    exit 77
fi

# shellcheck source=../support/vornakd_rig.sh
source "$here/../support/vornakd_rig.sh" container_check "$emu" "$daemon"
rig_logs=(vornakd.err inside.err)

serial=AQIDBAUGBwgJCgsM; key=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
rig_key_list "$serial" "$key"
rig_emulator emu --serial "$serial" --key "$key" --rate 2000 --plain-out "$work/plain.bin"
emu_pid=$rig_pid
pty="$rig_port"
egd_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir sockets
VORNAK_PORTS="$pty" rig_vornakd vornakd sockets/vornakd.sock --socket "$work/sockets/vornakd.sock" \
    --egd-tcp "127.0.0.1:$egd_port" --verbose || fail "vornakd did not start"
daemon_pid=$rig_pid

# The private root: mount points only; everything in it is bind-mounted
# inside the namespaces.
root="$work/root"
mkdir -p "$root"/{bin,dev,proc,tmp,out,run/vornak,old}
cp /bin/busybox "$root/bin/busybox"
mounts=("$cat_program")
while read -r library; do mounts+=("$library"); done < <(ldd "$cat_program" | grep -o '/[^ ]*')
for file in "${mounts[@]}"; do
    mkdir -p "$root$(dirname "$file")"
    : > "$root$file"
done
cat > "$root/check.sh" <<CHECK
#!/bin/busybox sh
# Inside the container: what it can reach, then the draw.
export PATH=/bin
/bin/busybox --install -s /bin
echo "inside: pid \$\$, devices: \$(ls /dev | tr '\n' ' '), network: \$(ip -o link | cut -d: -f2 | tr -d ' \n')"
[ \$\$ -eq 1 ] || { echo "not pid 1 of a pid namespace"; exit 1; }
[ ! -e /dev/$pty ] && [ ! -e /dev/pts ] || { echo "the device's pty /dev/$pty is reachable"; exit 1; }
[ "\$(ls /dev)" = "null" ] || { echo "devices other than /dev/null: \$(ls /dev)"; exit 1; }
[ ! -e "$work/vnak_list.txt" ] && [ ! -e /etc ] && [ ! -e /old/etc ] || { echo "host files are reachable"; exit 1; }
for pid in $daemon_pid $emu_pid; do [ ! -e /proc/\$pid ] || { echo "host process \$pid is visible"; exit 1; }; done
[ "\$(ip -o link | grep -vc ': lo:')" -eq 0 ] || { echo "network devices other than lo: \$(ip -o link)"; exit 1; }
if echo x | nc -w 2 127.0.0.1 $egd_port >/dev/null 2>&1; then echo "the host's 127.0.0.1:$egd_port is reachable"; exit 1; fi
"$cat_program" --bytes 4096 --timeout 60 > /out/sample.bin || { echo "vornak_cat failed"; exit 1; }
echo "inside: drew \$(wc -c < /out/sample.bin) bytes through /run/vornak/vornakd.sock"
CHECK
chmod +x "$root/check.sh"
# Run by bash in the new namespaces: the mounts, then pivot_root into the
# private root, the old root detached, and the check under busybox.
cat > inside.sh <<INSIDE
set -euo pipefail
mount --bind "$root" "$root"
for file in ${mounts[*]}; do
    mount --bind "\$file" "$root\$file"
    mount -o remount,bind,ro "$root\$file"
done
mount --bind "$work/sockets" "$root/run/vornak"
mount -o remount,bind,ro "$root/run/vornak"
mount --bind "$work/out" "$root/out"
mount -t tmpfs -o mode=0755 tmpfs "$root/dev"
: > "$root/dev/null"
mount --bind /dev/null "$root/dev/null"
mount -t proc proc "$root/proc"
cd "$root"
/bin/busybox pivot_root . old
exec /bin/busybox chroot . /bin/busybox sh -c '/bin/busybox umount -l /old && /bin/busybox rmdir /old && exec /check.sh'
INSIDE
mkdir out
unshare "${namespaces[@]}" bash inside.sh > inside.out 2> inside.err || { cat inside.out; fail "the check inside the container failed"; }
cat inside.out
grep -q "vornakd: client .* connected" vornakd.err || fail "the daemon saw no client"

# The sample is device plaintext, in the device's order: one run of the
# device's bytes from the daemon's pool.
python3 - "$work/out/sample.bin" "$work/plain.bin" <<'PY' || fail "the container's bytes are not the device's"
import sys
sample = open(sys.argv[1], "rb").read()
plain = open(sys.argv[2], "rb").read()
if len(sample) != 4096:
    sys.exit("the sample has %d bytes, not 4096" % len(sample))
at = plain.find(sample)
if at < 0:
    sys.exit("the sample is not a run of the device's plaintext")
print("the container drew 4096 device bytes, plaintext bytes %d.. in the device's order" % at)
PY
