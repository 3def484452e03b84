#!/usr/bin/env bash
# Start-up costs of each flavour side by side: the CPU time of `lumivane -h`
# against a trivial C program, the time from exec to the first 200 on
# GET /livez against nginx, and the idle resident memory a second after that.
# Each figure is the median of RUNS starts (-h: the mean over HELP_RUNS).
# Each binary's pages are dropped from the page cache once before its runs.
#
#   bench/load/startup.sh BIN...      e.g. build/lumivane build/static-amd64/lumivane
#   RUNS=7 HELP_RUNS=300 bench/load/startup.sh ...
#
# Needs nginx and a C compiler.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: bench/load/startup.sh BIN..." >&2; exit 2; }
command -v nginx >/dev/null || { echo "startup: nginx is missing (scripts/install-deps bench)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The yardstick for -h: a C program that does nothing, linked as C programs
# usually are (dynamically, against libc only).
printf 'int main(void) { return 0; }\n' >"$work/trivial.c"
cc -O2 -o "$work/trivial" "$work/trivial.c"

bins=()
for b in "$@"; do
  [ -x "$b" ] || { echo "startup: no binary at $b" >&2; exit 2; }
  bins+=("$(realpath "$b")")
done

python3 - "$(dirname "$0")/../lib" "$work" "${RUNS:-7}" "${HELP_RUNS:-300}" "${bins[@]}" <<'PY'
import os, statistics, sys, time

sys.path.insert(0, sys.argv[1])
from procs import free_port, start_until_live, status_kib

work, runs, help_runs, bins = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:]

def cpu_ms(argv):
    """Mean user+system CPU of one run of argv, in milliseconds."""
    total = 0.0
    for _ in range(help_runs):
        pid = os.posix_spawn(argv[0], argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                           (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
        _, _, ru = os.wait4(pid, 0)
        total += ru.ru_utime + ru.ru_stime
    return total / help_runs * 1000

def rss_kib(pid):
    """(VmRSS, RssAnon) in KiB. The file-backed part of RSS depends on how
    the page cache holds the binary: text the kernel keeps in large folios
    is mapped whole at the first touch, so RssAnon is given beside it."""
    return status_kib(pid, "VmRSS", "RssAnon")

def start(port, argv, env, cwd):
    """Starts argv; returns (process, ms until GET /livez answers 200)."""
    p, ms = start_until_live(argv, port, cwd, env=env)
    if ms is None:
        raise SystemExit(f"startup: {argv[0]} did not answer on port {port}")
    return p, ms

def stop(p):
    p.terminate()
    p.wait(10)

def service(binary):
    port, dead = free_port(), free_port()
    with open(f"{work}/config.yaml", "w") as f:
        f.write(f"""rest:
  host: 127.0.0.1
  port: "{port}"
muc_comm:
  host: 127.0.0.1
  port: "{dead}"
return:
  host: 127.0.0.1
  port: "{port}"
  timeout: 1h
qelo:
  url: http://127.0.0.1:{dead}/api/travel-information-switch
  interval: 1h
logging:
  default_level: error
  stdout_level: error
""")
    # Set by the starter itself: through env(1), the service's time would
    # include the start of another, dynamically linked, program.
    env = {"QELO_RSU_VRX_TYPE": "DMQ", "QELO_RSU_NR": "4711"}
    return port, [binary, "-p", "-f", f"{work}/config.yaml"], env

def nginx():
    port = free_port()
    d = f"{work}/nginx"
    os.makedirs(d, exist_ok=True)
    temps = " ".join(f"{t}_temp_path {d}/{t};" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(f"{d}/nginx.conf", "w") as f:
        f.write(f"""worker_processes 1; daemon off; pid {d}/nginx.pid; error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{ access_log off; {temps}
  server {{ listen 127.0.0.1:{port}; location = /livez {{ return 200 ""; }} }} }}
""")
    return port, ["nginx", "-p", d, "-c", f"{d}/nginx.conf"], {}

def drop_cached(path):
    """Writes the file's pages back and drops them from the page cache, so the
    first start reads it as after a boot. How the file came there (a fresh
    unpack leaves it in large folios that are mapped whole) then does not
    decide the resident figure; the later starts find what that one read."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)

def starts(make):
    times, rss = [], []
    for _ in range(runs):
        port, argv, env = make()
        p, ms = start(port, argv, env, work)
        time.sleep(1)
        times.append(ms)
        rss.append(rss_kib(p.pid))
        stop(p)
    return (statistics.median(times), statistics.median(r for r, _ in rss),
            statistics.median(a for _, a in rss))

trivial_ms = cpu_ms([f"{work}/trivial"])
nginx_ms, _, _ = starts(nginx)
print(f"trivial C program  CPU per run {trivial_ms:.2f} ms")
print(f"nginx              start to first 200 {nginx_ms:.1f} ms")
print()
print(f"{'binary':5} {'-h CPU ms':>9} {'x trivial':>9} {'start ms':>9} {'x nginx':>8} {'idle RSS KiB':>13} {'anon KiB':>9}")
for n, b in enumerate(bins, 1):
    drop_cached(b)
    h = cpu_ms([b, "-h"])
    ms, rss, anon = starts(lambda: service(b))
    print(f"{'#' + str(n):5} {h:9.2f} {h / trivial_ms:9.2f} {ms:9.1f} {ms / nginx_ms:8.2f} {rss:13} {anon:9}")
print()
for n, b in enumerate(bins, 1):
    print(f"#{n} {os.path.relpath(b)}")
print("targets for the static binary: -h <= 1.3x trivial, start <= 0.4x nginx, idle RSS <= 3584 KiB")
PY
