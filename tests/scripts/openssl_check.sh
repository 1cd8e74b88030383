#!/usr/bin/env bash
# The OpenSSL provider under the real `openssl` command, against emulated
# devices on ptys:
# - random = vornak: `openssl rand` prints exactly the device's plaintext
#   (32 bytes, and 150000 bytes, more than one pool and one request of the
#   provider), and `openssl genpkey -algorithm ED25519` takes its key from the
#   device;
# - seed = vornak: OpenSSL's DRBGs are seeded from the device (the provider's
#   report at exit counts the seed bytes, and the library pool served them);
# - no device: both forms fail with the provider's error and print nothing,
#   rather than using another source, and so does Python's
#   ssl.create_default_context(); a bad setting fails the same way;
# - fallback = os: with a device its bytes are served as before; with none
#   the OS generator serves at once (rand, genpkey, Python's ssl), and the
#   report counts its bytes.
#   openssl_check.sh VORNAK_EMU PROVIDER_MODULE
set -euo pipefail
emu="$(realpath "$1")"; module="$(realpath "$2")"
command -v openssl >/dev/null || { echo "openssl is missing (Debian package openssl)"; exit 1; }
work="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
cd "$work"
fail() { echo "openssl_check: $*" >&2; exit 1; }
serial=AQIDBAUGBwgJCgsM
key=ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=
echo "$serial $key" >vnak_list.txt
# VORNAK_DAEMON=off: the ports named here, never a daemon that may serve the host.
export VORNAK_HOTPLUG=0 VORNAK_DAEMON=off VORNAK_OPENSSL_REPORT=1

# config NAME RANDOM_LINES [PROVIDER_LINES]: an openssl.cnf that loads the
# default provider and vornak.so.
config() {
    cat >"$1.cnf" <<CNF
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
module = $module
activate = 1
${3:-}
[random_sect]
$2
CNF
}
config direct $'random = vornak\nseed = vornak'
config seeded 'seed = vornak'
config direct_short $'random = vornak\nseed = vornak' 'timeout_ms = 300'
config seeded_short 'seed = vornak' 'timeout_ms = 300'
config bad_setting 'random = vornak' 'timeout_ms = soon'
config bad_fallback 'random = vornak' 'fallback = sometimes'
# A time limit no run would wait out: with no device to wait for, the OS
# generator must serve at once.
config direct_fallback $'random = vornak\nseed = vornak' $'fallback = os\ntimeout_ms = 600000'
config seeded_fallback 'seed = vornak' $'fallback = os\ntimeout_ms = 600000'

# start_device NAME RATE: a fresh emulated device; sets $port.
start_device() {
    "$emu" --stable-name --serial "$serial" --key "$key" --seed 20261224 --rate "$2" --plain-out "$1.plain" >"$1.port" &
    pids+=($!)
    for _ in $(seq 200); do [[ -s "$1.port" ]] && break; sleep 0.05; done
    port="$(head -n 1 "$1.port")"
    [[ -n "$port" ]] || fail "the emulator did not start"
}

# run CONFIG PORTS ARGS...: runs openssl; its status in $status, output in
# out.txt, standard error in err.txt. A run that takes a minute is a fault
# (status 124).
run() {
    local cnf="$1" ports="$2"; shift 2
    status=0
    OPENSSL_CONF="$cnf.cnf" VORNAK_PORTS="$ports" timeout 60 openssl "$@" >out.txt 2>err.txt || status=$?
}

# run_python CONFIG PORTS: Python's ssl.create_default_context(), as every
# TLS client in Python starts, with the system's python3 and its OpenSSL.
run_python() {
    local cnf="$1" ports="$2"
    status=0
    OPENSSL_CONF="$cnf.cnf" VORNAK_PORTS="$ports" timeout 60 /usr/bin/python3 -c \
        'import ssl; ssl.create_default_context(); print("context made")' >out.txt 2>err.txt || status=$?
}

# report_field NAME: a figure of the provider's report line in err.txt.
report_field() {
    local line
    line="$(grep '^vornak provider: ' err.txt)" || fail "no provider report: $(cat err.txt)"
    case "$1" in
        total) sed -E 's/^vornak provider: ([0-9]+) device bytes.*/\1/' <<<"$line" ;;
        seed) sed -E 's/.*\(([0-9]+) as seed.*/\1/' <<<"$line" ;;
        generated) sed -E 's/.* ([0-9]+) generated\).*/\1/' <<<"$line" ;;
        os) sed -E 's/.* ([0-9]+) OS fallback bytes.*/\1/' <<<"$line" ;;
        failed) sed -E 's/.* ([0-9]+) requests failed.*/\1/' <<<"$line" ;;
        pool) sed -E 's/.*pool: ([0-9]+) device bytes served.*/\1/' <<<"$line" ;;
        fallback) sed -E 's/.* ([0-9]+) from the OS generator$/\1/' <<<"$line" ;;
    esac
}

# The device's bytes were the ones served, and nothing else.
check_served() {
    local what="$1" total
    total="$(report_field total)"
    [[ "$total" -gt 0 ]] || fail "$what: no device bytes went to OpenSSL"
    [[ "$(report_field pool)" == "$total" ]] || fail "$what: the pool served other than the provider took: $(cat err.txt)"
    [[ "$(report_field fallback)" == 0 && "$(report_field os)" == 0 ]] || fail "$what: OS generator bytes: $(cat err.txt)"
    [[ "$(report_field failed)" == 0 ]] || fail "$what: failed requests: $(cat err.txt)"
}

# random = vornak: openssl rand's bytes are the device's plaintext, in order.
start_device rand32 2000
run direct "$port" rand -hex 32
[[ $status -eq 0 ]] || fail "rand -hex 32 (random = vornak): $(cat err.txt)"
expected="$(od -An -v -tx1 -N32 rand32.plain | tr -d ' \n')"
[[ "$(tr -d '\n' <out.txt)" == "$expected" ]] || fail "rand -hex 32 printed $(cat out.txt), the device sent $expected"
check_served "rand -hex 32 (random = vornak)"
[[ "$(report_field generated)" == 32 ]] || fail "rand -hex 32 took $(report_field generated) generated bytes"

start_device rand150k 4000
run direct "$port" rand -out big.bin 150000
[[ $status -eq 0 ]] || fail "rand 150000 (random = vornak): $(cat err.txt)"
cmp -s big.bin <(head -c 150000 rand150k.plain) || fail "rand 150000: not the device's first 150000 bytes"

run direct "$port" genpkey -algorithm ED25519 -out direct.pem
[[ $status -eq 0 ]] || fail "genpkey ED25519 (random = vornak): $(cat err.txt)"
grep -q 'BEGIN PRIVATE KEY' direct.pem || fail "genpkey ED25519 wrote no key"
check_served "genpkey ED25519 (random = vornak)"
[[ "$(report_field generated)" -ge 32 ]] || fail "genpkey ED25519 took only $(report_field generated) device bytes"

# fallback = os changes nothing while the device serves.
start_device fallback32 2000
run direct_fallback "$port" rand -hex 32
[[ $status -eq 0 ]] || fail "rand -hex 32 (fallback = os): $(cat err.txt)"
expected="$(od -An -v -tx1 -N32 fallback32.plain | tr -d ' \n')"
[[ "$(tr -d '\n' <out.txt)" == "$expected" ]] || fail "rand -hex 32 (fallback = os) printed $(cat out.txt), the device sent $expected"
check_served "rand -hex 32 (fallback = os)"

# seed = vornak: OpenSSL's DRBGs, seeded from the device.
start_device seeded 2000
run seeded "$port" rand -hex 32
[[ $status -eq 0 ]] || fail "rand -hex 32 (seed = vornak): $(cat err.txt)"
[[ "$(tr -d '\n' <out.txt)" =~ ^[0-9a-f]{64}$ ]] || fail "rand -hex 32 (seed = vornak) printed $(cat out.txt)"
check_served "rand -hex 32 (seed = vornak)"
[[ "$(report_field seed)" -ge 32 ]] || fail "the DRBG took only $(report_field seed) seed bytes"
run seeded "$port" genpkey -algorithm ED25519 -out seeded.pem
[[ $status -eq 0 ]] || fail "genpkey ED25519 (seed = vornak): $(cat err.txt)"
grep -q 'BEGIN PRIVATE KEY' seeded.pem || fail "genpkey ED25519 (seed = vornak) wrote no key"
check_served "genpkey ED25519 (seed = vornak)"
[[ "$(report_field seed)" -ge 32 ]] || fail "genpkey's DRBG took only $(report_field seed) seed bytes"

# No device: an error, never another source.
for cnf in direct_short seeded_short; do
    for command in "rand -hex 32" "genpkey -algorithm ED25519"; do
        # shellcheck disable=SC2086
        run "$cnf" "$work/no-such-port" $command
        [[ $status -ne 0 ]] || fail "$command ($cnf) succeeded with no device: $(cat out.txt)"
        [[ ! -s out.txt ]] || fail "$command ($cnf) printed output with no device"
        grep -q ':vornak:.*:no device bytes:.*within 300 ms (fallback = none: no other source)' err.txt ||
            fail "$command ($cnf): not the provider's error: $(cat err.txt)"
        [[ "$(report_field total)" == 0 && "$(report_field fallback)" == 0 && "$(report_field os)" == 0 ]] ||
            fail "$command ($cnf): $(cat err.txt)"
    done
done
# Python reports OpenSSL's last error ("malloc failure"), not the provider's.
run_python seeded_short "$work/no-such-port"
[[ $status -ne 0 && $status -ne 124 ]] || fail "Python's ssl made a context with no device (status $status)"
grep -q 'SSLError' err.txt || fail "Python's ssl with no device: $(cat err.txt)"
[[ "$(report_field failed)" -ge 1 && "$(report_field os)" == 0 ]] || fail "Python's ssl with no device: $(cat err.txt)"

# No device, fallback = os: the OS generator serves, at once, and the report
# counts its bytes as the pool's counters do.
check_os_served() {
    local what="$1"
    [[ "$(report_field total)" == 0 ]] || fail "$what: device bytes from no device: $(cat err.txt)"
    [[ "$(report_field os)" -gt 0 && "$(report_field os)" == "$(report_field fallback)" ]] ||
        fail "$what: OS bytes not counted: $(cat err.txt)"
    [[ "$(report_field failed)" == 0 ]] || fail "$what: failed requests: $(cat err.txt)"
}
for cnf in direct_fallback seeded_fallback; do
    run "$cnf" "$work/no-such-port" rand -hex 32
    [[ $status -eq 0 ]] || fail "rand -hex 32 ($cnf, no device): status $status: $(cat err.txt)"
    [[ "$(tr -d '\n' <out.txt)" =~ ^[0-9a-f]{64}$ ]] || fail "rand -hex 32 ($cnf, no device) printed $(cat out.txt)"
    check_os_served "rand -hex 32 ($cnf, no device)"
    [[ "$(report_field os)" -ge 32 ]] || fail "rand -hex 32 ($cnf, no device): $(cat err.txt)"
    run "$cnf" "$work/no-such-port" genpkey -algorithm ED25519 -out "$cnf.pem"
    [[ $status -eq 0 ]] || fail "genpkey ED25519 ($cnf, no device): status $status: $(cat err.txt)"
    grep -q 'BEGIN PRIVATE KEY' "$cnf.pem" || fail "genpkey ED25519 ($cnf, no device) wrote no key"
    check_os_served "genpkey ED25519 ($cnf, no device)"
done
run_python seeded_fallback "$work/no-such-port"
[[ $status -eq 0 ]] || fail "Python's ssl (fallback = os, no device): status $status: $(cat err.txt)"
grep -q 'context made' out.txt || fail "Python's ssl (fallback = os, no device): $(cat out.txt)"
check_os_served "Python's ssl (fallback = os, no device)"

# A setting that is not a number: every request fails, naming it.
run bad_setting "$port" rand -hex 32
[[ $status -ne 0 ]] || fail "rand with timeout_ms = soon succeeded"
grep -q ':vornak:.*:bad setting:.*timeout_ms = "soon"' err.txt || fail "bad setting: $(cat err.txt)"
run bad_fallback "$port" rand -hex 32
[[ $status -ne 0 ]] || fail "rand with fallback = sometimes succeeded"
grep -q ':vornak:.*:bad setting:.*fallback = "sometimes" is neither none nor os' err.txt || fail "bad fallback: $(cat err.txt)"
echo "openssl provider checked"
