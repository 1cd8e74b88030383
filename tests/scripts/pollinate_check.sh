#!/usr/bin/env bash
# Boot-time seeding over HTTPS with Debian's own client: an emulated device on
# a pty, vornakd serving it with --seed-https (a test CA and a server
# certificate made here with the openssl program), and the real pollinate
# against it over loopback.
# - pollinate (--strict: any failure is its exit status 1) accepts the
#   answer: its challenge's response checks, and the seed it writes is the
#   SHA-512 of the answer it got (pollinate whitens what it receives; curl's
#   trace, kept in a file, shows that answer and the challenge sent).
# - The answer's seed line is 64 bytes the device sent (its plaintext), two
#   whole blocks; two runs get different bytes.
# - A silent connection is closed at the request time limit, and holds no
#   one else up meanwhile; a request over the bounds (headers over 8 KiB, a
#   body over 1 KiB) is refused with 431 and 413, and pollinate fails on
#   them; the rate limit answers 429; a daemon without devices answers 503
#   (never other bytes); with 32 connections open the next is refused; a
#   non-loopback address or a certificate or key that does not load stops
#   the daemon at startup.
#   pollinate_check.sh VORNAK_EMU VORNAKD
set -euo pipefail
emu="$(realpath "$1")"; daemon="$(realpath "$2")"
for tool in pollinate curl openssl python3; do
    command -v "$tool" >/dev/null || { echo "pollinate_check: $tool is missing (scripts/test installs it)" >&2; exit 1; }
done

# shellcheck source=../support/vornakd_rig.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/vornakd_rig.sh" pollinate_check "$emu" "$daemon"
rig_logs=(vornakd.err)

# logged FILE PATTERN: true once FILE has a line matching PATTERN (the daemon
# writes a client's line after its answer is sent: wait for it, up to 10 s).
logged() {
    for _ in $(seq 200); do grep -q -- "$2" "$1" && return 0; sleep 0.05; done
    return 1
}

# The test CA and the server's certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=vornak test CA" \
    2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
    -out server.pem 2>/dev/null

# The device.
serial="AQIDBAUGBwgJCgsM"
key="AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="  # bytes 0 .. 31
rig_key_list "$serial" "$key"
rig_emulator emu --serial "$serial" --key "$key" --rate 1000 --plain-out "$work/plain.bin"

# start_daemon NAME PORTS ARGS...: vornakd at a free loopback port (in
# $port), its socket NAME.sock, its log NAME.err; false when it ends first.
start_daemon() {
    local name="$1" ports="$2"; shift 2
    local attempt
    for attempt in 1 2 3 4 5 6 7 8; do
        port=$((20000 + (RANDOM * 7 + attempt * 997) % 40000))
        rm -f "$name.sock"
        VORNAK_PORTS="$ports" rig_vornakd "$name" "$work/$name.sock" --socket "$work/$name.sock" \
            --seed-https "127.0.0.1:$port" --cert server.pem --key server.key "$@" && { daemon_pid="$rig_pid"; return 0; }
        grep -q "cannot listen at" "$work/$name.err" || return 1  # only a taken port is worth another try
    done
    return 1
}
start_daemon vornakd "$rig_port" --verbose --seed-rate 8 --request-limit-ms 2000 ||
    fail "vornakd did not start: $(cat vornakd.err)"
url="https://127.0.0.1:$port/"
serving_pid="$daemon_pid"

# stop_daemon PID NAME: SIGTERM; the daemon must end with status 0, its
# connections ended and its threads joined (and, in the sanitizer builds,
# nothing reported).
stop_daemon() {
    local status=0
    kill -TERM "$1"
    wait "$1" || status=$?
    [[ "$status" -eq 0 ]] || fail "vornakd ($2) ended with status $status: $(tail -5 "$2.err")"
    grep -q "^vornakd: stopped" "$2.err" || fail "vornakd ($2) did not say it stopped"
}

# A silent connection, held open while pollinate runs: it is served on a
# thread of its own and closed at the time limit, whoever else comes.
exec 3<>"/dev/tcp/127.0.0.1/$port"

# run_pollinate N: pollinate in its testing mode (no root; the seed, in
# binary, to standard output) with the test CA, and curl's trace and
# messages in files: pollinate hashes curl's output with what curl says on
# standard error, which is then nothing.
run_pollinate() {
    pollinate --testing --strict --server "$url" \
        -c "--cacert $work/ca.pem --stderr $work/curl$1.err --trace-ascii $work/trace$1.txt" \
        > "seed$1.bin" 2> "pollinate$1.err" < /dev/null
}
for run in 1 2; do
    run_pollinate "$run" || fail "pollinate failed (run $run): $(cat "pollinate$run.err")"
done
python3 - "$work" <<'PY' || fail "the seeds are not the device's bytes"
import hashlib, re, sys
work = sys.argv[1]

def data(trace, direction):
    # The contents of curl's "<= Recv data" or "=> Send data" records.
    out, inside = [], False
    for line in open(trace, encoding="latin-1"):
        if re.match(r"^\S+ (<=|=>) ", line):
            inside = (" %s %s data," % (direction, "Recv" if direction == "<=" else "Send")) in line
            continue
        if inside:
            m = re.match(r"^[0-9a-f]{4}: (.*)$", line.rstrip("\n"))
            if m:
                out.append(m.group(1))
            else:
                inside = False
    return "".join(out)

plain = open(work + "/plain.bin", "rb").read()
seeds = []
for run in (1, 2):
    sent = data("%s/trace%d.txt" % (work, run), "=>")
    body = data("%s/trace%d.txt" % (work, run), "<=")
    m = re.fullmatch(r"challenge=([0-9a-f]{128})", sent)
    assert m, "run %d sent %r, not a challenge" % (run, sent)
    # The trace shows the newline after each line as '.'.
    lines = body.split(".")
    assert len(lines) == 3 and lines[2] == "", "run %d: the answer is %r" % (run, body)
    response, seed_hex = lines[0], lines[1]
    assert response == hashlib.sha512(m.group(1).encode()).hexdigest(), "run %d: wrong response" % run
    assert re.fullmatch(r"[0-9a-f]{128}", seed_hex), "run %d: seed line %r" % (run, seed_hex)
    # What pollinate wrote: the SHA-512 of the answer.
    written = open("%s/seed%d.bin" % (work, run), "rb").read()
    answer = (response + "\n" + seed_hex + "\n").encode()
    assert written == hashlib.sha512(answer).digest(), "run %d: pollinate wrote %s" % (run, written.hex())
    seed = bytes.fromhex(seed_hex)
    at = plain.find(seed)
    assert at >= 0 and at % 32 == 0, "run %d: the seed is not two blocks the device sent" % run
    seeds.append(seed)
assert seeds[0] != seeds[1], "both runs got the same bytes"
print("pollinate accepted two answers; their seeds are device bytes: %s..., %s..." %
      (seeds[0][:8].hex(), seeds[1][:8].hex()))
PY

# The silent connection: closed by the daemon at its time limit.
timeout 60 cat <&3 > /dev/null || fail "the silent connection was not closed"
exec 3<&-
logged vornakd.err "seed client 1 (from 127.0.0.1:[0-9]*) closed: no complete request in time" ||
    fail "no line for the silent connection"

# curl_status FILE ARGS...: the HTTP status of a request with ARGS, its body
# in FILE.
curl_status() {
    local file="$1"; shift
    curl --cacert "$work/ca.pem" -s -o "$file" -w '%{http_code}' --max-time 30 "$@" "$url" || true
}
head -c 9000 /dev/zero | tr '\0' x > pad.txt
head -c 2000 /dev/zero | tr '\0' x > big.txt
refused="$(curl_status headers.txt -H "X-Pad: $(cat pad.txt)" --data challenge=abc)"
[[ "$refused" == 431 ]] || fail "headers over 8 KiB: HTTP $refused, not 431"
refused="$(curl_status body.txt --data "challenge=$(cat big.txt)")"
[[ "$refused" == 413 ]] || fail "a body over 1 KiB: HTTP $refused, not 413"
refused="$(curl_status get.txt)"
[[ "$refused" == 405 ]] || fail "a GET: HTTP $refused, not 405"
logged vornakd.err "answered 431: request line and headers over 8192 bytes" || fail "no line for the 431"
logged vornakd.err "answered 413: a body of 2010 bytes (at most 1024)" || fail "no line for the 413"
# pollinate itself fails on a refusal (the oversized body through its
# options: curl joins its --data with '&').
if pollinate --testing --strict --server "$url" -c "--cacert $work/ca.pem --data @$work/big.txt" \
    > refused.bin 2> refused.err < /dev/null; then
    fail "pollinate accepted a refusal"
fi
[[ ! -s refused.bin ]] || fail "pollinate wrote a seed from a refusal"

# The rate limit: 8 a minute, whatever the connections sent. 7 made so far
# (the silent one, pollinate's two, the 4 refused); the 8th is served, the
# 9th refused.
status="$(curl_status rated8.txt --data challenge=abc)"
[[ "$status" == 200 ]] || fail "request 8 of 8 a minute: HTTP $status"
status="$(curl_status rated9.txt -D rated9.head --data challenge=abc)"
[[ "$status" == 429 ]] || fail "request 9 of 8 a minute: HTTP $status, not 429"
grep -qi "^Retry-After: [0-9]" rated9.head || fail "no Retry-After with the 429"
logged vornakd.err "seed client 9 (from 127.0.0.1:[0-9]*) answered 429: over 8 requests a minute from 127.0.0.1" ||
    fail "no line for the 429"
for _ in $(seq 200); do [[ "$(grep -c "served 64 device bytes" vornakd.err)" == 3 ]] && break; sleep 0.05; done
[[ "$(grep -c "served 64 device bytes" vornakd.err)" == 3 ]] || fail "not 3 answers with device bytes"
echo "silent connection closed; 431, 413, 405 and 429 refused as they should"
stop_daemon "$serving_pid" vornakd

# No device: 503, and pollinate fails (no bytes from anywhere else).
start_daemon empty "$work/no-such-port" || fail "vornakd without devices did not start: $(cat empty.err)"
url="https://127.0.0.1:$port/"
status="$(curl_status empty.txt --data challenge=abc)"
[[ "$status" == 503 ]] || fail "without devices: HTTP $status, not 503"
logged empty.err "answered 503: no device bytes to serve" || fail "no line for the 503: $(cat empty.err)"
if pollinate --testing --strict --server "$url" -c "--cacert $work/ca.pem" > empty.bin 2> empty-poll.err \
    < /dev/null; then
    fail "pollinate accepted an answer from a daemon without devices"
fi
# At most 32 connections at once: with 32 silent ones held, the next is
# refused (and the daemon still stops at once, with them open).
held=()
for _ in $(seq 32); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$port"
    held+=("$fd")
done
exec {extra}<>"/dev/tcp/127.0.0.1/$port"
for _ in $(seq 600); do grep -q "refused: 32 connections at 127.0.0.1:$port" empty.err && break; sleep 0.05; done
grep -q "refused: 32 connections at 127.0.0.1:$port" empty.err || fail "the 33rd connection was not refused"
stop_daemon "$daemon_pid" empty
for fd in "${held[@]}" "$extra"; do exec {fd}<&-; done
echo "503 without devices; the 33rd connection at once refused"

# Startup refusals: another address without --seed-allow-remote, a missing
# certificate, --seed-https without its files.
check_refused() {
    local expected="$1"; shift
    local status=0
    VORNAK_PORTS="$work/no-such-port" "$daemon" --socket "$work/refused.sock" "$@" 2> startup.err || status=$?
    [[ "$status" -ne 0 ]] || fail "vornakd started with $*"
    grep -qF -- "$expected" startup.err || fail "vornakd $*: $(cat startup.err)"
    [[ ! -e "$work/refused.sock" ]] || fail "vornakd $* made its socket"
}
check_refused "--seed-https: 0.0.0.0 is not a loopback address" --seed-https 0.0.0.0:1 --cert server.pem \
    --key server.key
check_refused "--cert: cannot load the certificate missing.pem" --seed-https 127.0.0.1:1 --cert missing.pem \
    --key server.key
check_refused "--key: cannot load the private key ca.key: error:" --seed-https 127.0.0.1:1 --cert server.pem --key ca.key
check_refused "--seed-https needs --cert FILE and --key FILE" --seed-https 127.0.0.1:1
echo "pollinate_check: passed"
