#!/usr/bin/env bash
# A virtual machine fed by vornakd through QEMU's own EGD backend: an emulated
# device on a pty, vornakd serving it with --egd, and a tiny guest (a Debian
# kernel with a busybox initramfs) that reads /dev/hwrng of its virtio-rng
# device and prints the bytes in hex on its serial console. The bytes the
# guest printed must be bytes that the emulated device sent (its plaintext).
#   qemu_egd_check.sh VORNAK_EMU VORNAKD
# Exit status 77 (skipped) when QEMU, a kernel or busybox is missing and
# cannot be installed. KVM when /dev/kvm is usable and a probe guest starts
# under it within 2 s, else plain emulation.
set -euo pipefail
emu="$(realpath "$1")"; daemon="$(realpath "$2")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../../scripts/lib.sh
source "$here/../../scripts/lib.sh"
ensure_vm_test_tools >/dev/null 2>&1 || true
command -v qemu-system-x86_64 >/dev/null || { echo "qemu-system-x86_64 is missing"; exit 77; }
command -v cpio >/dev/null || { echo "cpio is missing"; exit 77; }
[[ -x /bin/busybox ]] || { echo "busybox-static is missing"; exit 77; }
kernel=""
for candidate in /boot/vmlinuz-*; do
    version="${candidate#/boot/vmlinuz-}"
    [[ -r "$candidate" && -f "/lib/modules/$version/modules.dep" ]] && kernel="$candidate"
done
[[ -n "$kernel" ]] || { echo "no readable Debian kernel with modules"; exit 77; }
version="${kernel#/boot/vmlinuz-}"
modules="/lib/modules/$version"

# shellcheck source=../support/vornakd_rig.sh
source "$here/../support/vornakd_rig.sh" qemu_egd_check "$emu" "$daemon"
rig_logs=(console.txt)

# The initramfs: busybox, the virtio modules in dependency order, and /init.
root="$work/root"
mkdir -p "$root/bin" "$root/modules" "$root/proc" "$root/sys" "$root/dev"
cp /bin/busybox "$root/bin/busybox"
load_order=()
for module in virtio_pci virtio-rng; do
    line="$(grep -E "(^|/)${module}\.ko(\.[a-z]+)?:" "$modules/modules.dep")" || fail "no module $module"
    deps="${line#*:}"
    # modules.dep lists a module's dependencies, each before those it needs.
    for dep in $(echo "$deps" | tr ' ' '\n' | tac) "${line%%:*}"; do
        [[ " ${load_order[*]} " == *" $dep "* ]] || load_order+=("$dep")
    done
done
: > "$root/modules/order"
for module in "${load_order[@]}"; do
    name="$(basename "$module")"
    case "$name" in
        *.ko) cp "$modules/$module" "$root/modules/$name" ;;
        *.ko.xz) xz -dc "$modules/$module" > "$root/modules/${name%.xz}"; name="${name%.xz}" ;;
        *.ko.zst) zstd -qdc "$modules/$module" > "$root/modules/${name%.zst}"; name="${name%.zst}" ;;
        *) fail "module $module: unknown compression" ;;
    esac
    echo "$name" >> "$root/modules/order"
done
cat > "$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in $(cat /modules/order); do insmod /modules/$module; done
i=0
while [ ! -e /dev/hwrng ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
echo "rng: $(cat /sys/class/misc/hw_random/rng_current 2>/dev/null)"
echo "HWRNG $(dd if=/dev/hwrng bs=64 count=1 2>/dev/null | od -An -tx1 -v | tr -d ' \n') END"
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 > "$work/initrd.gz")

# The device and the daemon.
serial="AQIDBAUGBwgJCgsM"
key="AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="  # bytes 0 .. 31
rig_key_list "$serial" "$key"
rig_emulator emu --serial "$serial" --key "$key" --rate 1000 --plain-out "$work/plain.bin"
VORNAK_PORTS="$rig_port" rig_vornakd vornakd "$work/egd.sock" --socket "$work/vornakd.sock" --egd "$work/egd.sock" \
    --verbose || { cat "$work/vornakd.err" >&2; fail "vornakd did not start"; }

# One run of the guest with the accelerator given; true when it printed its read.
run_guest() {
    local limit="$1"; shift
    : > "$work/console.txt"
    local start end
    start=$(date +%s%N)
    timeout "$limit" qemu-system-x86_64 "$@" -m 256 -smp 1 -nodefaults -no-user-config -display none \
        -kernel "$kernel" -initrd "$work/initrd.gz" \
        -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init" -no-reboot \
        -serial "file:$work/console.txt" \
        -chardev "socket,id=c0,path=$work/egd.sock" -object rng-egd,id=rng0,chardev=c0 \
        -device virtio-rng-pci,rng=rng0 2> "$work/qemu.err" || true
    end=$(date +%s%N)
    grep -q "HWRNG [0-9a-f]* END" "$work/console.txt" || return 1
    echo "guest booted, read /dev/hwrng and powered off in $(( (end - start) / 1000000 )) ms ($*)"
}
# KVM when /dev/kvm is usable and works (VORNAK_QEMU_ACCEL=tcg or kvm forces
# one). A KVM that still does not bring the guest up within its bound gives
# way to plain emulation.
accel="${VORNAK_QEMU_ACCEL:-}"
if [[ -z "$accel" ]]; then
    accel=tcg
    if [[ -r /dev/kvm && -w /dev/kvm ]]; then
        if qemu_kvm_works "$kernel"; then accel=kvm; else echo "KVM does not start a guest within 2 s here; plain emulation"; fi
    fi
fi
ran=no
if [[ "$accel" == kvm ]]; then
    if run_guest 20 -accel kvm -cpu host; then ran=yes; else echo "KVM did not bring the guest up; plain emulation"; fi
fi
if [[ "$ran" == no ]]; then
    run_guest 180 -accel tcg || { cat "$work/qemu.err" >&2; fail "the guest printed no bytes from /dev/hwrng"; }
fi

hex="$(sed -n 's/.*HWRNG \([0-9a-f]*\) END.*/\1/p' "$work/console.txt" | tr -d '\r' | head -1)"
[[ ${#hex} -eq 128 ]] || fail "the guest printed no 64 bytes from /dev/hwrng"
grep -q "rng: virtio_rng" "$work/console.txt" || fail "the guest's hwrng is not virtio_rng"
grep -q "EGD client .* connected" "$work/vornakd.err" || fail "QEMU did not connect to the EGD socket"
# Every byte printed lies in a run of at least 8 bytes that the device sent
# in that order (the guest's read may be made of several EGD answers).
python3 - "$hex" "$work/plain.bin" <<'PY' || fail "the guest's bytes are not the device's"
import sys
printed = bytes.fromhex(sys.argv[1])
plain = open(sys.argv[2], "rb").read()
at = 0
while at < len(printed):
    n = 0
    while at + n < len(printed) and printed[at:at + n + 1] in plain:
        n += 1
    if n < min(8, len(printed) - at):
        sys.exit("bytes %d.. of the guest's read were not sent by the device" % at)
    at += n
print("guest read 64 device bytes: %s..." % printed[:8].hex())
PY
