#!/usr/bin/env bash
# A real Debian system with the project's packages: a guest image made with
# mmdebstrap from Debian's archive (bookworm, minbase, systemd, udev, kmod,
# python3 with numpy, openssl, this machine's kernel modules), the build's
# three .deb packages installed in it with apt, and a boot with QEMU of this
# machine's kernel. In the guest a oneshot unit (tests/system/) makes a USB
# device with dummy_hcd and a configfs ACM gadget of the family's USB ids,
# serves the emulator on its gadget side, and checks the udev rule,
# vornakd.service, the group's access, vornak_cat, Python, openssl, the
# library alone, replugs and the kernel feed: one line each on the console.
#   system_check.sh BUILD_DIR [SOURCE_DIR]
# The image is cached under ${VORNAK_SYSTEM_CACHE:-$HOME/.cache/vornak-system}
# by the hash of the packages' contents and of the guest's files.
# Exit status 77 (skipped) when not root, or when mmdebstrap, QEMU, a kernel
# or the archive cannot be had.
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(cd "${2:-$here/../..}" && pwd)"
guest_files="$source_dir/tests/system"
# shellcheck source=../../scripts/lib.sh
source "$source_dir/scripts/lib.sh"
skip() { echo "system test skipped: $*"; exit 77; }
[[ "$(id -u)" -eq 0 ]] || skip "it needs root (mmdebstrap into a directory, the image's owners)"
ensure_system_test_tools >/dev/null 2>&1 || true
for tool in mmdebstrap mkfs.ext4 qemu-system-x86_64 cpack dpkg-deb; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
done
kernel="" initrd=""
for candidate in /boot/vmlinuz-*; do
    version="${candidate#/boot/vmlinuz-}"
    if [[ -r "$candidate" && -r "/boot/initrd.img-$version" && -f "/lib/modules/$version/modules.dep" ]]; then
        kernel="$candidate"; initrd="/boot/initrd.img-$version"
    fi
done
[[ -n "$kernel" ]] || skip "no Debian kernel with its initrd and modules in /boot"
version="${kernel#/boot/vmlinuz-}"
emu="$build/emulator/vornak_emu"
[[ -x "$emu" ]] || { echo "system_check: no $emu (build first)" >&2; exit 1; }

work="$(mktemp -d)"
qemu_pid=""
cleanup() {
    [[ -n "$qemu_pid" ]] && kill "$qemu_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "system_check: $*" >&2
    if [[ -s "$work/console.txt" ]]; then
        echo "---- the guest's console ----" >&2
        tr -d '\r' < "$work/console.txt" | tail -n 150 >&2
    fi
    exit 1
}
start=$(date +%s)

# ---- the packages and the image's key ----
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null 2>&1) \
    || fail "cpack could not build the packages"
debs=("$work"/pkg/*.deb)
[[ ${#debs[@]} -eq 3 ]] || fail "expected three packages, got: ${debs[*]}"
# The packages' contents (not their dates), the guest's files, this script,
# the emulator and the kernel make the image what it is.
key="$({
    for deb in "${debs[@]}"; do
        dpkg-deb -f "$deb"
        dpkg-deb --fsys-tarfile "$deb" | tar -xO | sha256sum
    done
    sha256sum "$guest_files"/* "${BASH_SOURCE[0]}" "$emu" | awk '{print $1}'
    echo "$version"
} | sha256sum | cut -c1-16)"
cache="${VORNAK_SYSTEM_CACHE:-${HOME:-/root}/.cache/vornak-system}"
image="$cache/bookworm-$key.ext4"
mkdir -p "$cache"

build_image() {
    local root="$work/root" modules="/lib/modules/$version"
    local serial="AQIDBAUGBwgJCgsM" device_key="AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
    mkdir -p "$work/debs"
    cp "${debs[@]}" "$work/debs/"
    # The packages go in as a user installs them: apt-get install of the
    # .deb files, which brings their dependencies from the archive.
    if ! mmdebstrap --variant=minbase --mode=root \
        --include=systemd-sysv,udev,kmod,python3,python3-numpy,openssl,adduser,passwd \
        --customize-hook="mkdir -p \"\$1/tmp/debs\" && cp $work/debs/*.deb \"\$1/tmp/debs/\"" \
        --customize-hook='chroot "$1" sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/debs/*.deb" && rm -rf "$1/tmp/debs"' \
        bookworm "$root" > "$work/mmdebstrap.log" 2>&1; then
        tail -n 20 "$work/mmdebstrap.log"
        if grep -qiE "could not resolve|failed to fetch|temporary failure|unable to connect|network is unreachable" "$work/mmdebstrap.log"; then
            skip "mmdebstrap could not reach Debian's archive"
        fi
        fail "mmdebstrap could not make the guest"
    fi
    # The kernel's modules the guest loads (USB, the gadget side, configfs).
    mkdir -p "$root/lib/modules/$version/kernel"
    cp "$modules"/modules.order "$modules"/modules.builtin* "$root/lib/modules/$version/" 2>/dev/null || true
    for part in drivers/usb fs/configfs drivers/tty drivers/char lib crypto; do
        [[ -d "$modules/kernel/$part" ]] || continue
        mkdir -p "$root/lib/modules/$version/kernel/$(dirname "$part")"
        cp -a "$modules/kernel/$part" "$root/lib/modules/$version/kernel/$(dirname "$part")/"
    done
    depmod -b "$root" "$version"
    # The checks, the emulator, the device's key list, two users, and a
    # kernel feed every 3 s (a drop-in, as `systemctl edit` makes one).
    local lib="$root/usr/local/lib/vornak-system"
    mkdir -p "$lib"
    install -m 0755 "$guest_files/guest_checks.sh" "$guest_files/guest_bytes.py" "$emu" "$lib/"
    printf '%s %s\n' "$serial" "$device_key" > "$lib/vnak_list.txt"
    chmod 0600 "$lib/vnak_list.txt"
    install -m 0644 "$guest_files/vornak-system-check.service" "$root/etc/systemd/system/"
    ln -sf /etc/systemd/system/vornak-system-check.service "$root/etc/systemd/system/multi-user.target.wants/"
    mkdir -p "$root/etc/systemd/system/vornakd.service.d"
    cat > "$root/etc/systemd/system/vornakd.service.d/reseed.conf" <<'UNIT'
[Service]
ExecStart=
ExecStart=/usr/sbin/vornakd --feed-kernel --key-list /etc/vornak/vnak_list.txt --reseed-interval 3 --verbose
UNIT
    chroot "$root" useradd -m member
    chroot "$root" useradd -m outsider
    # A quiet, short boot: no login prompts, no timers.
    for unit in getty@tty1.service serial-getty@ttyS0.service apt-daily.timer apt-daily-upgrade.timer \
        e2scrub_all.timer fstrim.timer dpkg-db-backup.timer systemd-tmpfiles-clean.timer; do
        ln -sf /dev/null "$root/etc/systemd/system/$unit"
    done
    echo vornak-guest > "$root/etc/hostname"
    echo "/dev/vda / ext4 rw,noatime 0 1" > "$root/etc/fstab"
    local size_mb=$(( $(du -sm "$root" | cut -f1) + 384 ))
    mkfs.ext4 -q -F -L root -d "$root" "$work/image.ext4" "${size_mb}M" || fail "mkfs.ext4 failed"
    rm -rf "$root"
    rm -f "$cache"/bookworm-*.ext4
    mv "$work/image.ext4" "$image"
}
# One run at a time makes or replaces the cached image; each boots the image
# it opened (fd 9), which another run's replacement leaves as it is.
exec 8> "$cache/.lock"
flock 8
if [[ -f "$image" ]]; then
    echo "guest image $image (cached)"
else
    build_image
    echo "guest image built in $(( $(date +%s) - start )) s: $image"
fi
exec 9< "$image"
flock -u 8

# ---- the boot ----
accel="${VORNAK_QEMU_ACCEL:-}"
if [[ -z "$accel" ]]; then
    accel=tcg
    if [[ -r /dev/kvm && -w /dev/kvm ]] && qemu_kvm_works "$kernel"; then accel=kvm; fi
fi
accel_args=(-accel tcg)
[[ "$accel" == kvm ]] && accel_args=(-accel kvm -cpu host)
limit="${VORNAK_SYSTEM_TIMEOUT:-360}"
: > "$work/console.txt"
boot_start=$(date +%s)
timeout "$limit" qemu-system-x86_64 "${accel_args[@]}" -m 1024 -smp 2 -nodefaults -no-user-config -display none \
    -kernel "$kernel" -initrd "$initrd" \
    -append "root=/dev/vda rw console=ttyS0 quiet loglevel=3 panic=-1 systemd.show_status=0 rd.udev.log_level=3" \
    -drive "file=/dev/fd/9,format=raw,if=virtio,snapshot=on" -no-reboot \
    -serial "file:$work/console.txt" 2> "$work/qemu.err" &
qemu_pid=$!
wait "$qemu_pid" || true
qemu_pid=""
seconds=$(( $(date +%s) - boot_start ))
# The checks' lines, less the console's prefixes (time, unit).
tr -d '\r' < "$work/console.txt" | sed -n 's/^.*\(vornak-system: \)/\1/p' > "$work/console.clean"
cat "$work/console.clean"
grep -q '^vornak-system: done' "$work/console.clean" \
    || { cat "$work/qemu.err" >&2; fail "the guest did not finish its checks within $limit s ($accel)"; }
for name in usb-device udev-rule vornakd-service group-member not-member python openssl library-alone replug kernel-feed; do
    grep -q "^vornak-system: ok $name: " "$work/console.clean" || fail "check $name did not pass"
done
grep -q '^vornak-system: done, 0 failed' "$work/console.clean" || fail "a check failed"
echo "system test passed: guest booted, checked and powered off in $seconds s ($accel), $(( $(date +%s) - start )) s in all"
