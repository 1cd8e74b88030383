#!/usr/bin/env bash
# The C interface end to end: one emulated device, listed in a key list in a
# temporary directory and named by VORNAK_PORTS, and the C test program that
# draws from it and compares with the plaintext the emulator records.
#   c_interface_check.sh VORNAK_EMU C_INTERFACE_TEST
set -euo pipefail
emu="$1"; program="$2"
work="$(mktemp -d)"
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
serial=BQIDBAUGBwgJCgsM
key=ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=
"$emu" --stable-name --serial "$serial" --key "$key" --seed 2112 --rate 2000 --plain-out "$work/plain.bin" >"$work/port" &
pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
port="$(head -n 1 "$work/port")"
[[ -n "$port" ]] || { echo "the emulator did not start" >&2; exit 1; }
echo "$serial $key" >"$work/vnak_list.txt"
chmod 600 "$work/vnak_list.txt"
cd "$work"
VORNAK_DAEMON=off VORNAK_PORTS="$port" VORNAK_READ_TIMEOUT_MS=1000 "$program" "$work/plain.bin"
