#!/usr/bin/env bash
# FIPS 140-2 check (rngtest from rng-tools5) of device bytes drawn through the
# library from one emulated device with a fixed seed, so that the verdict is
# repeatable: a sample from vnak_get_bytes and one packed from vnak_get_bits.
#   rngtest_check.sh VORNAK_EMU DRAW_SAMPLE
set -euo pipefail
emu="$1"; draw="$2"
command -v rngtest >/dev/null || { echo "rngtest is missing (Debian package rng-tools5)"; exit 1; }
work="$(mktemp -d)"
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
serial=AQIDBAUGBwgJCgsM
key=ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=
"$emu" --stable-name --serial "$serial" --key "$key" --seed 20261222 --rate 4000 >"$work/port" &
pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
port="$(head -n 1 "$work/port")"
echo "$serial $key" >"$work/vnak_list.txt"
cd "$work"
status=0
for mode in bytes bits; do
    VORNAK_DAEMON=off VORNAK_PORTS="$port" "$draw" "$mode" 20000 >"sample.$mode"
    echo "rngtest over 20000 bytes from vnak_get_$mode:"
    if ! rngtest -c 7 <"sample.$mode"; then status=1; fi
done
exit $status
