#!/usr/bin/env bash
# The .NET binding (bindings/dotnet) under mono: Vornak.dll built as mono
# runs it (the Span<byte> overloads) and checked against the .NET Framework
# 4.7.2 reference assemblies (without them); then the test program against
# libvornak.so attached to vornakd, which serves one emulated device, and
# against an address where no daemon is.
#   dotnet_binding_check.sh MCS MONO SOURCE_DIR WORK_DIR LIBVORNAK VORNAKD VORNAK_EMU
set -euo pipefail
mcs="$1"; mono="$2"; source_dir="$3"; out="$4"; library="$5"; vornakd="$6"; emu="$7"
mkdir -p "$out/netfx"
"$mcs" -nologo -target:library -unsafe -warnaserror -define:VORNAK_SPAN -out:"$out/Vornak.dll" "$source_dir/DeviceRandom.cs"
"$mcs" -nologo -target:library -unsafe -warnaserror -sdk:4.7.2 -out:"$out/netfx/Vornak.dll" "$source_dir/DeviceRandom.cs"
"$mcs" -nologo -unsafe -warnaserror -r:"$out/Vornak.dll" -out:"$out/DeviceRandomTest.exe" \
    "$source_dir/tests/DeviceRandomTest.cs"

work="$(mktemp -d)"
emu_pid=""; daemon_pid=""
finish() {
    if [[ -n "$daemon_pid" ]]; then kill -9 "$daemon_pid" 2>/dev/null || true; fi
    if [[ -n "$emu_pid" ]]; then kill "$emu_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap finish EXIT
serial=BAIDBAUGBwgJCgsM
key=ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=
"$emu" --serial "$serial" --key "$key" --seed 2112 --rate 4000 --stable-name --plain-out "$work/plain.bin" >"$work/port" &
emu_pid=$!
for _ in $(seq 200); do [[ -s "$work/port" ]] && break; sleep 0.05; done
port="$(head -n 1 "$work/port")"
[[ -n "$port" ]] || { echo "the emulator did not start" >&2; exit 1; }
echo "$serial $key" >"$work/vnak_list.txt"
chmod 600 "$work/vnak_list.txt"
(cd "$work" && VORNAK_PORTS="$port" VORNAK_READ_TIMEOUT_MS=1000 exec "$vornakd" --socket "$work/vornakd.sock" \
    --key-list "$work/vnak_list.txt" --verbose 2>"$work/vornakd.err") &
daemon_pid=$!
disown "$daemon_pid"  # the test kills it: no line about that
for _ in $(seq 600); do [[ -S "$work/vornakd.sock" ]] && break; sleep 0.05; done
[[ -S "$work/vornakd.sock" ]] || { echo "vornakd did not start:" >&2; cat "$work/vornakd.err" >&2; exit 1; }

export LD_LIBRARY_PATH="$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
cd "$work"
status=0
VORNAK_DAEMON="$work/vornakd.sock" "$mono" "$out/DeviceRandomTest.exe" "$work/plain.bin" "$daemon_pid" || status=1
VORNAK_DAEMON="$work/none.sock" "$mono" "$out/DeviceRandomTest.exe" --no-daemon "$work/none.sock" || status=1
[[ $status -eq 0 ]] || { echo "vornakd's log:" >&2; cat "$work/vornakd.err" >&2; }
exit $status
