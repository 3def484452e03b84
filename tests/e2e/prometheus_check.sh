#!/usr/bin/env bash
# The metrics exposition against a real Prometheus server: the service on
# loopback with the peer simulator as publisher and information system, the
# exposition switched on through the environment, a Prometheus scraping it
# every second. Status messages, a refused sender and an undecodable body go
# through the road; their counts are read back through Prometheus's query API.
# promtool checks the exposition, the alert rules and their unit tests.
#   prometheus_check.sh LUMIVANE PEERSIM
set -euo pipefail
lumivane=$(realpath "$1") peersim=$(realpath "$2")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rules=$here/../../packaging/prometheus
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-prom-XXXXXX")
sim_pid="" svc_pid="" prom_pid=""
# shellcheck source=../../scripts/lib/checks.sh
source "$here/../../scripts/lib/checks.sh"
fail_show=(peersim.out service.out prometheus.out metrics.txt)
fail_tail=40

cleanup() {
  # shellcheck disable=SC2086 # the unset ones vanish
  stop_processes 100 $prom_pid $svc_pid $sim_pid
  rm -rf "$work"
}
trap cleanup EXIT

command -v prometheus >/dev/null && command -v promtool >/dev/null ||
  fail "prometheus and promtool are not installed (scripts/install-deps prometheus)"

# The rules first: they need nothing running.
promtool check rules "$rules/alerts.yml" >"$work/promtool.out" 2>&1 ||
  { cat "$work/promtool.out"; fail "promtool check rules"; }
(cd "$rules" && promtool test rules alerts_test.yml) >"$work/promtool.out" 2>&1 ||
  { cat "$work/promtool.out"; fail "promtool test rules"; }
pass "the alert rules are valid and their unit tests pass"

# The peers: a status message every 200 ms, the switch flipping every second one.
start_peersim "$peersim" prometheus
rest=$(free_port)

# The bundled configuration, the information system on the simulator's port;
# the exposition is switched on by the environment, as an operator would.
write_config "$here/../../config/config.yaml" "$work/config.yaml"
grep -q 'prometheus: ENV:LUMIVANE_PROMETHEUS:' "$work/config.yaml" ||
  fail "the bundled configuration has no metrics.prometheus reference"
(cd "$work" && exec env QELO_RSU_VRX_TYPE=DMQ QELO_RSU_NR=4711 LUMIVANE_PROMETHEUS=true \
  LUMIVANE_REST_HOST=127.0.0.1 LUMIVANE_REST_PORT="$rest" LUMIVANE_RETURN_HOST=127.0.0.1 \
  LUMIVANE_RETURN_PORT="$rest" LUMIVANE_MUC_HOST=127.0.0.1 LUMIVANE_MUC_PORT="$muc" \
  "$lumivane" -p -f config.yaml) >"$work/service.out" 2>&1 &
svc_pid=$!
within 300 grep -q 'IT received PUT' "$work/peersim.out" || fail "no PUT reached the information system"
pass "the road carries status messages to the information system"

# What only a stranger or a broken publisher would send.
status=$(curl -s -o /dev/null -w '%{http_code}' --interface 127.0.0.2 \
  -H 'Content-Type: application/json' --data '{"TravelInformationSwitch":true}' \
  "http://127.0.0.1:$rest/") || true
[ "$status" = 403 ] || fail "a post from 127.0.0.2 was answered $status, not 403"
status=$(curl -s -o /dev/null -w '%{http_code}' --data 'not json' "http://127.0.0.1:$rest/") || true
[ "$status" = 400 ] || fail "an undecodable body was answered $status, not 400"

# The exposition itself.
curl -sf -D "$work/headers.txt" -o "$work/metrics.txt" "http://127.0.0.1:$rest/metrics" ||
  fail "GET /metrics failed"
grep -qi '^content-type: text/plain; version=0.0.4; charset=utf-8' "$work/headers.txt" ||
  fail "GET /metrics has the wrong Content-Type: $(grep -i content-type "$work/headers.txt")"
promtool check metrics <"$work/metrics.txt" >"$work/promtool.out" 2>&1 ||
  { cat "$work/promtool.out"; fail "promtool check metrics found problems"; }
pass "GET /metrics passes promtool check metrics"

# Prometheus, scraping every second.
prom=$(free_port)
cp "$rules/alerts.yml" "$work/alerts.yml"
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - alerts.yml
scrape_configs:
  - job_name: lumivane
    static_configs:
      - targets: ["127.0.0.1:$rest"]
YAML
promtool check config "$work/prometheus.yml" >"$work/promtool.out" 2>&1 ||
  { cat "$work/promtool.out"; fail "promtool check config"; }
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prom" >"$work/prometheus.out" 2>&1 &
prom_pid=$!
within 300 curl -sf "http://127.0.0.1:$prom/-/ready" -o /dev/null || fail "Prometheus did not become ready"

# The value of an instant query with one result, or nothing.
query() {
  curl -sf --get "http://127.0.0.1:$prom/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json,sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if len(r) == 1 else "")'
}
# Waits up to 30 s until the query's value satisfies the Python test on v.
expect() {
  local q=$1 test=$2 v=""
  for _ in $(seq 60); do
    v=$(query "$q" || true)
    if [ -n "$v" ] && python3 -c "import sys; v=float(sys.argv[1]); sys.exit(0 if ($test) else 1)" "$v"; then
      pass "$q = $v"
      return 0
    fi
    sleep 0.5
  done
  fail "$q: got '${v}', wanted $test"
}
expect 'up{job="lumivane"}' 'v == 1'
expect 'lumivane_status_messages_received_total{outcome="forwarded"}' 'v >= 1'
expect 'lumivane_status_messages_received_total{outcome="held_back"}' 'v >= 1'
expect 'lumivane_status_messages_received_total{outcome="refused_sender"}' 'v == 1'
expect 'lumivane_status_messages_received_total{outcome="undecodable"}' 'v == 1'
expect 'lumivane_put_requests_total{outcome="2xx"}' 'v >= 1'
expect 'lumivane_put_requests_total{outcome="transport_failure"}' 'v == 0'
expect 'lumivane_put_duration_seconds_count' 'v >= 1'
expect 'lumivane_subscription_attempts_total{outcome="ok"}' 'v >= 1'
expect 'time() - lumivane_last_subscription_success_timestamp_seconds' '0 <= v < 120'
expect 'lumivane_last_status_message_age_seconds' 'v < 5'
expect 'count(lumivane_build_info == 1)' 'v == 1'
expect 'process_resident_memory_bytes' 'v > 100000'
expect 'process_open_fds' 'v >= 3'
expect 'time() - process_start_time_seconds' '0 <= v < 300'
# The forwarded count grows while the messages flow.
before=$(query 'lumivane_status_messages_received_total{outcome="forwarded"}')
expect 'lumivane_status_messages_received_total{outcome="forwarded"}' "v > $before"
expect 'count(ALERTS{alertstate="firing"}) or vector(0)' 'v == 0'
