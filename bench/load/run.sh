#!/usr/bin/env bash
# Load test of the service: GET /livez on the built service and on nginx
# (one worker, answering 200 with an empty body), driven by wrk in turns;
# then the intake road with nginx as the information system: POST / with the
# same value again and again (the resend throttle holds each one back), and
# POST / alternating true and false (one PUT per message).
# Prints requests per second, latency percentiles, the ratios to nginx's GET
# rate, the service's idle memory, and its memory after one 100 MB status
# message. Last, the cost of one PUT: system calls and CPU time of the whole
# service per PUT made, on the alternating road (see put_cost below).
#
#   bench/load/run.sh [path/to/lumivane [path/to/static/lumivane]]
#                                  (default: build/lumivane; with a second
#                                  binary, bench/load/startup.sh compares the
#                                  start-up costs of both at the end)
#   ROUNDS=3 DURATION=5s THREADS=2 CONNECTIONS=50 bench/load/run.sh
#   PUT_COST=0 bench/load/run.sh        (without the PUT cost block)
#   PUT_COST_ONLY=1 bench/load/run.sh   (only the PUT cost block)
#   PUT_COST_CALLS=1 bench/load/run.sh  (and which system calls a PUT costs)
#
# Needs nginx and wrk (scripts/install-deps bench) and curl; the PUT cost
# needs perf (linux-perf), else strace (system calls only).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/lib/checks.sh
. "$here/../../scripts/lib/checks.sh"  # free_port

BIN=${1:-build/lumivane}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-50}
BODY_MB=${BODY_MB:-100}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "load: $tool is missing (scripts/install-deps bench)" >&2; exit 2; }
done
[ -x "$BIN" ] || { echo "load: no service binary at $BIN (make build)" >&2; exit 2; }
BIN=$(realpath "$BIN")

work=$(mktemp -d)
svc_pid=""
nginx_pid=""
put_cost_pid=""
cleanup() {
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null || true
  [ -n "$put_cost_pid" ] && kill "$put_cost_pid" 2>/dev/null && wait "$put_cost_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/livez" && return 0
    sleep 0.05
  done
  echo "load: nothing answers on port $1" >&2
  return 1
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

# Starts a command in the background and prints "PID MS": its pid and the
# milliseconds from the start until GET /livez on PORT is answered 200.
# Arguments: port, then the command.
start_timed() {
  python3 "$here/../lib/procs.py" start-timed "$@"
}

svc_port=$(free_port)
nginx_port=$(free_port)
dead_port=$(free_port)  # nobody listens: the subscription and the PUT fail quietly

cat >"$work/config.yaml" <<EOF
rest:
  host: 127.0.0.1
  port: "$svc_port"
muc_comm:
  host: 127.0.0.1
  port: "$dead_port"
return:
  host: 127.0.0.1
  port: "$svc_port"
  timeout: 1h
qelo:
  url: http://127.0.0.1:$nginx_port/api/travel-information-switch
  interval: 1h
logging:
  default_level: error
  stdout_level: error
EOF

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /livez { return 200 ""; }
    location = /api/travel-information-switch { return 200 ""; }
  }
}
EOF

# Each server is started alone and timed until its first /livez answer. env
# execs the binary, so the pid is the service's own.
read -r svc_pid svc_start_ms < <(start_timed "$svc_port" env -C "$work" QELO_RSU_VRX_TYPE=DMQ \
  QELO_RSU_NR=4711 "$BIN" -p -f "$work/config.yaml")
read -r nginx_pid nginx_start_ms < <(start_timed "$nginx_port" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf")
[ -n "$svc_pid" ] && [ -n "$nginx_pid" ] || { echo "load: a server did not start" >&2; exit 1; }
wait_port "$svc_port"
wait_port "$nginx_port"
sleep 1
idle_before=$(rss_kb "$svc_pid")
idle_threads=$(threads "$svc_pid")

# Status messages for wrk: the same value every time, or true and false in turn.
cat >"$work/same.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"TravelInformationSwitch":true}'
LUA
cat >"$work/alternate.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  local v = (n % 2 == 0) and "true" or "false"
  return wrk.format("POST", "/", {["Content-Type"] = "application/json"},
                    '{"TravelInformationSwitch":' .. v .. '}')
end
LUA

# One wrk run; prints "req/s p50_us p90_us p99_us". Arguments: port, path,
# and an optional wrk script.
run_wrk() {
  local script=()
  [ -n "${3:-}" ] && script=(-s "$3")
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "${script[@]}" "http://127.0.0.1:$1$2" |
    awk '
      function us(v) {
        if (v ~ /us$/) { sub(/us$/, "", v); return v + 0 }
        if (v ~ /ms$/) { sub(/ms$/, "", v); return v * 1000 }
        if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000000 }
        return v
      }
      $1 == "50%" { p50 = us($2) }
      $1 == "90%" { p90 = us($2) }
      $1 == "99%" { p99 = us($2) }
      $1 == "Requests/sec:" { rps = $2 }
      END { printf "%s %s %s %s\n", rps, p50, p90, p99 }'
}

# --- The cost of one PUT -------------------------------------------------------
# A second instance with the metrics route on (to count its PUTs) takes the
# alternating road twice: from one connection, where each status message
# waits for its own PUT, and from CONNECTIONS, where values coalesce behind
# the send in flight. perf counts the service's system calls and CPU time
# over the run (strace -c -f when perf cannot); both are divided by the PUTs
# the service made. Prints "syscalls/PUT cpu_us/PUT PUTs messages".
put_cost_port=""
put_cost_start() {
  put_cost_port=$(free_port)
  sed -e "s/port: \"$svc_port\"/port: \"$put_cost_port\"/" "$work/config.yaml" >"$work/put_cost.yaml"
  printf 'metrics:\n  prometheus: "true"\n' >>"$work/put_cost.yaml"
  env -C "$work" QELO_RSU_VRX_TYPE=DMQ QELO_RSU_NR=4711 "$BIN" -p -f "$work/put_cost.yaml" \
    </dev/null >/dev/null 2>&1 &
  put_cost_pid=$!
  wait_port "$put_cost_port"
}
put_cost_stop() {
  kill "$put_cost_pid" 2>/dev/null && wait "$put_cost_pid" 2>/dev/null || true
  put_cost_pid=""
}
# Sums a metric family of the instance's exposition.
put_cost_metric() {
  curl -s "http://127.0.0.1:$put_cost_port/metrics" |
    awk -v name="$1" 'index($0, name) == 1 { s += $NF } END { printf "%d", s }'
}
# Arguments: wrk threads and connections.
put_cost_run() {
  local puts0 msgs0 puts1 msgs1 counts="$work/put_cost.counts"
  puts0=$(put_cost_metric lumivane_put_requests_total)
  msgs0=$(put_cost_metric lumivane_status_messages_received_total)
  if perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
    perf stat -x, -e raw_syscalls:sys_enter,task-clock -p "$put_cost_pid" -o "$counts" &
    local meter=$!
    sleep 0.2
    wrk -t"$1" -c"$2" -d"$DURATION" -s "$work/alternate.lua" "http://127.0.0.1:$put_cost_port/" >/dev/null
    kill -INT "$meter"
    wait "$meter" 2>/dev/null || true
    # task-clock is in milliseconds.
    read -r calls cpu_us < <(awk -F, '$3 ~ /sys_enter/ { c = $1 } $3 == "task-clock" { t = $1 * 1000 }
      END { printf "%d %d\n", c, t }' "$counts")
  else
    strace -c -f -q -p "$put_cost_pid" -o "$counts" &
    local meter=$!
    sleep 0.5
    wrk -t"$1" -c"$2" -d"$DURATION" -s "$work/alternate.lua" "http://127.0.0.1:$put_cost_port/" >/dev/null
    kill -INT "$meter"
    wait "$meter" 2>/dev/null || true
    calls=$(awk '$NF == "total" { print $(NF - 2) }' "$counts")
    cpu_us=0  # strace slows the traced process too much for a CPU figure
  fi
  puts1=$(put_cost_metric lumivane_put_requests_total)
  msgs1=$(put_cost_metric lumivane_status_messages_received_total)
  local puts=$((puts1 - puts0)) msgs=$((msgs1 - msgs0))
  [ "$puts" -gt 0 ] || { echo "- - 0 $msgs"; return; }
  awk -v c="$calls" -v t="$cpu_us" -v p="$puts" -v m="$msgs" \
    'BEGIN { printf "%.1f %.1f %d %d\n", c / p, t / p, p, m }'
}
# Which system calls a PUT costs: strace -c -f over the alternating road
# from one connection, each call's count divided by the PUTs made (strace
# slows the service, so only the counts mean anything). Prints one
# "name calls/PUT" line per system call made at least once in a hundred
# PUTs, most frequent first.
put_cost_calls() {
  command -v strace >/dev/null || { echo "  (strace is missing)"; return; }
  local puts0 puts1 counts="$work/put_cost.calls"
  puts0=$(put_cost_metric lumivane_put_requests_total)
  strace -c -f -q -p "$put_cost_pid" -o "$counts" &
  local meter=$!
  sleep 0.5
  wrk -t1 -c1 -d"$DURATION" -s "$work/alternate.lua" "http://127.0.0.1:$put_cost_port/" >/dev/null
  kill -INT "$meter"
  wait "$meter" 2>/dev/null || true
  puts1=$(put_cost_metric lumivane_put_requests_total)
  # strace -c rows: % time, seconds, usecs/call, calls, [errors], syscall.
  awk -v p="$((puts1 - puts0))" '$1 ~ /^[0-9.]+$/ && $NF != "total" && p > 0 && $4 / p >= 0.01 {
      errors = NF == 6 ? $5 : 0
      printf "  %-16s %6.2f per PUT (%.2f failed)\n", $NF, $4 / p, errors / p }' "$counts" |
    sort -k2 -rn
}
put_cost() {
  put_cost_start
  echo
  printf "%-30s %12s %12s %8s %9s\n" "PUT cost (perf, whole process)" "syscalls/PUT" "CPU us/PUT" PUTs messages
  read -r calls cpu puts msgs < <(put_cost_run 1 1)
  printf "%-30s %12s %12s %8s %9s\n" "alternating, 1 connection" "$calls" "$cpu" "$puts" "$msgs"
  put_cost_one_calls=$calls put_cost_one_cpu=$cpu
  read -r calls cpu puts msgs < <(put_cost_run "$THREADS" "$CONNECTIONS")
  printf "%-30s %12s %12s %8s %9s\n" "alternating, $CONNECTIONS connections" "$calls" "$cpu" "$puts" "$msgs"
  if [ "${PUT_COST_CALLS:-0}" = 1 ]; then
    echo "system calls per PUT, alternating, 1 connection (strace -c):"
    put_cost_calls
  fi
  put_cost_stop
}
if [ "${PUT_COST_ONLY:-0}" = 1 ]; then
  put_cost
  exit 0
fi

printf "%-6s %-9s %12s %10s %10s %10s\n" round server "req/s" "p50 us" "p90 us" "p99 us"
declare -a svc_rps=() ngx_rps=() svc_p99=() ngx_p99=()
for round in $(seq 1 "$ROUNDS"); do
  for who in lumivane nginx; do
    port=$svc_port
    [ "$who" = nginx ] && port=$nginx_port
    read -r rps p50 p90 p99 < <(run_wrk "$port" /livez)
    printf "%-6s %-9s %12s %10s %10s %10s\n" "$round" "$who" "$rps" "$p50" "$p90" "$p99"
    if [ "$who" = lumivane ]; then svc_rps+=("$rps"); svc_p99+=("$p99"); else ngx_rps+=("$rps"); ngx_p99+=("$p99"); fi
  done
done

mean() { printf "%s\n" "$@" | awk '{ s += $1; n++ } END { printf "%.1f", s / n }'; }
s_rps=$(mean "${svc_rps[@]}")
n_rps=$(mean "${ngx_rps[@]}")
s_p99=$(mean "${svc_p99[@]}")
n_p99=$(mean "${ngx_p99[@]}")
sleep 2
idle_after=$(rss_kb "$svc_pid")

echo
printf "%-22s %12s %10s %10s %10s\n" "road" "req/s" "p50 us" "p90 us" "p99 us"
read -r held_rps p50 p90 p99 < <(run_wrk "$svc_port" / "$work/same.lua")
printf "%-22s %12s %10s %10s %10s\n" "POST / held back" "$held_rps" "$p50" "$p90" "$p99"
read -r alt_rps p50 p90 p99 < <(run_wrk "$svc_port" / "$work/alternate.lua")
printf "%-22s %12s %10s %10s %10s\n" "POST / alternating" "$alt_rps" "$p50" "$p90" "$p99"

# One status message of BODY_MB megabytes: a value, then blanks. The
# listener reads it as a stream, so its memory must stay where it was.
body_rss_before=$(rss_kb "$svc_pid")
body_status=$( { printf '{"TravelInformationSwitch":false}'; head -c "$((BODY_MB * 1024 * 1024))" /dev/zero | tr '\0' ' '; } |
  curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    -H 'Expect:' --data-binary @- "http://127.0.0.1:$svc_port/" || true)
body_rss_after=$(rss_kb "$svc_pid")

echo
echo "mean req/s      lumivane $s_rps   nginx $n_rps   ratio $(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }') (target >= 0.85)"
echo "mean p99 (us)   lumivane $s_p99   nginx $n_p99   (target: lumivane no worse)"
echo "held-back road   $held_rps req/s   ratio to nginx GET $(awk -v a="$held_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }') (target >= 0.85)"
echo "alternating road $alt_rps req/s   ratio to nginx GET $(awk -v a="$alt_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }') (target >= 0.30)"
echo "idle RSS (KiB)  lumivane before load $idle_before, after load $idle_after (target <= 6144)"
echo "idle threads    lumivane $idle_threads (target <= 4)"
echo "start to first /livez (ms)  lumivane $svc_start_ms   nginx $nginx_start_ms   ratio $(awk -v a="$svc_start_ms" -v b="$nginx_start_ms" 'BEGIN { printf "%.2f", a / b }') (target <= 0.50)"
echo "${BODY_MB} MB POST /   status $body_status, RSS $body_rss_before -> $body_rss_after KiB"

if [ "${PUT_COST:-1}" != 0 ]; then
  put_cost
  echo "PUT cost, 1 connection: $put_cost_one_calls syscalls (target <= 7), $put_cost_one_cpu us of CPU (target <= 25)"
fi

# The static flavour's row beside this binary's: -h, start, idle memory.
if [ -n "${2:-}" ]; then
  echo
  bash "$here/startup.sh" "$BIN" "$2"
fi
