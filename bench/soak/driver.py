#!/usr/bin/env python3
"""The soak test's load and its watch over the service, for run.sh.

Drives a running lumivane for a given time with a mix of traffic, in cycles:
an active phase of status messages (mostly the same value, which the resend
throttle holds back, now and then a changed one, which is forwarded) and a
quiet phase without them, long enough for the silence watchdog to subscribe
again. In every other quiet phase the publisher stand-in is stopped
(SIGSTOP), so those subscriptions run into their time bound. Probes and the
metric are asked for throughout, each on a fresh connection.

Once a second it samples the service's resident memory and open descriptors
from /proc; once a minute it prints a row of the table. At the end it
compares the median of the last window with that of the warm-up window and
exits 1 when either figure grew beyond its tolerance, when the service ended,
or when a probe or status message went unanswered.
"""

import argparse
import http.client
import os
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from procs import open_fds, status_kib  # noqa: E402


def count_lines(path, needle):
    try:
        with open(path, errors="replace") as f:
            return sum(1 for line in f if needle in line)
    except OSError:
        return 0


class Load:
    def __init__(self, port):
        self.port = port
        self.conn = None
        self.posts = 0
        self.probes = 0
        self.failures = []

    def _fail(self, what):
        if len(self.failures) < 20:
            self.failures.append(f"{time.strftime('%H:%M:%S')} {what}")

    def post(self, value):
        body = '{"TravelInformationSwitch":%s,"ExternalDisplayText":"soak"}' % (
            "true" if value else "false")
        for attempt in (1, 2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
                self.conn.request("POST", "/", body, {"Content-Type": "application/json"})
                r = self.conn.getresponse()
                r.read()
                if r.status != 200:
                    self._fail(f"POST / answered {r.status}")
                self.posts += 1
                return
            except (OSError, http.client.HTTPException) as e:
                # The server may close a kept-alive connection between two
                # messages; one fresh try, then it counts as a failure.
                self.conn.close()
                self.conn = None
                if attempt == 2:
                    self._fail(f"POST / failed: {e!r}")

    def probe(self, path):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
            c.request("GET", path)
            r = c.getresponse()
            r.read()
            c.close()
            if r.status != 200:
                self._fail(f"GET {path} answered {r.status}")
            self.probes += 1
        except (OSError, http.client.HTTPException) as e:
            self._fail(f"GET {path} failed: {e!r}")


def backups(logdir, base):
    try:
        return {n for n in os.listdir(logdir) if n.startswith(base + "-")}
    except OSError:
        return set()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--publisher-pid", type=int, required=True)
    ap.add_argument("--seconds", type=int, required=True)
    ap.add_argument("--rate", type=int, default=600, help="status messages per second when active")
    ap.add_argument("--flip-every", type=int, default=40, help="messages between changed values")
    ap.add_argument("--active", type=float, default=24.0)
    ap.add_argument("--quiet", type=float, default=6.0)
    ap.add_argument("--logdir", required=True)
    ap.add_argument("--logbase", default="lumivane")
    ap.add_argument("--service-out", required=True)
    ap.add_argument("--it-out", required=True)
    ap.add_argument("--publisher-out", required=True)
    ap.add_argument("--rss-slack-kb", type=int, default=2048)
    ap.add_argument("--rss-slack-ratio", type=float, default=0.05)
    ap.add_argument("--fd-slack", type=int, default=4)
    a = ap.parse_args()

    load = Load(a.port)
    samples = []  # (second, rss kB, fds, threads)
    seen_backups = set()
    rotations = 0
    value = True
    sent_since_flip = 0
    publisher_stopped = False
    cycle = a.active + a.quiet
    start = time.monotonic()
    next_sample = 0.0
    next_row = 60.0
    row_from = 0
    ended = False

    print(" min  rss_MB  fds  thr   posts/s  probes/s  PUTs  subscr  sub_err  rotations  failures",
          flush=True)

    def row(minute, posts, probes):
        nonlocal row_from
        chunk = samples[row_from:]
        row_from = len(samples)
        if not chunk:
            return
        rss = statistics.median(s[1] for s in chunk) / 1024
        fds = statistics.median(s[2] for s in chunk)
        thr = statistics.median(s[3] for s in chunk)
        puts = count_lines(a.it_out, "IT received PUT")
        subs = count_lines(a.service_out, "Subscribing to muc_communicator")
        sub_err = count_lines(a.service_out, "Subscribe error")
        print(f"{minute:4d}  {rss:6.1f}  {fds:3.0f}  {thr:3.0f}  {posts / 60:8.0f}  "
              f"{probes / 60:8.1f}  {puts:4d}  {subs:6d}  {sub_err:7d}  {rotations:9d}  "
              f"{len(load.failures):8d}", flush=True)

    last_posts, last_probes = 0, 0

    try:
        while True:
            now = time.monotonic() - start
            if now >= a.seconds:
                break
            if not os.path.exists(f"/proc/{a.pid}"):
                load._fail("the service has ended")
                ended = True
                break
            if now >= next_sample:
                try:
                    samples.append((now, status_kib(a.pid, "VmRSS"), open_fds(a.pid),
                                    status_kib(a.pid, "Threads")))
                except OSError:
                    pass
                now_backups = backups(a.logdir, a.logbase)
                rotations += len(now_backups - seen_backups)
                seen_backups |= now_backups
                next_sample += 1.0
                # Probes and the metric, on fresh connections, once a second each.
                for path in ("/livez", "/readyz", "/metricz"):
                    load.probe(path)
            if now >= next_row:
                row(int(next_row // 60), load.posts - last_posts, load.probes - last_probes)
                last_posts, last_probes = load.posts, load.probes
                next_row += 60.0

            phase = now % cycle
            quiet = phase >= a.active
            cycle_no = int(now // cycle)
            want_stopped = quiet and cycle_no % 2 == 1
            if want_stopped != publisher_stopped:
                os.kill(a.publisher_pid, signal.SIGSTOP if want_stopped else signal.SIGCONT)
                publisher_stopped = want_stopped
            if quiet:
                time.sleep(0.05)
                continue
            # A burst of a tenth of a second's worth, then wait for the slot.
            burst = max(1, a.rate // 10)
            t0 = time.monotonic()
            for _ in range(burst):
                load.post(value)
                sent_since_flip += 1
                if sent_since_flip >= a.flip_every:
                    value = not value
                    sent_since_flip = 0
            left = 0.1 - (time.monotonic() - t0)
            if left > 0:
                time.sleep(left)
    finally:
        if publisher_stopped:
            os.kill(a.publisher_pid, signal.SIGCONT)

    # The verdict.
    T = a.seconds
    if T >= 540:
        warm = (60, 240)
        last = (T - 300, T)
    else:  # a short trial run: the same shape, scaled
        warm = (0.1 * T, 0.3 * T)
        last = (0.75 * T, T)
    ws = [s for s in samples if warm[0] <= s[0] < warm[1]]
    ls = [s for s in samples if last[0] <= s[0] <= last[1]]
    print()
    print(f"status messages sent: {load.posts}, probes: {load.probes}, "
          f"log rotations seen: {rotations}, PUTs received: {count_lines(a.it_out, 'IT received PUT')}, "
          f"subscription attempts: {count_lines(a.service_out, 'Subscribing to muc_communicator')}"
          f" (taken by the publisher: {count_lines(a.publisher_out, 'subscription from')})")
    failed = False
    for f in load.failures:
        print("failure:", f)
        failed = True
    if ended or not ws or not ls:
        print("soak: FAIL (the service ended or too few samples)")
        return 1
    w_rss = statistics.median(s[1] for s in ws)
    l_rss = statistics.median(s[1] for s in ls)
    w_fd = statistics.median(s[2] for s in ws)
    l_fd = statistics.median(s[2] for s in ls)
    rss_tol = max(a.rss_slack_kb, a.rss_slack_ratio * w_rss)
    print(f"VmRSS median: warm-up {w_rss:.0f} kB (s {warm[0]:.0f}-{warm[1]:.0f}), "
          f"last {l_rss:.0f} kB (s {last[0]:.0f}-{last[1]:.0f}), grew {l_rss - w_rss:+.0f} kB, "
          f"tolerance {rss_tol:.0f} kB")
    print(f"open descriptors median: warm-up {w_fd:.0f}, last {l_fd:.0f}, "
          f"grew {l_fd - w_fd:+.0f}, tolerance {a.fd_slack}")
    if l_rss - w_rss > rss_tol:
        print("soak: FAIL (resident memory grew)")
        failed = True
    if l_fd - w_fd > a.fd_slack:
        print("soak: FAIL (open descriptors grew)")
        failed = True
    if not failed:
        print("soak: PASS")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
