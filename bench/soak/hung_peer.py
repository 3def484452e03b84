#!/usr/bin/env python3
"""A hung information system under a flipping switch, against the built service.

    bench/soak/hung_peer.py [path/to/lumivane] [--seconds 60] [--rate 100]
                            [--qelo-timeout 5s]

Plays both peers on loopback: a publisher that takes the subscription, and an
information system that accepts every PUT and then never answers. For
--seconds it posts status messages at --rate per second, alternating true and
false, each on a connection of its own that it does not wait on (a publisher
that gives up on its answers). Meanwhile it samples the service's VmRSS and
open descriptors once a second. Then the information system comes back and
answers; the script counts the PUTs that arrive from then on.

Prints the figures and exits 1 when a target is missed:
  - resident memory grew by less than 2 MiB over the figure before the load;
  - open descriptors stayed bounded (at most --max-fds: each publisher
    connection lives until its answer or the 10 s write time-out);
  - at most two PUTs after the information system came back, the last one
    carrying the newest value posted.
"""

import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from procs import free_port, open_fds, status_kib  # noqa: E402


def read_request(conn):
    """Reads one request; returns (head, body) or None when the peer closed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        body += chunk
    return head, body[:length]


class Peer:
    """A tiny HTTP/1.1 server on loopback; `respond(head, body)` decides."""

    def __init__(self, respond):
        self.respond = respond
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            while True:
                try:
                    req = read_request(conn)
                except OSError:
                    return
                if req is None or not self.respond(conn, *req):
                    return


class InformationSystem:
    def __init__(self):
        self.lock = threading.Lock()
        self.back = threading.Event()
        self.puts = []  # (arrival time, switch value)
        self.peer = Peer(self._respond)

    def _respond(self, conn, head, body):
        value = b'"switchValue":true' in body
        with self.lock:
            self.puts.append((time.monotonic(), value))
        # Hung: hold the request until the service gives up on it, or answer
        # it late if the system comes back first.
        self.back.wait()
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            return False
        return True


def publisher_respond(conn, head, body):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    return True


def post(port, value):
    body = b'{"TravelInformationSwitch":%s}' % (b"true" if value else b"false")
    s = socket.socket()
    s.setblocking(True)
    s.connect(("127.0.0.1", port))
    s.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    return s


def main():
    root = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=os.path.join(root, "build", "lumivane"))
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rate", type=float, default=100)
    ap.add_argument("--qelo-timeout", default="", help="qelo.timeout; empty: the default bound")
    ap.add_argument("--max-fds", type=int, default=0,
                    help="default: the rate times the 10 s write time-out, and 64 more")
    ap.add_argument("--max-growth-kb", type=int, default=2048)
    args = ap.parse_args()
    args.binary = os.path.realpath(args.binary)
    if not args.max_fds:
        args.max_fds = int(args.rate * 10) + 64
    if not os.access(args.binary, os.X_OK):
        print(f"hung_peer: no service binary at {args.binary}", file=sys.stderr)
        return 2
    # Our own side keeps a connection per message until the service drops it.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    it = InformationSystem()
    publisher = Peer(publisher_respond)
    svc_port = free_port()
    work = tempfile.mkdtemp(prefix="hung_peer.")
    timeout_line = f"  timeout: {args.qelo_timeout}\n" if args.qelo_timeout else ""
    with open(os.path.join(work, "config.yaml"), "w") as f:
        f.write(f"""rest:
  host: 127.0.0.1
  port: "{svc_port}"
muc_comm:
  host: 127.0.0.1
  port: "{publisher.port}"
return:
  host: 127.0.0.1
  port: "{svc_port}"
  timeout: 1h
qelo:
  url: http://127.0.0.1:{it.peer.port}/api/tis
  interval: 1h
{timeout_line}logging:
  default_level: info
  stdout_level: info
""")
    env = dict(os.environ, QELO_RSU_VRX_TYPE="DMQ", QELO_RSU_NR="4711")
    for name in ("HTTP_PROXY", "http_proxy"):
        env.pop(name, None)
    out = open(os.path.join(work, "service.out"), "w")
    svc = subprocess.Popen([args.binary, "-f", "config.yaml"], cwd=work, env=env, stdout=out,
                           stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 10
        while "running for material DMQ" not in open(os.path.join(work, "service.out")).read():
            if time.monotonic() > deadline or svc.poll() is not None:
                print("hung_peer: the service did not start", file=sys.stderr)
                return 2
            time.sleep(0.05)
        time.sleep(1)
        base_rss, base_fds = status_kib(svc.pid, "VmRSS"), open_fds(svc.pid)

        open_conns = []  # (time, socket): closed once the service must have dropped them
        value = False
        sent = 0
        max_rss, max_fds = base_rss, base_fds
        samples = []  # (seconds into the load, VmRSS kB, descriptors)
        start = time.monotonic()
        next_sample = start
        while time.monotonic() - start < args.seconds:
            now = time.monotonic()
            due = int((now - start) * args.rate)
            while sent < due:
                value = not value
                open_conns.append((now, post(svc_port, value)))
                sent += 1
            while open_conns and now - open_conns[0][0] > 15:
                open_conns.pop(0)[1].close()
            if now >= next_sample:
                # A publisher hangs up once answered, or once the service hung up.
                kept = []
                for t, s in open_conns:
                    try:
                        if s.recv(4096, socket.MSG_DONTWAIT) is not None:
                            s.close()
                            continue
                    except BlockingIOError:
                        pass
                    except OSError:
                        s.close()
                        continue
                    kept.append((t, s))
                open_conns = kept
                r, n = status_kib(svc.pid, "VmRSS"), open_fds(svc.pid)
                max_rss, max_fds = max(max_rss, r), max(max_fds, n)
                samples.append((now - start, r, n))
                next_sample += 1
            time.sleep(1 / args.rate / 2)
        newest = value
        end_rss, end_fds = status_kib(svc.pid, "VmRSS"), open_fds(svc.pid)

        came_back = time.monotonic()
        it.back.set()
        # The PUT in flight ends by its bound at the latest; the newest value follows it.
        time.sleep(8)
        for _, s in open_conns:
            s.close()
        with it.lock:
            after = [v for t, v in it.puts if t >= came_back]
            total = len(it.puts)
        growth = max_rss - base_rss
        print(f"hung_peer: {sent} status messages in {args.seconds:.0f} s, {total} PUTs in all")
        print(f"  VmRSS: before {base_rss} kB, at most {max_rss} kB (+{growth} kB), "
              f"at the end of the load {end_rss} kB")
        print(f"  descriptors: before {base_fds}, at most {max_fds}, at the end {end_fds}")
        print("  every 10 s (s, VmRSS kB, descriptors): " +
              " ".join(f"{t:.0f}:{r}/{n}" for t, r, n in samples[::10]))
        # Once the publishers' connections have filled up (their write time-out
        # is 10 s), memory should stay flat: what grows after that is backlog.
        late = [r for t, r, _ in samples if t >= 20]
        if late:
            print(f"  VmRSS from 20 s on: {min(late)} to {max(late)} kB "
                  f"(+{max(late) - min(late)} kB)")
        print(f"  PUTs after the information system came back: {len(after)} "
              f"{['true' if v else 'false' for v in after]}; newest posted: "
              f"{'true' if newest else 'false'}")
        ok = True
        if growth >= args.max_growth_kb:
            print(f"  FAIL: memory grew by {growth} kB", file=sys.stderr)
            ok = False
        if max_fds > args.max_fds:
            print(f"  FAIL: {max_fds} descriptors open", file=sys.stderr)
            ok = False
        if len(after) > 2 or (after and after[-1] != newest):
            print("  FAIL: stale PUTs after the information system came back", file=sys.stderr)
            ok = False
        return 0 if ok else 1
    finally:
        svc.terminate()
        try:
            svc.wait(15)
        except subprocess.TimeoutExpired:
            svc.kill()


if __name__ == "__main__":
    sys.exit(main())
