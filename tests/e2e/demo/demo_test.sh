#!/usr/bin/env bash
# The demo as `make run` starts it, on free ports and in a scratch directory:
# the subscription, the switch changes and the PUTs to the information system
# must show, and Ctrl-C must stop everything and leave no process behind.
# Ctrl-C is a SIGINT to the terminal's whole process group; the two programs
# run apart from it, so each gets the demo's one SIGTERM and no second stop
# signal: the service's stop runs its course.
#   demo_test.sh REPOSITORY LUMIVANE_BINARY PEERSIM_BINARY
set -euo pipefail
repo=$1 lumivane=$2 peersim=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-demo-XXXXXX")
demo_pid="" pids=""
cleanup() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM -- "-$demo_pid" 2>/dev/null || true
  fi
  # The programs run in sessions of their own, out of the group's reach.
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "----- demo output"
  cat "$work/out" || true
  exit 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
rest=$(free_port) muc=$(free_port) it=$(free_port)

# The bundled configuration, with the information system moved to the test's port
# and standard output at debug level, where the end of a stop that ran its course shows.
sed -e "s#127\.0\.0\.1:8082#127.0.0.1:$it#" -e "s#stdout_level: info#stdout_level: debug#" \
  -e "s#default_level: info#default_level: debug#" "$repo/config/config.yaml" >"$work/config.yaml"
grep -q "127.0.0.1:$it/" "$work/config.yaml" || fail "the bundled qelo url is no longer 127.0.0.1:8082"
grep -q "stdout_level: debug" "$work/config.yaml" || fail "the bundled stdout_level is no longer info"

# Job control puts the demo in a process group of its own that takes SIGINT,
# as a terminal's Ctrl-C would deliver it.
set -m
env LUMIVANE_REST_PORT="$rest" LUMIVANE_RETURN_PORT="$rest" LUMIVANE_MUC_PORT="$muc" \
  DEMO_IT_LISTEN="127.0.0.1:$it" DEMO_CONFIG="$work/config.yaml" DEMO_WORKDIR="$work" \
  DEMO_PERIOD=100ms DEMO_FLIP_EVERY=2 QELO_RSU_NR=4711 \
  LUMIVANE_BIN="$lumivane" PEERSIM_BIN="$peersim" \
  bash "$repo/scripts/demo" >"$work/out" 2>&1 &
demo_pid=$!
set +m

put_line='peersim: IT received PUT /api/travel-information-switch '
for _ in $(seq 300); do
  [ "$(grep -c "$put_line" "$work/out" || true)" -ge 3 ] && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
pids=$(sed -n 's/.*lumivane (pid \([0-9]*\)) and peersim (pid \([0-9]*\)).*/\1 \2/p' "$work/out")
[ -n "$pids" ] || fail "the demo did not announce its pids"
# The process group of each, while they run: never the one Ctrl-C reaches.
for pid in $pids; do
  group=$(sed 's/^.*) [A-Z] [0-9]* \([0-9]*\) .*/\1/' "/proc/$pid/stat" 2>/dev/null || true)
  [ -n "$group" ] || fail "process $pid is not running"
  [ "$group" != "$demo_pid" ] || fail "process $pid runs in the terminal's process group"
done
kill -INT -- "-$demo_pid" 2>/dev/null || true
status=0
for _ in $(seq 150); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$demo_pid" 2>/dev/null && fail "the demo did not stop within 15 s of Ctrl-C"
wait "$demo_pid" || status=$?
demo_pid=""

out=$(cat "$work/out")
expect() { grep -qF -- "$1" <<<"$out" || fail "no line with: $1"; }
expect "Subscribing to muc_communicator"
expect "peersim: subscription from 127.0.0.1: status messages go to http://127.0.0.1:$rest/"
expect "Tdd changed to true"
expect "Tdd changed to false"
expect "${put_line}{\"VRX-Header\":{\"rollingStockNumber\":\"4711\",\"timeOfGeneration\":\""
expect "Caught signal, shutting down"
expect "http server stopped http: Server closed"
expect "peersim: terminated, stopping"
[ "$(grep -c "$put_line" <<<"$out")" -ge 3 ] || fail "fewer than 3 PUTs reached the information system"
[ "$status" -eq 0 ] || fail "the demo ended with status $status"

# Both programs are gone: the pids the demo announced no longer exist.
alive() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }
for pid in $pids; do
  alive "$pid" && fail "process $pid is still running"
done
echo "demo: $(grep -c "$put_line" <<<"$out") PUTs arrived; stopped cleanly"
