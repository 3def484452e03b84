#!/usr/bin/env bash
# Soak test: the built service for half an hour (SOAK_SECONDS) under mixed
# load on loopback, watching its resident memory and open descriptors.
#
#   bench/soak/run.sh [path/to/lumivane]         (default: build/lumivane)
#   SOAK_SECONDS=1800 SOAK_RATE=600 nice bench/soak/run.sh
#
# Two peer simulators play the publisher (status messages every 3 s, longer
# than the 2 s return timeout, so it alone never keeps the watchdog quiet)
# and the information system. driver.py sends the load in 30 s cycles: 24 s
# of status messages at SOAK_RATE per second (mostly the same value, held
# back by the throttle, a changed one every 40th, forwarded), then 6 s
# without, in which the watchdog subscribes again; in every second quiet
# phase the publisher is frozen (SIGSTOP), so the subscription runs into its
# 1 s bound. Probes and the metric are fetched once a second each throughout.
# Debug logging to a 1 MB log file makes it rotate every few seconds.
#
# Once a second the service's VmRSS and its open descriptors are sampled;
# once a minute a row of medians is printed. The run fails (exit 1) when the
# median of the last 5 minutes exceeds that of minutes 2 to 4 by more than
# the tolerance, when a probe or status message goes unanswered, or when the
# service ends. Tolerances:
#   memory: 2 MiB or 5 %, whichever is larger. Allocator arenas of the worker
#     threads and the connection cache settle by small steps; a leak of as
#     little as 16 bytes per status message (about 20 million of them between
#     the two windows at the default rate) would show as several times that.
#   descriptors: 4. Connections in flight (a probe, the driver's kept-alive
#     one, the pool's idle connections to the two peers) make the count wander
#     by a few; one descriptor lost per subscription attempt (hundreds in a
#     run) or per connection would exceed it by far.
# For runs shorter than 9 minutes the windows scale: 10-30 % and the last 25 %.
#
# Needs build/peersim (cmake --build build --target peersim) and python3.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../../scripts/lib/checks.sh
. "$root/scripts/lib/checks.sh"  # free_port
BIN=${1:-$root/build/lumivane}
PEERSIM=${PEERSIM:-$root/build/peersim}
SOAK_SECONDS=${SOAK_SECONDS:-1800}
SOAK_RATE=${SOAK_RATE:-600}

[ -x "$BIN" ] || { echo "soak: no service binary at $BIN (make build)" >&2; exit 2; }
[ -x "$PEERSIM" ] || { echo "soak: no simulator at $PEERSIM (cmake --build build --target peersim)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "soak: python3 is missing" >&2; exit 2; }
BIN=$(realpath "$BIN")
PEERSIM=$(realpath "$PEERSIM")

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${SOAK_KEEP:-}" ]; then echo "soak: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

wait_for() {  # file, text
  for _ in $(seq 1 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "soak: '$2' did not appear in $1" >&2
  cat "$1" >&2 || true
  return 1
}

svc_port=$(free_port)
pub_port=$(free_port)
it_port=$(free_port)

"$PEERSIM" --publisher-listen "127.0.0.1:$pub_port" --period 3s --text soak \
  >"$work/publisher.out" 2>&1 &
pub_pid=$!
pids+=("$pub_pid")
"$PEERSIM" --it-listen "127.0.0.1:$it_port" >"$work/it.out" 2>&1 &
pids+=("$!")
wait_for "$work/publisher.out" "publisher listening"
wait_for "$work/it.out" "information system listening"

cat >"$work/config.yaml" <<EOF
rest:
  host: 127.0.0.1
  port: "$svc_port"
muc_comm:
  host: 127.0.0.1
  port: "$pub_port"
  timeout: 1s
return:
  host: 127.0.0.1
  port: "$svc_port"
  timeout: 2s
qelo:
  url: http://127.0.0.1:$it_port/api/tis
  interval: 1h
  timeout: 2s
logging:
  default_level: debug
  stdout_level: info
  log_files:
    - filename: logs/lumivane.log
      size_limit_in_mb: 1
EOF

(cd "$work" && exec env -u HTTP_PROXY -u http_proxy QELO_RSU_VRX_TYPE=DMQ QELO_RSU_NR=4711 \
  "$BIN" -f config.yaml >"$work/service.out" 2>"$work/service.err") &
svc_pid=$!
pids=("$svc_pid" "${pids[@]}")
wait_for "$work/service.out" "running for material DMQ"

echo "soak: $BIN (pid $svc_pid) for ${SOAK_SECONDS}s at $SOAK_RATE status messages/s; work in $work"
status=0
python3 "$root/bench/soak/driver.py" --pid "$svc_pid" --port "$svc_port" \
  --publisher-pid "$pub_pid" --seconds "$SOAK_SECONDS" --rate "$SOAK_RATE" \
  --logdir "$work/logs" --logbase lumivane --service-out "$work/service.out" \
  --it-out "$work/it.out" --publisher-out "$work/publisher.out" || status=$?
if [ -s "$work/service.err" ]; then
  echo "soak: the service's standard error:"
  head -20 "$work/service.err"
fi
exit "$status"
