#!/usr/bin/env bash
# The metrics file under the real Prometheus tools: vornakd with two emulated
# devices, one of them stuck (it fails the repetition count and is
# quarantined), writes --metrics-file into a textfile directory; promtool
# accepts the file and vornak_cat --stats --format prometheus (the same
# metrics, from the daemon); node-exporter's textfile collector on a loopback
# port serves the vornak_ series (scraped with curl); the README's alert
# rules pass promtool check rules and fire, in promtool test rules, for a
# quarantined device, health failures, a device not serving and no device.
#   metrics_check.sh VORNAK_EMU VORNAKD VORNAK_CAT README
# Exit status 77 (skipped) when promtool, node-exporter or curl is missing
# and cannot be installed.
set -euo pipefail
emu="$(realpath "$1")"; daemon="$(realpath "$2")"; cat_program="$(realpath "$3")"; readme="$(realpath "$4")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../../scripts/lib.sh
source "$here/../../scripts/lib.sh"
ensure_metrics_test_tools >/dev/null 2>&1 || true
for tool in promtool prometheus-node-exporter curl; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (Debian packages prometheus, prometheus-node-exporter, curl)"; exit 77; }
done

# shellcheck source=../support/vornakd_rig.sh
source "$here/../support/vornakd_rig.sh" metrics_check "$emu" "$daemon"
rig_logs=(vornakd.err)

good=AQIDBAUGBwgJCgsM; good_key=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
stuck=BQYHCAkKCwwNDg8Q; stuck_key=ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=
rig_key_list "$good" "$good_key" "$stuck" "$stuck_key"
rig_emulator good --serial "$good" --key "$good_key" --rate 1000
rig_emulator stuck --serial "$stuck" --key "$stuck_key" --rate 1000 --stuck-at 300
mkdir textfile
prom="$work/textfile/vornak.prom"
VORNAK_PORTS="$(head -1 good.port);$(head -1 stuck.port)" rig_vornakd vornakd vornakd.sock --socket "$work/vornakd.sock" \
    --metrics-file "$prom" --metrics-interval 0.2 --verbose || fail "vornakd did not start"
daemon_pid=$rig_pid

serving="vornak_device_state{port=\"$(head -1 good.port)\",serial=\"$good\",state=\"serving\"} 1"
quarantined="vornak_device_state{port=\"$(head -1 stuck.port)\",serial=\"$stuck\",state=\"quarantined\"} 1"
both_seen() { grep -qxF "$serving" "$prom" && grep -qxF "$quarantined" "$prom"; }
wait_for 60 both_seen || { cat "$prom" >&2; fail "the metrics file never showed one device serving and one quarantined"; }
grep -qE "^vornak_device_health_failures_total\{port=\"[^\"]*\",serial=\"$stuck\"\} [1-9]" "$prom" ||
    fail "no health failure counted for the stuck device"
promtool check metrics < "$prom" || fail "promtool check metrics refused the metrics file"
echo "metrics file: $(grep -c '^vornak_' "$prom") samples, promtool check metrics accepts it"
# Only the file itself in the directory: each write's temporary was renamed.
[[ "$(ls -A textfile)" == vornak.prom ]] || fail "the textfile directory holds more: $(ls -A textfile)"

# vornak_cat against the daemon: the same metrics, accepted too.
VORNAK_DAEMON="$work/vornakd.sock" "$cat_program" --stats --format prometheus > cat.prom ||
    fail "vornak_cat --stats --format prometheus failed"
promtool check metrics < cat.prom || fail "promtool check metrics refused vornak_cat's metrics"
diff <(grep '^# ' "$prom") <(grep '^# ' cat.prom) || fail "vornak_cat's metrics differ from the file's"
grep -qxF "$quarantined" cat.prom || fail "vornak_cat does not show the daemon's quarantined device"

# node-exporter's textfile collector on a free loopback port, scraped with curl.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$work/textfile" 2> exporter.err &
rig_keep $!
scrape() { curl -sf "http://127.0.0.1:$port/metrics" > scrape.txt; }
wait_for 30 scrape || { cat exporter.err >&2; fail "node-exporter did not answer on 127.0.0.1:$port"; }
grep -qxF "$serving" scrape.txt || fail "node-exporter does not serve the serving device's state"
grep -qxF "$quarantined" scrape.txt || fail "node-exporter does not serve the quarantined device's state"
grep -q '^node_textfile_scrape_error 0$' scrape.txt || fail "node-exporter's textfile collector reports an error"
echo "node-exporter on 127.0.0.1:$port serves $(grep -c '^vornak_' scrape.txt) vornak_ samples"

# The daemon removes its file when it stops.
kill "$daemon_pid"
wait_for 30 test ! -e "$prom" || fail "vornakd left its metrics file behind when it stopped"
# With no daemon, vornak_cat still prints the text (no device), exit status 1.
status=0
VORNAK_DAEMON="$work/vornakd.sock" "$cat_program" --stats --format prometheus > none.prom 2> none.err || status=$?
[[ $status -eq 1 ]] || fail "vornak_cat without a device ended with $status, not 1"
grep -qx 'vornak_devices 0' none.prom || fail "vornak_cat without a device did not print vornak_devices 0"
promtool check metrics < none.prom || fail "promtool check metrics refused the text without a device"

# The README's alert rules.
awk '/^<!-- The alert rules below/ { on = 1; next } on && /^```yaml/ { copy = 1; next }
     copy && /^```/ { exit } copy' "$readme" > rules.yml
[[ -s rules.yml ]] || fail "no alert rules found in the README"
promtool check rules rules.yml || fail "promtool check rules refused the README's rules"
cat > rules_test.yml <<'TEST'
rule_files: [rules.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'vornak_devices{job="node"}'
        values: '2x30'
      - series: 'vornak_device_state{job="node",port="ttyACM0",serial="AQIDBAUGBwgJCgsM",state="serving"}'
        values: '1x30'
      - series: 'vornak_device_state{job="node",port="ttyACM0",serial="AQIDBAUGBwgJCgsM",state="quarantined"}'
        values: '0x30'
      - series: 'vornak_device_health_failures_total{job="node",port="ttyACM0",serial="AQIDBAUGBwgJCgsM"}'
        values: '0x30'
      - series: 'vornak_device_state{job="node",port="ttyACM1",serial="BQYHCAkKCwwNDg8Q",state="serving"}'
        values: '1 1 0x28'
      - series: 'vornak_device_state{job="node",port="ttyACM1",serial="BQYHCAkKCwwNDg8Q",state="quarantined"}'
        values: '0 0 1x28'
      - series: 'vornak_device_health_failures_total{job="node",port="ttyACM1",serial="BQYHCAkKCwwNDg8Q"}'
        values: '0 0 3x28'
    alert_rule_test:
      - eval_time: 1m
        alertname: VornakDeviceHealthFailures
        exp_alerts: []
      - eval_time: 10m
        alertname: VornakDeviceHealthFailures
        exp_alerts:
          - exp_labels: {severity: page, job: node, port: ttyACM1, serial: BQYHCAkKCwwNDg8Q}
            exp_annotations: {summary: 'Vornak device BQYHCAkKCwwNDg8Q (ttyACM1) failed its health tests'}
      - eval_time: 10m
        alertname: VornakDeviceQuarantined
        exp_alerts:
          - exp_labels: {severity: page, job: node, port: ttyACM1, serial: BQYHCAkKCwwNDg8Q, state: quarantined}
            exp_annotations: {summary: 'Vornak device BQYHCAkKCwwNDg8Q (ttyACM1) is quarantined: its bytes are not used'}
      - eval_time: 10m
        alertname: VornakDeviceNotServing
        exp_alerts:
          - exp_labels: {severity: page, job: node, port: ttyACM1, serial: BQYHCAkKCwwNDg8Q, state: serving}
            exp_annotations: {summary: 'Vornak device BQYHCAkKCwwNDg8Q (ttyACM1) has not served for 5 minutes'}
      - eval_time: 10m
        alertname: VornakNoDevice
        exp_alerts: []
  - interval: 1m
    input_series:
      - series: 'vornak_devices{job="node"}'
        values: '0x30'
      - series: 'node_textfile_mtime_seconds{job="node",file="/var/lib/prometheus/node-exporter/vornak.prom"}'
        values: '0x30'
    alert_rule_test:
      - eval_time: 1m
        alertname: VornakMetricsStale
        exp_alerts: []
      - eval_time: 10m
        alertname: VornakMetricsStale
        exp_alerts:
          - exp_labels: {severity: page, job: node, file: /var/lib/prometheus/node-exporter/vornak.prom}
            exp_annotations: {summary: 'vornakd has not written /var/lib/prometheus/node-exporter/vornak.prom for 2 minutes'}
      - eval_time: 10m
        alertname: VornakNoDevice
        exp_alerts:
          - exp_labels: {severity: page, job: node}
            exp_annotations: {summary: 'No Vornak device is serving (or vornakd is not running)'}
TEST
promtool test rules rules_test.yml || fail "the README's alert rules did not fire as expected"
echo "the README's alert rules pass promtool check rules and fire as expected"
