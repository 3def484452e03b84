"""Small helpers the benchmark scripts share: ports, a process's figures from
/proc, and a start timed until the first 200 on GET /livez.

Imported by the Python scripts (bench/load/startup.sh, bench/soak/*.py) and
run by the shell ones:

    python3 bench/lib/procs.py start-timed PORT CMD...

starts CMD in its own session, waits until GET /livez on PORT answers 200
(polled every half millisecond, for up to 10 s) and prints "PID MS".
"""

import http.client
import os
import socket
import subprocess
import sys
import time


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status_kib(pid, *fields):
    """The named fields of /proc/PID/status (VmRSS, RssAnon, Threads …) as
    integers, in the order asked; -1 for a field that is not there."""
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in fields:
                found[key] = int(line.split()[1])
    values = tuple(found.get(k, -1) for k in fields)
    return values[0] if len(values) == 1 else values


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def start_until_live(argv, port, cwd=None, limit=10.0, env=None):
    """Starts argv, with the variables in env added to this environment;
    returns (process, ms until GET /livez on port answers 200), or kills it
    and returns (process, None) when nothing answers in time."""
    environment = dict(os.environ, **(env or {}))
    t0 = time.monotonic()
    p = subprocess.Popen(argv, cwd=cwd, env=environment, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    while time.monotonic() - t0 < limit:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/livez")
            if c.getresponse().status == 200:
                return p, (time.monotonic() - t0) * 1000
        except OSError:
            time.sleep(0.0005)
    p.kill()
    p.wait()
    return p, None


def main(args):
    if len(args) < 3 or args[0] != "start-timed":
        sys.exit("usage: procs.py start-timed PORT CMD...")
    p, ms = start_until_live(args[2:], int(args[1]))
    if ms is None:
        sys.exit(f"{args[2]} did not answer on port {args[1]}")
    print(p.pid, "%.1f" % ms)


if __name__ == "__main__":
    main(sys.argv[1:])
