#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian 12 root booted with
# systemd-nspawn (the host runs no systemd of its own), the package installed
# there with apt, then the service's life as a train lives it: started and
# ready, its road to the peers, its status line and its logs in the journal at
# their priorities, the watchdog, a crash, a stop and a broken configuration,
# all under the unit's confinement. The peers are the peer simulator on the
# loopback the container shares with the host.
#   systemd_test.sh DEB PEERSIM ROOTCACHE
# ROOTCACHE holds the pristine root, made once with debootstrap and copied for
# each run, so a run never changes it.
set -euo pipefail
deb=$(realpath "$1") peersim=$(realpath "$2") cache=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-systemd-XXXXXX")
root=$work/root
boot_pid="" init_pid="" sim_pid=""
# shellcheck source=../../scripts/lib/checks.sh
source "$here/../../scripts/lib/checks.sh"
fail_show=(peersim.out boot.out journal.out)
fail_tail=60

# In the container: every namespace of its PID 1 but the network, which it
# shares with the host.
in_root() { timeout 60 nsenter -t "$init_pid" -m -u -i -p -C -- "$@"; }

cleanup() {
  # On a failure, the service's journal helps more than any one line.
  if [ -n "$init_pid" ]; then
    in_root journalctl -u lumivane --no-pager -o short-monotonic >"$work/journal.out" 2>&1 || true
    in_root systemctl poweroff --no-block >/dev/null 2>&1 || true
  fi
  if [ -n "$boot_pid" ]; then
    # A container that does not power off within 30 s: killing its PID 1
    # ends every process in it.
    if ! within 300 eval '! kill -0 "$boot_pid" 2>/dev/null'; then
      [ -z "$init_pid" ] || kill -KILL "$init_pid" 2>/dev/null || true
      kill -KILL "$boot_pid" 2>/dev/null || true
    fi
    wait "$boot_pid" 2>/dev/null || true
  fi
  # shellcheck disable=SC2086 # the unset one vanishes
  stop_processes 50 $sim_pid
  rm -rf "$work"
}
trap cleanup EXIT

# The pristine root: Debian 12 with systemd, made once. debootstrap works in
# a scratch directory that becomes the cache only when complete.
make_root() {
  [ -f "$cache/.complete" ] && return 0
  local mirror
  mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
  echo "making the Debian 12 root with systemd in $cache (about two minutes)"
  rm -rf "$cache.new"
  mkdir -p "$(dirname "$cache")"
  if ! debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$cache.new" \
    "$mirror" >"$work/debootstrap.out" 2>&1; then
    tail -n 20 "$work/debootstrap.out"
    fail "debootstrap could not make the Debian 12 root"
  fi
  # Only the apt lists are needed later; the downloaded packages are not.
  rm -f "$cache.new"/var/cache/apt/archives/*.deb
  touch "$cache.new/.complete"
  rm -rf "$cache"
  mv "$cache.new" "$cache"
}

boot() {
  cp -a "$cache" "$root"
  cp "$deb" "$root/root/"
  # The machine's own name resolution, for apt inside.
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  systemd-nspawn -D "$root" --boot --register=no --keep-unit --console=passive \
    >"$work/boot.out" 2>&1 &
  boot_pid=$!
  # PID 1 of the container is the child of systemd-nspawn that runs systemd.
  find_init() {
    local child
    for child in $(pgrep -P "$boot_pid" 2>/dev/null); do
      [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && init_pid=$child && return 0
    done
    return 1
  }
  within 300 find_init || fail "systemd-nspawn started no systemd in the root"
  # Until its bus is up, systemctl cannot even wait: asked again for up to
  # two minutes in all.
  local state="" deadline=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$deadline" ]; do
    state=$(timeout $((deadline - SECONDS)) nsenter -t "$init_pid" -m -u -i -p -C -- \
      systemctl is-system-running --wait 2>/dev/null) || true
    [ "$state" = running ] || [ "$state" = degraded ] && break
    sleep 0.5
  done
  [ "$state" = running ] || [ "$state" = degraded ] ||
    fail "the container's systemd did not come up (state: ${state:-none})"
  pass "Debian 12 booted with systemd $(in_root systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"
}

install_package() {
  if ! in_root sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "/root/$1"' \
    sh "$(basename "$deb")" >"$work/apt.out" 2>&1; then
    tail -n 20 "$work/apt.out"
    fail "apt could not install $(basename "$deb") in the root"
  fi
  in_root systemctl is-enabled lumivane >/dev/null || fail "installing did not enable the unit"
  pass "apt installed $(basename "$deb") with its Depends from Debian; the unit is enabled"
}

# The unit's settings for the test: the peers on loopback, the information
# system at the origin $1 (scheme, host and port).
configure() {
  local origin=$1
  cat >"$root/etc/default/lumivane" <<EOF
QELO_RSU_VRX_TYPE=DMQ
QELO_RSU_NR=4711
LUMIVANE_REST_PORT=$rest
LUMIVANE_RETURN_PORT=$rest
LUMIVANE_MUC_PORT=$muc
LUMIVANE_PROMETHEUS=true
EOF
  sed -i "s#url: https\?://[^/]*/#url: $origin/#" "$root/etc/lumivane/config.yaml"
  grep -qF "url: $origin/" "$root/etc/lumivane/config.yaml" ||
    fail "the installed configuration has no qelo url to point at $origin"
}

show() { in_root systemctl show -p "$1" --value lumivane; }

# The unit's journal as text lines, with the options after it ("-p err"),
# into $work/$1; read from the file, so no reader that stops early cuts
# journalctl off.
journal() {
  local file=$work/$1
  shift
  in_root journalctl -u lumivane --no-pager -o cat "$@" >"$file"
}

# Waits up to $1 tenths of a second until the unit is active with a main
# process other than $2 and its restart count above $3.
back_again() {
  local tenths=$1 old_pid=$2 old_restarts=$3
  within "$tenths" eval '[ "$(show ActiveState)" = active ] && [ "$(show MainPID)" != "$old_pid" ] &&
    [ "$(show MainPID)" != 0 ] && [ "$(show NRestarts)" -gt "$old_restarts" ]'
}

check_start() {
  in_root systemctl start lumivane || fail "systemctl start lumivane failed"
  # The service says READY=1 once its listener serves: a start that returned
  # early would find the probe not yet answering.
  local code
  code=$(curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:$rest/readyz") || true
  [ "$code" = 200 ] || fail "systemctl start returned before the service was ready (/readyz: $code)"
  [ "$(show ActiveState)" = active ] || fail "the unit is $(show ActiveState) after start, not active"
  pass "systemctl start returned once the service was ready; the unit is active"
}

check_user() {
  local pid uids uid owner
  pid=$(show MainPID)
  uids=$(in_root awk '/^Uid:/ { print $2 " " $3 " " $4 " " $5 }' "/proc/$pid/status")
  uid=${uids%% *}
  # systemd's dynamic users are uids 61184 to 65519; the state directory is
  # the made-up user's.
  owner=$(in_root stat -c %u /var/lib/private/lumivane)
  if [ "$uids" != "$uid $uid $uid $uid" ] || [ "$uid" -lt 61184 ] || [ "$uid" -gt 65519 ] ||
    [ "$owner" != "$uid" ]; then
    fail "the service runs with uids $uids (state directory owner $owner), not as a dynamic user"
  fi
  pass "runs as a dynamic user (uid $uid, owner of the state directory), not root"
}

# The confinement is in force on the running process, and the manager rates
# the unit's exposure at most 2.0.
check_hardening() {
  local pid status
  pid=$(show MainPID)
  status=$(in_root cat "/proc/$pid/status")
  grep -qP '^CapBnd:\t0+$' <<<"$status" || fail "the capability bounding set is not empty"
  grep -qP '^CapEff:\t0+$' <<<"$status" || fail "the service holds capabilities"
  grep -qP '^NoNewPrivs:\t1$' <<<"$status" || fail "no_new_privs is not set"
  grep -qP '^Seccomp:\t2$' <<<"$status" || fail "no system-call filter is in force"
  local want prop
  for want in PrivateUsers=yes ProtectProc=invisible ProcSubset=pid ProtectClock=yes \
    ProtectKernelLogs=yes ProtectHostname=yes RestrictRealtime=yes MemoryDenyWriteExecute=yes \
    DevicePolicy=closed UMask=0077 SystemCallArchitectures=native CapabilityBoundingSet= \
    RestrictNamespaces=yes; do
    prop=${want%%=*}
    [ "$prop=$(show "$prop")" = "$want" ] || fail "$prop is $(show "$prop"), not ${want#*=}"
  done
  [ -n "$(show SystemCallFilter)" ] || fail "the unit has no SystemCallFilter"
  local exposure
  exposure=$(in_root systemd-analyze security --no-pager lumivane |
    sed -n 's/.*Overall exposure level for lumivane.service: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
    fail "systemd-analyze security rates the exposure $exposure, above 2.0"
  pass "confined (no capabilities, seccomp filter, private users, ...): exposure $exposure"
}

# The process figures come from /proc, of which the service sees only its
# own entries.
check_process_figures() {
  local metrics family
  metrics=$(curl -s -m 5 "http://127.0.0.1:$rest/metrics") || fail "GET /metrics failed"
  for family in process_start_time_seconds process_open_fds process_max_fds \
    process_resident_memory_bytes process_cpu_seconds_total; do
    grep -q "^$family " <<<"$metrics" || fail "/metrics lacks $family under the confinement"
  done
  pass "/metrics has the process figures under the confinement"
}

check_road() {
  local put='peersim: IT received PUT /api/travel-information-switch {"VRX-Header":{"rollingStockNumber":"4711",'
  within 300 grep -qF "peersim: subscription from 127.0.0.1: status messages go to http://127.0.0.1:$rest/" \
    "$work/peersim.out" || fail "the publisher received no subscription naming the service's port"
  within 300 grep -qF "$put" "$work/peersim.out" || fail "the information system received no PUT"
  pass "the publisher received the subscription; the information system a PUT"
}

check_status_text() {
  local text
  within 50 eval '[ -n "$(show StatusText)" ]' || fail "StatusText is empty"
  text=$(show StatusText)
  grep -qE '^(serving on 127\.0\.0\.1:'"$rest"'|last status message )' <<<"$text" ||
    fail "StatusText does not carry the service's status line: $text"
  pass "StatusText: $text"
}

check_logs() {
  local log=/var/lib/lumivane/logs/lumivane.log
  in_root test -f "$log" || fail "no log file $log under the state directory"
  in_root grep -q '"message":"lumivane version ' "$log" || fail "$log lacks the start line"
  journal journal.out
  grep -qE '^time="[^"]*" level=info msg="lumivane version .* running for material DMQ"$' \
    "$work/journal.out" || fail "journalctl -u lumivane lacks the start line as a text line"
  ! grep -q '^<[0-9]>' "$work/journal.out" || fail "the journal shows a priority prefix in the text"
  pass "log file $log; journalctl -u lumivane holds the text lines"
}

check_watchdog() {
  local pid restarts
  pid=$(show MainPID) restarts=$(show NRestarts)
  in_root systemctl kill --kill-whom=main --signal=STOP lumivane
  back_again 300 "$pid" "$restarts" || fail "a SIGSTOPped service was not killed by the watchdog and restarted"
  journal journal.out
  grep -q 'Watchdog timeout' "$work/journal.out" ||
    fail "the restart after SIGSTOP was not the watchdog's"
  pass "the watchdog killed the stopped process; the unit came back"
}

# Nothing is reloaded: a hang-up is said once and ignored, so the same
# process serves on. Ending by it would count as a clean end, and the unit
# would not come back.
check_hangup() {
  local pid
  pid=$(show MainPID)
  in_root systemctl kill --kill-whom=main --signal=HUP lumivane
  within 100 eval 'journal journal.out && grep -q "Ignoring signal SIGHUP: nothing is reloaded" "$work/journal.out"' ||
    fail "a SIGHUP left no \"Ignoring signal SIGHUP\" line in the journal"
  [ "$(show ActiveState)" = active ] && [ "$(show MainPID)" = "$pid" ] ||
    fail "a SIGHUP ended the service ($(show ActiveState), main PID $(show MainPID), was $pid)"
  pass "a SIGHUP was said once and ignored; the same process serves on"
}

check_crash() {
  local pid restarts
  pid=$(show MainPID) restarts=$(show NRestarts)
  in_root systemctl kill --kill-whom=main --signal=SEGV lumivane
  back_again 300 "$pid" "$restarts" || fail "the unit did not come back after SIGSEGV"
  pass "a crash (SIGSEGV) restarted the unit"
}

# An information system that nobody serves, over https so that the TLS
# module is loaded under the confinement: the failed PUTs are in the journal
# at priority err, and no info line is.
check_priorities() {
  configure "https://127.0.0.1:$absent"
  in_root systemctl restart lumivane || fail "systemctl restart lumivane failed"
  local line="PUT failed to IT https://127.0.0.1:$absent/"
  within 300 eval 'journal err.out -p err && grep -qF "$line" "$work/err.out"' ||
    fail "journalctl -p err shows no \"$line\" line"
  ! grep -q ' level=info ' "$work/err.out" || fail "journalctl -p err shows info lines"
  ! grep -F "$line" "$work/err.out" | grep -q 'https unavailable' ||
    fail "the TLS module could not be loaded under the confinement"
  journal info.out -p info
  grep -q ' level=info ' "$work/info.out" ||
    fail "journalctl -p info shows no info line"
  pass "journalctl -p err: the failed PUT over https, no info line"
}

check_stop() {
  local restarts
  restarts=$(show NRestarts)
  in_root systemctl stop lumivane || fail "systemctl stop lumivane failed"
  [ "$(show ExecMainStatus)" = 0 ] || fail "the service ended with status $(show ExecMainStatus) on stop"
  [ "$(show Result)" = success ] || fail "the stop's result is $(show Result), not success"
  # Twice the test's restart delay: a restart would have come by then.
  sleep 2
  [ "$(show ActiveState)" = inactive ] && [ "$(show NRestarts)" = "$restarts" ] ||
    fail "the unit was restarted after systemctl stop ($(show ActiveState))"
  pass "systemctl stop: status 0, no restart"
}

check_broken_config() {
  printf 'rest: [\n' >"$root/etc/lumivane/config.yaml"
  local restarts
  restarts=$(show NRestarts)
  ! in_root systemctl start lumivane 2>/dev/null || fail "the unit started with a broken configuration"
  [ "$(show ExecMainStatus)" = 2 ] ||
    fail "a broken configuration ended with status $(show ExecMainStatus), not 2"
  sleep 2
  [ "$(show ActiveState)" = failed ] && [ "$(show NRestarts)" = "$restarts" ] ||
    fail "a broken configuration was restarted ($(show ActiveState), $(show NRestarts) restarts)"
  pass "a broken configuration: status 2, no restart"
}

[ "$(id -u)" = 0 ] || fail "systemd-nspawn needs root"
make_root
boot
install_package
start_peersim "$peersim" systemd
rest=$(free_port)
absent=$(free_port)
configure "http://127.0.0.1:$it"
# The watchdog of the test: 3 s instead of 30 s, a restart after 1 s.
mkdir -p "$root/etc/systemd/system/lumivane.service.d"
printf '[Service]\nWatchdogSec=3s\nRestartSec=1s\n' >"$root/etc/systemd/system/lumivane.service.d/test.conf"
in_root systemctl daemon-reload
check_start
check_user
check_hardening
check_process_figures
check_road
check_status_text
check_logs
check_watchdog
check_hangup
check_crash
check_priorities
check_stop
check_broken_config
