#!/bin/bash
# The system test's checks, run in the guest by vornak-system-check.service
# once it has booted. Each check prints one line on the console:
#   vornak-system: ok NAME: what was seen
#   vornak-system: FAIL NAME: why
# and the last line is "vornak-system: done, N failed". A check that fails
# prints the journal of vornakd.service and the emulator's messages after it.
# Nothing here names the device's port: the library and the daemon find it
# by enumeration (no VORNAK_PORTS).
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
here=/usr/local/lib/vornak-system
run=/run/vornak-system
mkdir -p "$run"
chmod 0755 "$run"
gadget=/sys/kernel/config/usb_gadget/vornak
plain="$run/plain.bin"
failed=0

say() { echo "vornak-system: $*"; }
journal() {
    echo "---- journal of vornakd.service ----"
    journalctl -b -u vornakd.service --no-pager -o short-monotonic | tail -n 60
    echo "---- the emulator's messages ----"
    tail -n 20 "$run/emu.err" 2>/dev/null
    echo "----"
}
# check NAME FUNCTION: one line of result; the function's last line of
# output is the detail.
check() {
    local name="$1" all out rc
    shift
    all="$("$@" 2>&1)"
    rc=$?
    out="$(printf '%s' "$all" | tr -d '\r' | tail -n 1)"
    if [[ $rc -eq 0 ]]; then
        say "ok $name: $out"
    else
        say "FAIL $name: $(printf '%s' "$all" | tr -d '\r' | tail -n 1)"
        failed=$((failed + 1))
        echo "---- the check's output ----"
        printf '%s\n' "$all" | tail -n 40
        journal
    fi
    return $rc
}
wait_for() {  # wait_for SECONDS COMMAND...: true once the command succeeds
    local limit=$(( $1 * 10 )) i
    shift
    for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
    return 1
}
sent() { python3 "$here/guest_bytes.py" sent "$plain" "$1"; }
key_list_line() { cat "$here/vnak_list.txt"; }

# ---- the USB device ----
# dummy_hcd gives a USB device controller joined to a host controller in the
# same kernel; the configfs gadget with the family's identifiers and one ACM
# function is the device, its gadget side /dev/ttyGS0 where the emulator
# serves, its host side a ttyACM port that cdc_acm makes.
usb_device() {
    modprobe dummy_hcd && modprobe libcomposite && modprobe usb_f_acm || { echo "modules not loaded"; return 1; }
    [[ -d /sys/kernel/config/usb_gadget ]] || mount -t configfs none /sys/kernel/config
    mkdir -p "$gadget" || return 1
    echo 0xf0ad > "$gadget/idVendor"
    echo 0x0b17 > "$gadget/idProduct"
    echo 0x0100 > "$gadget/bcdDevice"
    mkdir -p "$gadget/strings/0x409" "$gadget/configs/c.1/strings/0x409" "$gadget/functions/acm.usb0"
    echo "Vornak" > "$gadget/strings/0x409/manufacturer"
    echo "Vornak RNG (emulated)" > "$gadget/strings/0x409/product"
    echo "system-test-1" > "$gadget/strings/0x409/serialnumber"
    echo "ACM" > "$gadget/configs/c.1/strings/0x409/configuration"
    ln -sf "$gadget/functions/acm.usb0" "$gadget/configs/c.1/"
    wait_for 10 test -c /dev/ttyGS0 || { echo "no /dev/ttyGS0"; return 1; }
    # The device: a fixed serial, key and seed, the emulator's own rate (250
    # frames/s); its plaintext in $plain.
    read -r serial key < "$here/vnak_list.txt"
    "$here/vornak_emu" --tty /dev/ttyGS0 --serial "$serial" --key "$key" --seed 2801 \
        --plain-out "$plain" > "$run/emu.out" 2> "$run/emu.err" &
    echo $! > "$run/emu.pid"
    wait_for 10 test -s "$run/emu.out" || { echo "the emulator did not start: $(cat "$run/emu.err")"; return 1; }
    udc="$(ls /sys/class/udc | head -n 1)"
    [[ -n "$udc" ]] || { echo "no USB device controller"; return 1; }
    echo "$udc" > "$run/udc"
    echo "$udc" > "$gadget/UDC" || { echo "the gadget did not bind to $udc"; return 1; }
    wait_for 30 test -c /dev/ttyACM0 || { echo "no ttyACM port appeared"; return 1; }
    udevadm settle --timeout=30
    local usb
    usb="$(readlink -f /sys/class/tty/ttyACM0/device/..)"
    echo "ttyACM0 on USB device $(cat "$usb/idVendor"):$(cat "$usb/idProduct") ($(cat "$usb/product")) behind $udc; emulator on ttyGS0"
}

# ---- the udev rule ----
udev_rule() {
    local info mode tags
    info="$(udevadm info --query=property --name=/dev/ttyACM0)"
    mode="$(stat -c '%G %a' /dev/ttyACM0)"
    [[ "$mode" == "plugdev 660" ]] || { echo "ttyACM0 is $mode, not group plugdev mode 660"; return 1; }
    grep -qx 'ID_MM_DEVICE_IGNORE=1' <<<"$info" || { echo "no ID_MM_DEVICE_IGNORE=1"; return 1; }
    tags="$(sed -n 's/^TAGS=//p' <<<"$info")"
    [[ "$tags" == *:systemd:* ]] || { echo "no systemd tag ($tags)"; return 1; }
    [[ "$tags" == *:uaccess:* ]] || { echo "no uaccess tag ($tags)"; return 1; }
    systemctl is-active --quiet dev-ttyACM0.device || { echo "no active dev-ttyACM0.device unit"; return 1; }
    echo "group plugdev, mode 660, ID_MM_DEVICE_IGNORE=1, tags $tags, dev-ttyACM0.device active"
}

# ---- vornakd.service as the README sets it up ----
daemon_service() {
    install -m 0600 "$here/vnak_list.txt" /etc/vornak/vnak_list.txt
    systemctl enable --now vornakd.service 2>&1 | tail -n 1 >/dev/null
    systemctl is-enabled --quiet vornakd.service || { echo "vornakd.service is not enabled"; return 1; }
    wait_for 60 test -S /run/vornak/vornakd.sock || { echo "no socket /run/vornak/vornakd.sock"; return 1; }
    local socket directory
    socket="$(stat -c '%U %G %a' /run/vornak/vornakd.sock)"
    directory="$(stat -c '%U %G %a' /run/vornak)"
    [[ "$socket" == "root vornak 660" ]] || { echo "the socket is $socket, not root vornak 660"; return 1; }
    [[ "$directory" == "root vornak 750" ]] || { echo "/run/vornak is $directory, not root vornak 750"; return 1; }
    systemctl is-active --quiet vornakd.service || { echo "vornakd.service is not active"; return 1; }
    echo "enabled and active; socket root vornak 660 in /run/vornak root vornak 750"
}

group_member() {
    adduser --quiet member vornak 2>/dev/null || usermod -a -G vornak member
    runuser -u member -- vornak_cat --bytes 4096 --timeout 30 --no-progress > "$run/member.bin" 2> "$run/member.err" \
        || { echo "vornak_cat as a member of vornak failed: $(tail -n 1 "$run/member.err")"; return 1; }
    [[ "$(stat -c %s "$run/member.bin")" -eq 4096 ]] || { echo "vornak_cat gave $(stat -c %s "$run/member.bin") bytes"; return 1; }
    echo "vornak_cat as user member (group vornak): $(sent "$run/member.bin")"
}

not_member() {
    local rc
    runuser -u outsider -- vornak_cat --bytes 64 --timeout 5 --no-progress --verbose > "$run/outsider.bin" 2> "$run/outsider.err"
    rc=$?
    [[ $rc -ne 0 ]] || { echo "vornak_cat as a user outside the group succeeded"; return 1; }
    [[ ! -s "$run/outsider.bin" ]] || { echo "a user outside the group got bytes"; return 1; }
    grep -q "/run/vornak/vornakd.sock" "$run/outsider.err" || { echo "the log does not say why: $(tail -n 1 "$run/outsider.err")"; return 1; }
    echo "refused (status $rc): $(grep -m 1 "/run/vornak/vornakd.sock" "$run/outsider.err" | sed 's/^.* - //')"
}

python_draws() {
    install -d -o member -m 0700 "$run/python"
    runuser -u member -- python3 "$here/guest_bytes.py" python "$run/python/bytes.bin" > "$run/python.out" 2>&1 \
        || { tail -n 1 "$run/python.out"; return 1; }
    sent "$run/python/bytes.bin" > /dev/null || { sent "$run/python/bytes.bin"; return 1; }
    sent "$run/python/bytes.bin.numpy" > /dev/null || { echo "numpy: $(sent "$run/python/bytes.bin.numpy")"; return 1; }
    echo "$(cat "$run/python.out"): all sent by the device"
}

openssl_rand() {
    cat > "$run/openssl.cnf" <<'CNF'
openssl_conf = openssl_init

[openssl_init]
providers = provider_sect
random = random_sect

[provider_sect]
default = default_sect
vornak = vornak_sect

[default_sect]
activate = 1

[vornak_sect]
module = vornak.so
activate = 1
fallback = os

[random_sect]
random = vornak
CNF
    runuser -u member -- env OPENSSL_CONF="$run/openssl.cnf" VORNAK_OPENSSL_REPORT=1 openssl rand 256 \
        > "$run/openssl.bin" 2> "$run/openssl.err" || { echo "openssl rand failed: $(tail -n 1 "$run/openssl.err")"; return 1; }
    grep -q " 0 OS fallback bytes" "$run/openssl.err" || { echo "report: $(tail -n 1 "$run/openssl.err")"; return 1; }
    echo "openssl rand 256 with random = vornak: $(sent "$run/openssl.bin")" && sent "$run/openssl.bin" > /dev/null
}

library_alone() {
    systemctl stop vornakd.service
    # A port whose device came up is left raw at close: with echo on again,
    # the streaming device would get its own frames back, and the program
    # that opens the port next would find 49 frames of the old stream before
    # the Serial Number Frame ("Failed to retrieve Serial Number Frame").
    stty -F /dev/ttyACM0 -a | grep -qw -- -echo || { echo "vornakd left the port with echo on"; return 1; }
    (cd /etc/vornak && VORNAK_DAEMON=off vornak_cat --bytes 4096 --timeout 30 --no-progress --verbose \
        > "$run/alone.bin" 2> "$run/alone.err") || { cat "$run/alone.err"; echo "vornak_cat failed: $(tail -n 1 "$run/alone.err")"; return 1; }
    grep -q "ttyACM0" "$run/alone.err" || { echo "the library's log names no ttyACM0"; return 1; }
    echo "vornak_cat without vornakd found ttyACM0 by enumeration: $(sent "$run/alone.bin") (vornakd left the port raw)"
}

replug() {
    systemctl start vornakd.service
    wait_for 60 test -S /run/vornak/vornakd.sock || { echo "vornakd did not start again"; return 1; }
    python3 "$here/guest_bytes.py" replug "$gadget/UDC" "$(cat "$run/udc")" "$plain" 10
}

# The kernel feed adds entropy again and again: the drop-in of this test
# sets a reseed interval of 3 s; 15 s of guest time must see several.
kernel_feed() {
    local before after window=15
    systemctl is-active --quiet vornakd.service || { echo "vornakd.service is not active"; return 1; }
    count() { journalctl -b -u vornakd.service -o cat --no-pager | grep -c "added .* bytes to the kernel"; }
    before="$(count)"
    sleep "$window"
    after="$(count)"
    echo "$((after - before)) additions in ${window} s with --reseed-interval 3 ($after since boot)"
    [[ $((after - before)) -ge 3 ]]
}

say "checks start (kernel $(uname -r), $(nproc) cpus)"
if check usb-device usb_device; then
    check udev-rule udev_rule
    if check vornakd-service daemon_service; then
        check group-member group_member
        check not-member not_member
        check python python_draws
        check openssl openssl_rand
    fi
    check library-alone library_alone
    check replug replug
    check kernel-feed kernel_feed
fi
[[ -f "$run/emu.pid" ]] && kill "$(cat "$run/emu.pid")" 2>/dev/null
say "done, $failed failed"
