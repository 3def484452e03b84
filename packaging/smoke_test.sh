#!/usr/bin/env bash
# A built artefact carries the road on loopback: the peer simulator plays the
# publisher and the information system, the service subscribes, a status
# message becomes a PUT, the probes answer, and SIGTERM ends it with status 0.
#   smoke_test.sh image IMAGE PEERSIM   the container image, run by podman
#                                       (as its unprivileged user, on the
#                                       host's network)
#   smoke_test.sh arm64 DEB PEERSIM     the arm64 package: its control data,
#                                       Depends and lintian's verdict, then the
#                                       unpacked binary under qemu-user: usage
#                                       text, then the road
set -euo pipefail
mode=$1 artefact=$2 peersim=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivane-smoke-XXXXXX")
container="lumivane-smoke-$$"
sim_pid="" svc_pid=""
# shellcheck source=../scripts/lib/checks.sh
source "$here/../scripts/lib/checks.sh"

if [ "$mode" = image ]; then
  # shellcheck source=../scripts/containers-env
  source "$here/../scripts/containers-env"
fi

cleanup() {
  if [ "$mode" = image ]; then podman rm -f "$container" >/dev/null 2>&1 || true; fi
  # shellcheck disable=SC2086 # the unset ones vanish
  stop_processes 50 $svc_pid $sim_pid
  rm -rf "$work"
}
trap cleanup EXIT
start_peers() {
  start_peersim "$peersim" smoke
  rest=$(free_port)
  write_config "$here/../config/config.yaml" "$work/config.yaml"
  chmod 0644 "$work/config.yaml"
}
service_env=()
set_service_env() {
  service_env=(QELO_RSU_VRX_TYPE=DMQ QELO_RSU_NR=4711 LUMIVANE_REST_HOST=127.0.0.1
    "LUMIVANE_REST_PORT=$rest" LUMIVANE_RETURN_HOST=127.0.0.1 "LUMIVANE_RETURN_PORT=$rest"
    LUMIVANE_MUC_HOST=127.0.0.1 "LUMIVANE_MUC_PORT=$muc")
}

# The road: the subscription, a PUT with the unit number, both probes.
check_road() {
  local put='peersim: IT received PUT /api/travel-information-switch {"VRX-Header":{"rollingStockNumber":"4711",'
  within 300 grep -qF "$put" "$work/peersim.out" || fail "no PUT reached the information system"
  grep -qF "peersim: subscription from 127.0.0.1: status messages go to http://127.0.0.1:$rest/" \
    "$work/peersim.out" || fail "no subscription naming the service's port"
  pass "subscribed; a status message became a PUT with the unit number"
  for probe in livez readyz; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$rest/$probe") || true
    [ "$code" = 200 ] || fail "/$probe answered $code"
  done
  pass "/livez and /readyz answer 200"
}

check_stop_line() {
  grep -qF 'Caught signal, shutting down' "$work/service.out" ||
    fail "no \"Caught signal, shutting down\" line"
}

run_image() {
  local image=$artefact
  start_peers
  set_service_env
  # The publisher by name: the static binary resolves it from the hosts file
  # with the C library's own code, no name-service module in the image.
  local envs=()
  for e in "${service_env[@]}"; do
    [ "$e" = LUMIVANE_MUC_HOST=127.0.0.1 ] && e=LUMIVANE_MUC_HOST=localhost
    envs+=(-e "$e")
  done
  # The host's network, so that the service and the simulator meet on loopback.
  podman run -d --name "$container" --network host "${PODMAN_ULIMITS[@]}" "${envs[@]}" \
    -v "$work/config.yaml:/app/config/config.yaml:ro" "$image" >/dev/null ||
    fail "podman could not start $image"
  check_road

  local pid uid user
  pid=$(podman inspect --format '{{.State.Pid}}' "$container")
  [ "$(cat "/proc/$pid/comm")" = lumivane ] || fail "the container's main process is not lumivane"
  uid=$(awk '/^Uid:/ { print $2 " " $3 " " $4 " " $5 }' "/proc/$pid/status")
  # The image has no shell or id(1): the name comes from its own passwd.
  podman cp "$container:/etc/passwd" "$work/passwd" || fail "the image has no /etc/passwd"
  user=$(awk -F: -v u="${uid%% *}" '$3 == u { print $1; exit }' "$work/passwd")
  [ -n "$user" ] || fail "no user name for uid ${uid%% *} in the image's /etc/passwd"
  [ "$user" = lumivane ] && [ "${uid%% *}" != 0 ] && [ "$uid" = "${uid%% *} ${uid%% *} ${uid%% *} ${uid%% *}" ] ||
    fail "the service runs with uids $uid ($user), not as the unprivileged user lumivane"
  pass "runs as lumivane (uid ${uid%% *}), not root"

  podman stop --time 10 "$container" >/dev/null
  local status
  status=$(podman inspect --format '{{.State.ExitCode}}' "$container")
  podman logs "$container" >"$work/service.out" 2>&1
  [ "$status" = 0 ] || fail "the container ended with status $status after SIGTERM"
  check_stop_line
  pass "SIGTERM ended it with status 0"
  local size
  size=$(podman image inspect --format '{{.Size}}' "$image")
  echo "image $image: $((size / 1000000)) MB"
}

run_arm64() {
  local deb=$artefact root=$work/root
  [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$deb is not for arm64"
  dpkg-deb -x "$deb" "$root"
  local binary=$root/usr/bin/lumivane
  file -L "$binary" | grep -q 'ARM aarch64' || fail "the packaged binary is not an arm64 program"

  # Depends: exactly the packages that ship the libraries the binary and its
  # TLS module link.
  local depends needed=() lib pkg
  depends=$(dpkg-deb -f "$deb" Depends)
  while read -r lib; do
    pkg=$(dpkg -S "*/aarch64-linux-gnu/$lib" 2>/dev/null | sed -n 's/^\([^:]*\):arm64: .*/\1/p' | sort -u)
    [ -n "$pkg" ] || fail "no installed arm64 package ships $lib"
    needed+=("$pkg")
  done < <(find "$root/usr/lib" -name 'liblumivane-secure.so' -exec readelf -d "$binary" {} + |
    sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
  local listed
  listed=$(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/|.*//; s/ //g')
  for pkg in "${needed[@]}"; do
    grep -qxF "$pkg" <<<"$listed" || fail "Depends lacks $pkg: $depends"
  done
  for pkg in $listed; do
    grep -qxF "$pkg" < <(printf '%s\n' "${needed[@]}") || fail "Depends names $pkg, which no linked library needs"
  done
  pass "Depends: $depends"
  # Debian's package checks: no error, no warning.
  lintian --fail-on error,warning "$deb" >"$work/lintian.out" 2>&1 || {
    cat "$work/lintian.out"
    fail "lintian finds fault with $deb"
  }
  pass "lintian: no errors, no warnings"

  # The usage text, byte for byte, on standard error, status 0.
  local status=0
  qemu-aarch64-static "$binary" -h >"$work/stdout" 2>"$work/stderr" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/stderr"; fail "lumivane -h under qemu ended with status $status"; }
  printf 'Usage of %s:\n  -f string\n    \tOverride the config file (default "config/config.yaml")\n  -p\tIndicate docker image for PaaS\n  -v\tLog to stdout very verbosely!\n' \
    "$binary" >"$work/usage"
  cmp -s "$work/usage" "$work/stderr" || { diff "$work/usage" "$work/stderr" || true; fail "the usage text differs"; }
  [ ! -s "$work/stdout" ] || fail "lumivane -h wrote to standard output"
  pass "the arm64 binary under qemu prints the usage text byte for byte"

  start_peers
  set_service_env
  (cd "$work" && exec env "${service_env[@]}" qemu-aarch64-static "$binary" -f "$work/config.yaml") \
    >"$work/service.out" 2>&1 &
  svc_pid=$!
  check_road
  kill -TERM "$svc_pid"
  status=0
  wait "$svc_pid" || status=$?
  svc_pid=""
  [ "$status" -eq 0 ] || fail "the service ended with status $status after SIGTERM"
  check_stop_line
  pass "SIGTERM ended it with status 0"
}

case "$mode" in
  image) run_image ;;
  arm64) run_arm64 ;;
  *) echo "smoke_test.sh: unknown mode $mode" >&2; exit 2 ;;
esac
