#!/usr/bin/env bash
# `openssl rand` through the vornak provider against OpenSSL's default, in the
# same run: each figure is the median wall time of one `openssl rand`
# process under a configuration that selects the provider, divided by the
# median of the same command under OpenSSL's default configuration. The runs
# of the two sides alternate, so that load on the machine falls on both.
#
#   openssl_rand_bench.sh VORNAK_EMU PROVIDER_MODULE [RUNS [VORNAKD]]
#
# With VORNAKD, last: `openssl rand -hex 32` with random = vornak through
# that daemon (it serves the same device; VORNAK_DAEMON names it), against
# the default, the whole process each.
# One emulated device streams unpaced (--rate 0) throughout, so the pool is
# full when a process connects; every process connects afresh (handshakes
# included), as any program that loads the provider does.
# - seed = vornak:   OpenSSL's DRBGs seeded from the device;
# - random = vornak: every byte a device byte.
# Sizes: 32 bytes (the cost of a program start: loading and connecting) and
# 1 MiB (throughput).
set -euo pipefail
emu="$(realpath "$1")"; module="$(realpath "$2")"; runs="${3:-21}"; vornakd="${4:+$(realpath "$4")}"
work="$(mktemp -d)"
pid=""
daemon_pid=""
trap '[[ -z "$daemon_pid" ]] || kill "$daemon_pid" 2>/dev/null || true; [[ -z "$pid" ]] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
serial=AQIDBAUGBwgJCgsM
key=ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=
echo "$serial $key" >vnak_list.txt
"$emu" --stable-name --serial "$serial" --key "$key" --rate 0 >port &
pid=$!
for _ in $(seq 200); do [[ -s port ]] && break; sleep 0.05; done
export VORNAK_PORTS="$(head -n 1 port)" VORNAK_HOTPLUG=0 VORNAK_DAEMON=off
printf 'openssl_conf = init\n[init]\n' >default.cnf
for mode in seed random; do
    lines="seed = vornak"
    [[ $mode == random ]] && lines=$'random = vornak\nseed = vornak'
    cat >"$mode.cnf" <<CNF
openssl_conf = init
[init]
providers = providers
random = random
[providers]
default = default_provider
vornak = vornak_provider
[default_provider]
activate = 1
[vornak_provider]
module = $module
activate = 1
[random]
$lines
CNF
done

# time_once CONFIG BYTES: wall time of one openssl rand, in microseconds.
time_once() {
    local start end
    start=$(date +%s%N)
    if [[ "$2" == hex32 ]]; then
        OPENSSL_CONF="$1.cnf" openssl rand -hex 32 >/dev/null || { echo "openssl rand ($1, -hex 32) failed" >&2; grep -v " - " "$work/vornakd.err" >&2; exit 1; }
    else
        OPENSSL_CONF="$1.cnf" openssl rand -out /dev/null "$2" || { echo "openssl rand ($1, $2 bytes) failed" >&2; exit 1; }
    fi
    end=$(date +%s%N)
    echo $(( (end - start) / 1000 ))
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

printf '%-28s %12s %12s %8s\n' "figure" "provider_us" "default_us" "ratio"
for bytes in 32 1048576; do
    n=$runs
    [[ $bytes -gt 32 ]] && n=$(( (runs + 1) / 2 ))
    for mode in seed random; do
        : >"p.times"; : >"d.times"
        time_once "$mode" "$bytes" >/dev/null  # warm the page cache
        for _ in $(seq "$n"); do
            time_once "$mode" "$bytes" >>p.times
            time_once default "$bytes" >>d.times
        done
        p=$(median <p.times); d=$(median <d.times)
        printf '%-28s %12d %12d %8.2f\n' "rand_${bytes}/${mode}=vornak" "$p" "$d" "$(awk -v p="$p" -v d="$d" 'BEGIN {print p / d}')"
    done
done

if [[ -n "$vornakd" ]]; then
    "$vornakd" --socket "$work/vornakd.sock" 2>"$work/vornakd.err" &
    daemon_pid=$!
    for _ in $(seq 400); do [[ -S "$work/vornakd.sock" ]] && break; sleep 0.05; done
    sleep 1  # the device up behind the daemon
    export VORNAK_DAEMON="$work/vornakd.sock"
    : >"p.times"; : >"d.times"
    time_once random hex32 >/dev/null
    for _ in $(seq "$runs"); do
        time_once random hex32 >>p.times
        time_once default hex32 >>d.times
    done
    p=$(median <p.times); d=$(median <d.times)
    printf '%-28s %12d %12d %8.2f\n' "hex32/random=vornak/vornakd" "$p" "$d" "$(awk -v p="$p" -v d="$d" 'BEGIN {print p / d}')"
fi
