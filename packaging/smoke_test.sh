#!/usr/bin/env bash
# A built artefact carries the road on loopback: the peer simulator plays the
# publisher and the information system, the service subscribes, a status
# message becomes a PUT, the probes answer, and SIGTERM ends it with status 0.
#   smoke_test.sh image IMAGE PEERSIM   the image index's entry for this
#                                       host, run by podman from the index's
#                                       tag (as its unprivileged user, on the
#                                       host's network)
#   smoke_test.sh image-arm64 IMAGE PEERSIM
#                                       the index's arm64 entry: run by podman
#                                       --arch arm64 where binfmt runs arm64
#                                       programs, else its entry point taken
#                                       from the image's file tree and run
#                                       under qemu-aarch64-static as the
#                                       image's user, with the image's
#                                       working directory and environment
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

if [ "$mode" != arm64 ]; then
  # shellcheck source=../scripts/containers-env
  source "$here/../scripts/containers-env"
fi

cleanup() {
  if [ "$mode" != arm64 ]; then podman rm -f "$container" >/dev/null 2>&1 || true; fi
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

# Sets entry to the image of the index ($artefact) for a Debian
# architecture, by digest (repository@sha256:...), as a runtime that pulls
# the tag picks it.
entry=""
index_entry() {
  local arch=$1 index digest
  index=$(podman manifest inspect "$artefact") || fail "$artefact is no image index"
  digest=$(python3 -c '
import json, sys
arch = sys.argv[1]
found = [m["digest"] for m in json.loads(sys.argv[2]).get("manifests", [])
         if m.get("platform", {}).get("architecture") == arch and m.get("platform", {}).get("os") == "linux"]
print(found[0] if len(found) == 1 else "")' "$arch" "$index")
  [ -n "$digest" ] || fail "the index $artefact has no single linux/$arch entry"
  entry=${artefact%:*}@$digest
  # Its labels name the libraries compiled into its binary (scripts/image).
  local label
  for label in org.opencontainers.image.version org.lumivane.built-with.libssl-dev \
    org.lumivane.built-with.ca-certificates; do
    [ -n "$(podman image inspect --format "{{index .Labels \"$label\"}}" "$entry")" ] ||
      fail "the index's $arch image has no label $label"
  done
  local libc
  libc=$(podman image inspect --format '{{range $k, $v := .Labels}}{{$k}}{{"\n"}}{{end}}' "$entry" |
    grep -c '^org\.lumivane\.built-with\.libc6-dev') || true
  [ "$libc" = 1 ] || fail "the index's $arch image names $libc C libraries, not one"
}

# Runs image $1 (podman run options after it) against the peers: the road,
# the unprivileged user, SIGTERM.
run_container() {
  local image=$1
  shift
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
  podman run -d --name "$container" --network host "${PODMAN_ULIMITS[@]}" "$@" "${envs[@]}" \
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
}

# The host's image, started by the index's tag as a platform starts it: the
# runtime must pick the entry of this host's architecture.
run_image() {
  local host want got
  host=$(dpkg --print-architecture)
  index_entry "$host"
  want=$(podman image inspect --format '{{.Id}}' "$entry")
  run_container "$artefact"
  got=$(podman inspect --format '{{.Image}}' "$container")
  [ "$got" = "$want" ] || fail "$artefact ran image ${got:0:12}, not the index's $host entry ${want:0:12}"
  pass "$artefact ran the index's $host entry"
  local size
  size=$(podman image inspect --format '{{.Size}}' "$entry")
  echo "image $entry ($host): $((size / 1000000)) MB"
}

# Whether this machine runs arm64 programs itself, or through a binfmt
# handler that the kernel opens at registration (flag F), as a container
# without the emulator in its own tree needs.
binfmt_runs_arm64() {
  [ "$(uname -m)" = aarch64 ] && return 0
  local handler
  for handler in /proc/sys/fs/binfmt_misc/qemu-aarch64 /proc/sys/fs/binfmt_misc/aarch64; do
    [ -r "$handler" ] && grep -qx enabled "$handler" && grep -q '^flags:.*F' "$handler" && return 0
  done
  return 1
}

run_image_arm64() {
  index_entry arm64
  [ "$(podman image inspect --format '{{.Architecture}}/{{.Os}}' "$entry")" = arm64/linux ] ||
    fail "the index's arm64 entry $entry is not a linux/arm64 image"
  if binfmt_runs_arm64; then
    echo "arm64 image: run by podman --arch arm64 (this machine runs arm64 programs through binfmt)"
    run_container "$entry" --arch arm64
    return
  fi
  echo "arm64 image: no binfmt handler for arm64 here; its entry point runs from the image's file tree under qemu-aarch64-static"
  # The image's file tree, from a container that is created but never started.
  local tree=$work/tree
  mkdir "$tree"
  podman create --arch arm64 --name "$container" "$entry" >/dev/null || fail "podman could not create $entry"
  podman export "$container" | tar -x -C "$tree" || fail "could not export the file tree of $entry"
  podman rm "$container" >/dev/null
  # The image's own entry point, command, working directory, user and
  # environment, one per line.
  local config
  config=$(podman image inspect --format '{{json .Config}}' "$entry" | python3 -c '
import json, sys
c = json.load(sys.stdin)
print(c.get("WorkingDir") or "/")
print(c.get("User") or "0:0")
print(json.dumps(c.get("Env") or []))
for word in (c.get("Entrypoint") or []) + (c.get("Cmd") or []):
    print(word)') || fail "$entry has no readable configuration"
  local workdir user image_env command=()
  {
    read -r workdir
    read -r user
    read -r image_env
    mapfile -t command
  } <<<"$config"
  [ ${#command[@]} -gt 0 ] || fail "$entry has no entry point"
  local binary=$tree${command[0]}
  file -L "$binary" | grep -q 'ARM aarch64' || fail "the entry point ${command[0]} is not an arm64 program"
  [[ "$user" =~ ^[0-9]+:[0-9]+$ ]] && [ "${user%%:*}" != 0 ] ||
    fail "the image's user is $user, not an unprivileged number"
  local envs=() listed
  listed=$(python3 -c 'import json, sys; print(*json.loads(sys.argv[1]), sep=chr(10))' "$image_env") ||
    fail "the image's environment is unreadable: $image_env"
  mapfile -t envs <<<"$listed"

  start_peers
  set_service_env
  # The test's configuration where the image run mounts it; the image's user
  # reaches the tree through the (private) scratch directory.
  cp "$work/config.yaml" "$tree/app/config/config.yaml"
  chmod 0755 "$work"
  (cd "$tree$workdir" && exec env -i "${envs[@]}" "${service_env[@]}" \
    setpriv --reuid "${user%%:*}" --regid "${user##*:}" --clear-groups \
    qemu-aarch64-static "$binary" "${command[@]:1}") >"$work/service.out" 2>&1 &
  svc_pid=$!
  check_road
  local status=0
  kill -TERM "$svc_pid"
  wait "$svc_pid" || status=$?
  svc_pid=""
  [ "$status" -eq 0 ] || fail "the arm64 image's service ended with status $status after SIGTERM"
  check_stop_line
  pass "the arm64 image's entry point ran the road as uid ${user%%:*}; SIGTERM ended it with status 0"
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
  image-arm64) run_image_arm64 ;;
  arm64) run_arm64 ;;
  *) echo "smoke_test.sh: unknown mode $mode" >&2; exit 2 ;;
esac
