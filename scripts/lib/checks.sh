# Helpers shared by the shell checks that run the built service against the
# peer simulator on loopback (packaging/smoke_test.sh,
# tests/e2e/prometheus_check.sh). Sourced, not run. The check sets `work` (its
# temporary directory) and may set `fail_show` (files in it printed on a
# failure) and `fail_tail` (print only their last lines).
# shellcheck shell=bash

fail_show=(peersim.out service.out)
fail_tail=""

pass() { echo "ok: $*"; }

fail() {
  echo "FAIL: $*"
  local f
  for f in "${fail_show[@]}"; do
    [ -f "$work/$f" ] || continue
    echo "----- $f"
    if [ -n "$fail_tail" ]; then tail -n "$fail_tail" "$work/$f"; else cat "$work/$f"; fi
  done
  exit 1
}

# Waits up to $1 tenths of a second for the command after it to succeed.
within() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A TCP port on 127.0.0.1 that was free a moment ago, for a program that must
# be told its port before it starts.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Ends each process: SIGTERM, up to $1 tenths of a second to go, then SIGKILL.
stop_processes() {
  local tenths=$1 pid
  shift
  for pid in "$@"; do
    kill -TERM "$pid" 2>/dev/null || continue
    within "$tenths" eval '! kill -0 "$pid" 2>/dev/null' || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# Starts the peer simulator ($1) as publisher and information system on ports
# of its choosing, a status message every 200 ms with the text $2, the switch
# flipping every second one; output in $work/peersim.out. Sets sim_pid, muc
# (the publisher's port) and it (the information system's).
start_peersim() {
  "$1" --publisher-listen 127.0.0.1:0 --it-listen 127.0.0.1:0 --period 200ms \
    --flip-every 2 --text "$2" >"$work/peersim.out" 2>&1 &
  sim_pid=$!
  within 100 grep -q 'information system listening on' "$work/peersim.out" ||
    fail "the peer simulator did not start"
  muc=$(sed -n 's/^peersim: publisher listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/peersim.out")
  it=$(sed -n 's/^peersim: information system listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' \
    "$work/peersim.out")
  [ -n "$muc" ] && [ -n "$it" ] || fail "the peer simulator's ports are unknown"
}

# The bundled configuration ($1) with the information system on port $it,
# written to $2.
write_config() {
  sed "s#127\.0\.0\.1:8082/#127.0.0.1:$it/#" "$1" >"$2"
  grep -q "127.0.0.1:$it/" "$2" || fail "the bundled qelo url is no longer 127.0.0.1:8082"
}
