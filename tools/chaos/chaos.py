#!/usr/bin/env python3
"""The chaos run: lumivane among faults that a seed schedules, checked against
what it promises. `make chaos SEED=... SECONDS=...` runs it (README: Chaos).

The parties, all on loopback: the service under test (the sanitizer build),
started and stopped here; chaos_it, the information system, which records
every request it takes; chaos_net, the network between them, with a
fault-injecting TCP proxy from the publisher to the service and from the
service to the information system (one for HTTP/1.1, one for HTTP/2 with
TLS), and a name server for the information system's name where the machine
allows a mount namespace; peersim, which takes the service's subscriptions;
and the publisher, threads here that POST status messages through the proxy
and record what they sent and what came back, and when.

The run is a sequence of rounds, each a few seconds of faults and then a
quiet window. The seed alone decides the faults, their moments and lengths,
and the publisher's values, rates and connections; the moments are kept as
well as a loaded machine allows. In the quiet window every fault is healed,
every proxied connection cut, and the publisher repeats one value; at its
end that value must be the last the information system received. The
invariants (see check()) are checked after each quiet window over all that
was recorded, only from what the parties saw on the wire and in the
service's own log: no hooks inside the service.

A violation writes a report (the seed, the schedule up to the violation, the
last lines of each party, the invariant) and, where time allows, the
failing round is replayed alone and with fewer faults, to give a shorter
schedule that still fails.
"""

import argparse
import bisect
import datetime
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

# ---------------------------------------------------------------- settings

# The service's settings in a chaos run: short, so that a quiet window takes
# seconds rather than minutes.
QELO_TIMEOUT = 2.0     # qelo.timeout: the bound of one PUT
QELO_INTERVAL = 3.0    # qelo.interval: the resend throttle
RETURN_TIMEOUT = 3.0   # return.timeout: the silence watchdog
MUC_TIMEOUT = 10.0     # muc_comm.timeout: peersim is never faulted, so this never bites
# Fixed in the service: a request must be read within 10 s and its answer
# written within 10 s of the end of its head.
LISTENER_BOUND = 10.0
# A stop is cut short qelo.timeout and a second after the signal.
STOP_BOUND = QELO_TIMEOUT + 1.0
# What a loaded two-core machine running the service under ASan adds to any
# of the service's own bounds before a wait counts as too long.
SLACK = 6.0
# The publisher's own bound on a request: beyond every bound of the service.
PUBLISHER_TIMEOUT = 30.0
UNIT = "DMQ-4711 <chaos&co>"  # escaped in every PUT: \u003c, \u0026, \u003e
PATH = "/api/tis"
IT_NAME = "qelo.test"
# Keeps AddressSanitizer's hold on freed memory small, so that the resident
# size shows the service's own memory rather than the quarantine.
ASAN_OPTIONS = "detect_leaks=1:abort_on_error=0:quarantine_size_mb=32"
UBSAN_OPTIONS = "print_stacktrace=1:halt_on_error=1"
# A zone far from UTC: a time-stamp in local time would stand out.
SERVICE_TZ = "CET-1CEST,M3.5.0,M10.5.0/3"

PROXY_FAULTS = ["delay", "trickle", "reset", "halfclose", "blackhole", "refuse", "cutaftersend"]
# Where each kind can strike: the publisher's side ("pub"), the information
# system's side ("it"), or the processes.
FAULT_KINDS = ([f"pub-{k}" for k in PROXY_FAULTS] + [f"it-{k}" for k in PROXY_FAULTS] +
               ["it-stop", "it-kill", "redirect", "h2-refuse", "dns-drop", "service-restart"])


class Violation(Exception):
    def __init__(self, invariant, detail):
        super().__init__(f"{invariant}: {detail}")
        self.invariant = invariant
        self.detail = detail


def now():
    return time.time()


def stamp(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%H:%M:%S.%f")[:-3]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def tail(path, n=15):
    try:
        with open(path, errors="replace") as f:
            return f.readlines()[-n:]
    except OSError:
        return []


# ---------------------------------------------------------------- schedule

def make_round(rng, index):
    """One round of faults, from the run's random stream. Four slots run side
    by side (the publisher's side, the information system's side, the
    switches, the service's restart), each with its own faults one after
    another, so faults of different slots overlap."""
    length = rng.uniform(6, 18)
    events = []

    def sequence(choices, longest):
        t = rng.uniform(0, 2)
        while t < length - 1 and rng.random() < 0.75:
            kind = rng.choice(choices)
            duration = min(rng.uniform(0.5, longest), length - t)
            event = {"at": round(t, 2), "kind": kind, "seconds": round(duration, 2)}
            if kind.endswith("-delay"):
                event["ms"] = rng.choice([50, 300, 1000, 2500])
            if kind.endswith("-trickle"):
                event["ms"] = rng.choice([20, 100, 300])
                event["bytes"] = rng.choice([1, 4, 16])
            events.append(event)
            t += duration + rng.uniform(0.2, 3)

    sequence([f"pub-{k}" for k in PROXY_FAULTS], 6)
    sequence([f"it-{k}" for k in PROXY_FAULTS] + ["it-stop", "it-kill"], 6)
    sequence(["redirect", "h2-refuse", "dns-drop"], 8)
    if rng.random() < 0.15:
        events.append({"at": round(rng.uniform(0, length), 2), "kind": "service-restart",
                       "seconds": 0, "https": rng.random() < 0.5})
    events.sort(key=lambda e: e["at"])
    publisher = {"senders": rng.choice([1, 1, 2, 3]), "fresh": rng.random() < 0.3,
                 "rate": rng.choice([0.5, 2, 5, 20]), "flip": rng.choice([0.05, 0.3, 0.7]),
                 "quiet_value": rng.random() < 0.5}
    return {"round": index, "seconds": round(length, 2), "events": events,
            "publisher": publisher}


def make_schedule(seed, seconds, upto=0):
    """The rounds a run of `seconds` plays (at least up to round `upto`): a
    round takes its faults' length and a quiet window of about 15 s."""
    rng = random.Random(seed)
    rounds, planned, index = [], 0.0, 0
    while planned < seconds or index <= upto:
        r = make_round(rng, index)
        rounds.append(r)
        planned += r["seconds"] + 15
        index += 1
    return rounds


# ---------------------------------------------------------------- parties

class Parties:
    """Starts, stops and cleans up the processes of a run."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.children = []  # every process started, for the clean-up
        self.net = None
        self.it = None
        self.it_stopped = False
        self.it_life = 0
        self.it_ports = {"h1": 0, "h2": 0}
        self.service = None
        self.life = 0
        self.lives = []  # per life: start, end, log, out, err, https, exit
        self.service_port = free_port()
        self.proxy = {}
        self.dns = None
        self.https = False
        self.switches = {"redirect": False, "refuse": False}

    def spawn(self, argv, out, err=None, stdin=None, env=None):
        p = subprocess.Popen(argv, stdout=out, stderr=err or subprocess.STDOUT, stdin=stdin,
                             cwd=self.work, env=env, text=True)
        self.children.append(p)
        return p

    def command(self, line):
        self.net.stdin.write(line + "\n")
        self.net.stdin.flush()
        answer = self.net.stdout.readline().strip()
        if not answer.startswith("ok"):
            raise RuntimeError(f"chaos_net: {line}: {answer}")
        return answer[3:]

    def start(self):
        b = self.args.build
        self.pki()
        self.start_it()
        self.net = self.spawn([os.path.join(b, "chaos_net")], subprocess.PIPE,
                              open(os.path.join(self.work, "net.err"), "w"), subprocess.PIPE)
        self.proxy["pub"] = int(self.command(f"proxy pub {self.service_port}"))
        self.proxy["h1"] = int(self.command(f"proxy h1 {self.it_ports['h1']}"))
        self.proxy["h2"] = int(self.command(f"proxy h2 {self.it_ports['h2']}"))
        self.start_dns()
        out = open(os.path.join(self.work, "peersim.out"), "w")
        self.spawn([os.path.join(b, "peersim"), "--publisher-listen", "127.0.0.1:0",
                    "--period", "24h"], out)
        self.peersim_port = int(self.wait_for_line(os.path.join(self.work, "peersim.out"),
                                                   r"publisher listening on 127\.0\.0\.1:(\d+)"))

    def pki(self):
        with open(os.path.join(self.work, "san.cnf"), "w") as f:
            f.write(f"subjectAltName=DNS:localhost,DNS:{IT_NAME},IP:127.0.0.1\n")
        ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        script = (f"openssl req -x509 {ec} -keyout ca.key -out ca.pem -subj /CN=chaos-ca -days 2 && "
                  f"openssl req {ec} -keyout it.key -out it.csr -subj /CN={IT_NAME} && "
                  "openssl x509 -req -in it.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                  "-out it.pem -days 2 -extfile san.cnf")
        subprocess.run(script, shell=True, cwd=self.work, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def start_dns(self):
        """The name server, on port 53 of a loopback address of its own, and
        the service in a mount namespace whose resolv.conf names it; left out
        (with one line) where the machine allows neither."""
        address = f"127.53.{(os.getpid() >> 8) & 0xff}.{os.getpid() & 0xff}"
        ok = subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode == 0
        if ok:
            try:
                self.command(f"dns {address}")
                self.command(f"answer {IT_NAME} 127.0.0.1")
            except RuntimeError:
                ok = False
        if not ok:
            print("chaos: no mount namespace or name server here: the fault dns-drop is left out")
            return
        self.dns = address
        with open(os.path.join(self.work, "resolv.conf"), "w") as f:
            f.write(f"nameserver {address}\noptions timeout:1 attempts:1\n")

    def wait_for_line(self, path, pattern, flags=0, limit=20):
        deadline = now() + limit
        while now() < deadline:
            try:
                with open(path, errors="replace") as f:
                    m = re.search(pattern, f.read(), flags)
                if m:
                    return m.group(1)
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"'{pattern}' did not appear in {path}")

    # -------- the information system

    def start_it(self):
        self.it_life += 1
        path = os.path.join(self.work, f"it-{self.it_life}.jsonl")
        b = self.args.build
        self.switch(redirect=False, refuse=False)
        self.it = self.spawn([os.path.join(b, "chaos_it"), "--h1", str(self.it_ports["h1"]),
                              "--h2", str(self.it_ports["h2"]), "--cert", "it.pem",
                              "--key", "it.key", "--path", PATH, "--control", "it.control"],
                             open(path, "w"),
                             open(os.path.join(self.work, f"it-{self.it_life}.err"), "w"))
        self.it_stopped = False
        self.it_killed = False
        # The first line; requests may follow it before it is read.
        line = self.wait_for_line(path, r"\A(\{\"listening\".*)$", re.MULTILINE)
        ports = json.loads(line)["listening"]
        self.it_ports = {"h1": ports["h1"], "h2": ports["h2"]}

    def it_signal(self, sig):
        self.it.send_signal(sig)

    def switch(self, **on):
        """Sets the information system's switches (redirect, refuse)."""
        self.switches.update(on)
        with open(os.path.join(self.work, "it.control.new"), "w") as f:
            f.write(" ".join(k for k, v in self.switches.items() if v))
        os.replace(os.path.join(self.work, "it.control.new"),
                   os.path.join(self.work, "it.control"))

    def kill_it(self):
        if self.it_stopped:
            self.it.send_signal(signal.SIGCONT)
        self.it_killed = True
        self.it.kill()
        self.it.wait()

    # -------- the service

    def url(self):
        host = IT_NAME if self.dns else "127.0.0.1"
        if self.https:
            return f"https://{host}:{self.proxy['h2']}{PATH}"
        return f"http://{host}:{self.proxy['h1']}{PATH}"

    def start_service(self, https):
        self.https = https
        self.life += 1
        n = self.life
        config = f"""rest: {{host: 127.0.0.1, port: "{self.service_port}"}}
muc_comm: {{host: 127.0.0.1, port: "{self.peersim_port}", timeout: {MUC_TIMEOUT:g}s}}
return: {{host: 127.0.0.1, port: "{self.proxy['pub']}", timeout: {RETURN_TIMEOUT:g}s}}
qelo: {{url: "{self.url()}", interval: {QELO_INTERVAL:g}s, timeout: {QELO_TIMEOUT:g}s}}
logging:
  default_level: debug
  stdout_level: info
  log_files:
    - filename: life-{n}.log
      size_limit_in_mb: 0
"""
        with open(os.path.join(self.work, f"life-{n}.yaml"), "w") as f:
            f.write(config)
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "no_proxy")}
        env.update({"QELO_RSU_VRX_TYPE": "DMQ", "QELO_RSU_NR": UNIT, "TZ": SERVICE_TZ,
                    "SSL_CERT_FILE": os.path.join(self.work, "ca.pem"),
                    "ASAN_OPTIONS": ASAN_OPTIONS, "UBSAN_OPTIONS": UBSAN_OPTIONS})
        argv = [self.args.service, "-f", f"life-{n}.yaml"]
        if self.dns:
            argv = ["unshare", "-m", "/bin/sh", "-c",
                    'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                    os.path.join(self.work, "resolv.conf")] + argv
        life = {"n": n, "start": now(), "end": None, "https": https, "exit": None,
                "log": os.path.join(self.work, f"life-{n}.log"),
                "out": os.path.join(self.work, f"life-{n}.out"),
                "err": os.path.join(self.work, f"life-{n}.err"), "samples": []}
        self.service = self.spawn(argv, open(life["out"], "w"), open(life["err"], "w"), env=env)
        life["pid"] = self.service.pid
        self.lives.append(life)
        deadline = now() + 30
        while now() < deadline:
            if self.service.poll() is not None:
                raise Violation("the service never dies",
                                f"life {n} ended at start with status {self.service.returncode}")
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.service_port, timeout=2)
                c.request("GET", "/livez")
                if c.getresponse().status == 200:
                    c.close()
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise Violation("the service never dies", f"life {n} did not answer /livez within 30 s")

    def stop_service(self):
        """SIGTERM; the service must end with status 0 within its stop's
        bound (plus the sanitizers' leak check at exit)."""
        life = self.lives[-1]
        self.service.send_signal(signal.SIGTERM)
        try:
            code = self.service.wait(timeout=STOP_BOUND + SLACK + 10)
        except subprocess.TimeoutExpired:
            self.service.kill()
            self.service.wait()
            raise Violation("the service never dies",
                            f"life {life['n']} did not end within {STOP_BOUND + SLACK + 10:g} s "
                            "of SIGTERM")
        life["end"] = now()
        life["exit"] = code
        if code != 0:
            raise Violation("the service never dies",
                            f"life {life['n']} ended with status {code} after SIGTERM")

    def sample(self):
        """The service's resident size and open descriptors, from /proc."""
        life = self.lives[-1]
        try:
            with open(f"/proc/{life['pid']}/status") as f:
                rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
            fds = len(os.listdir(f"/proc/{life['pid']}/fd"))
            life["samples"].append((now() - life["start"], rss, fds))
        except (OSError, AttributeError):
            pass

    def cleanup(self):
        for p in reversed(self.children):
            if p.poll() is None:
                try:
                    p.send_signal(signal.SIGCONT)
                    p.kill()
                except OSError:
                    pass
        for p in self.children:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass


# ---------------------------------------------------------------- publisher

class Publisher:
    """The sensor-data publisher: up to three sender threads POST status
    messages through the proxy, on one kept-alive connection each or on a
    fresh one per message, and record each: value, start, end, outcome."""

    def __init__(self, port, seed):
        self.port = port
        self.rng = random.Random(seed ^ 0x5eed)
        self.lock = threading.Lock()
        self.records = []
        self.value = True
        self.mode = {"senders": 1, "fresh": False, "rate": 2, "flip": 0.0}
        self.stopping = False
        self.threads = [threading.Thread(target=self.sender, args=(i,), daemon=True)
                        for i in range(3)]

    def start(self):
        for t in self.threads:
            t.start()

    def set(self, mode, value=None):
        with self.lock:
            self.mode = dict(mode)
            if value is not None:
                self.value = value

    def body(self, value):
        return '{"TravelInformationSwitch":%s,"ExternalDisplayText":"chaos"}' % (
            "true" if value else "false")

    def sender(self, index):
        conn = None
        while not self.stopping:
            with self.lock:
                mode = self.mode
                active = index < mode["senders"]
                if active:
                    if self.rng.random() < mode["flip"]:
                        self.value = not self.value
                    value = self.value
                    pause = self.rng.expovariate(mode["rate"] / mode["senders"])
            if not active:
                if conn:
                    conn.close()
                    conn = None
                time.sleep(0.05)
                continue
            rec = {"value": value, "start": now(), "end": None, "status": None, "error": None,
                   "sender": index}
            with self.lock:
                self.records.append(rec)
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port,
                                                      timeout=PUBLISHER_TIMEOUT)
                conn.request("POST", "/", self.body(value), {"Content-Type": "application/json"})
                r = conn.getresponse()
                r.read()
                rec["status"] = r.status
                if r.getheader("Connection", "").lower() == "close" or mode["fresh"]:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                rec["error"] = type(e).__name__ + (f": {e}" if str(e) else "")
                if conn:
                    conn.close()
                conn = None
            rec["end"] = now()
            time.sleep(min(pause, 2.0))

    def snapshot(self):
        with self.lock:
            return [dict(r) for r in self.records]


# ---------------------------------------------------------------- the run

class Run:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed
        self.work = args.work
        self.parties = Parties(args, self.work)
        self.schedule = make_schedule(self.seed, args.seconds, args.only_round or 0)
        if args.only_round is not None:
            self.schedule = [r for r in self.schedule if r["round"] == args.only_round]
        for r in self.schedule:
            r["events"] = [e for i, e in enumerate(r["events"])
                           if f"{r['round']}.{i}" not in args.drop]
        self.done = []        # events as they were carried out: (time, round, text)
        self.active = []      # faults with the times they held: {kind, start, end}
        self.windows = []     # the quiet windows' figures
        self.publisher = None
        self.checked_log = {}  # life -> lines already checked

    # -------- faults

    def note(self, text):
        self.done.append((now(), text))
        if self.args.verbose:
            print(f"chaos: {stamp(now())} {text}", flush=True)

    def begin(self, event):
        """Starts a fault; returns what ends it."""
        kind = event["kind"]
        p = self.parties
        if kind == "dns-drop" and not p.dns:
            return None
        fault = {"kind": kind, "start": now(), "end": None}
        self.active.append(fault)
        self.note(f"begin {kind} {json.dumps({k: v for k, v in event.items() if k not in ('at', 'kind')})}")
        if kind == "service-restart":
            p.stop_service()
            self.cut_all()
            p.start_service(event["https"])
            fault["end"] = now()
            return None
        side, _, what = kind.partition("-")
        if side in ("pub", "it") and what in PROXY_FAULTS:
            names = ["pub"] if side == "pub" else ["h1", "h2"]
            for n in names:
                p.command(f"fault {n} {what} {event.get('ms', 0)} {event.get('bytes', 0)}")
            return lambda: [p.command(f"fault {n} none") for n in names]
        if kind == "it-stop":
            p.it_signal(signal.SIGSTOP)
            p.it_stopped = True

            def cont():
                p.it_signal(signal.SIGCONT)
                p.it_stopped = False
            return cont
        if kind == "it-kill":
            p.kill_it()
            return p.start_it
        if kind == "redirect":
            p.switch(redirect=True)
            return lambda: p.switch(redirect=False)
        if kind == "h2-refuse":
            p.switch(refuse=True)
            return lambda: p.switch(refuse=False)
        if kind == "dns-drop":
            p.command(f"drop {IT_NAME}")
            return lambda: p.command(f"answer {IT_NAME} 127.0.0.1")
        raise ValueError(kind)

    def cut_all(self):
        """Resets every proxied connection: a fault on both sides too, for a
        request caught half way (its head sent, not its body) ends cut short."""
        t = now()
        for n in ("pub", "h1", "h2"):
            self.parties.command(f"cut {n}")
        self.active.append({"kind": "cut", "start": t, "end": now()})

    def play(self, rnd):
        """The round's faults at their moments; each fault ends after its
        length, and every one has ended when the round does."""
        self.note(f"round {rnd['round']}: {rnd['seconds']} s, publisher {json.dumps(rnd['publisher'])}")
        self.publisher.set(rnd["publisher"])
        t0 = now()
        pending = list(rnd["events"])
        ending = []  # (time, end function, fault record)
        while pending or ending:
            t = now() - t0
            while pending and pending[0]["at"] <= t:
                e = pending.pop(0)
                end = self.begin(e)
                if end is not None:
                    ending.append((now() + e["seconds"], end, self.active[-1]))
                    ending.sort(key=lambda x: x[0])
            while ending and ending[0][0] <= now():
                _, end, fault = ending.pop(0)
                end()
                fault["end"] = now()
                self.note(f"end {fault['kind']}")
            self.watch()
            time.sleep(0.02)
        while now() - t0 < rnd["seconds"]:
            self.watch()
            time.sleep(0.05)

    def watch(self):
        """Between steps: the service must be running, and is sampled once a
        second; the information system must not have ended by itself."""
        p = self.parties
        if p.it.poll() is not None and not p.it_killed:
            raise RuntimeError(f"chaos_it ended by itself with status {p.it.returncode}")
        if p.service.poll() is not None:
            life = p.lives[-1]
            life["exit"] = p.service.returncode
            life["end"] = now()
            raise Violation("the service never dies",
                            f"life {life['n']} ended by itself with status {p.service.returncode}")
        life = p.lives[-1]
        if not life["samples"] or now() - life["start"] - life["samples"][-1][0] >= 1:
            p.sample()

    def quiet(self, rnd):
        """Every fault healed and every proxied connection cut; the publisher
        repeats one value on one connection. Once the information system has
        answered promptly for longer than qelo.timeout and qelo.interval and a
        margin, its last value must be the publisher's."""
        p = self.parties
        if p.it_stopped:
            p.it_signal(signal.SIGCONT)
            p.it_stopped = False
        if p.it.poll() is not None:
            p.start_it()
        if p.dns:
            p.command(f"answer {IT_NAME} 127.0.0.1")
        p.switch(redirect=False, refuse=False)
        value = rnd["publisher"]["quiet_value"]
        rate = 2.0
        self.publisher.set({"senders": 1, "fresh": False, "rate": rate, "flip": 0.0}, value)
        self.cut_all()
        calm = now()
        self.note(f"quiet: the publisher repeats {str(value).lower()}")
        # Messages of the other value still under way end first: the window
        # counts from the last moment one of them could reach the service.
        deadline = now() + PUBLISHER_TIMEOUT + SLACK
        while now() < deadline:
            late = [r for r in self.publisher.snapshot()
                    if r["value"] != value and r["end"] is None]
            if not late:
                break
            self.watch()
            time.sleep(0.05)
        last_other = max([processing_end(r) for r in self.publisher.snapshot()
                          if r["value"] != value] + [calm])
        settle = max(calm, last_other) + QELO_TIMEOUT + QELO_INTERVAL + 1 / rate + SLACK
        while now() < settle:
            self.watch()
            time.sleep(0.05)
        puts = [x for x in self.it_records() if x["status"] != 0 and x["method"] == "PUT"]
        puts.sort(key=lambda x: x["t"])
        after = [x for x in puts if x["t"] >= calm]
        figure = {"round": rnd["round"], "value": value, "from": calm, "checked": now()}
        self.windows.append(figure)
        if not after or switch_value(after[-1]["body"]) != value:
            last = after[-1] if after else (puts[-1] if puts else None)
            raise Violation("the newest value arrives",
                            f"quiet since {stamp(calm)}, the publisher repeating "
                            f"{str(value).lower()}; at {stamp(now())} the information system's "
                            f"last PUT was {json.dumps(last)}")
        # When it arrived to stay: the first of the trailing run of PUTs with
        # the value (0 when the run began before the window).
        i = len(puts) - 1
        while i > 0 and switch_value(puts[i - 1]["body"]) == value:
            i -= 1
        figure["newest_after"] = max(0.0, puts[i]["t"] - calm)

    def it_records(self):
        out = []
        for n in range(1, self.parties.it_life + 1):
            try:
                with open(os.path.join(self.work, f"it-{n}.jsonl")) as f:
                    for line in f:
                        if line.startswith('{"t"'):
                            try:
                                out.append(json.loads(line))
                            except ValueError:
                                pass  # a line cut short by a kill
            except OSError:
                pass
        return out

    def execute(self):
        p = self.parties
        p.start()
        p.start_service(https=False)
        self.publisher = Publisher(p.proxy["pub"], self.seed)
        self.publisher.start()
        started = self.last_row = now()
        for rnd in self.schedule:
            if now() - started >= self.args.seconds and rnd is not self.schedule[0]:
                break
            self.current_round = rnd
            self.play(rnd)
            self.quiet(rnd)
            check(self)
            if now() - self.last_row >= 600:
                self.last_row = now()
                self.row(started)
        self.publisher.stopping = True
        p.stop_service()
        check(self, final=True)


    def row(self, started):
        """One line of figures for a long run: minutes, rounds, messages,
        PUTs, and the service's resident size and descriptors now."""
        s = self.parties.lives[-1]["samples"]
        records = self.publisher.snapshot()
        faults = sum(1 for f in self.active if f["kind"] != "cut")
        print(f"chaos: {(now() - started) / 60:4.0f} min: rounds {len(self.windows)}, faults "
              f"{faults}, status messages {len(records)}, PUTs "
              f"{sum(1 for x in self.it_records() if x['method'] == 'PUT')}, service life "
              f"{len(self.parties.lives)}: RSS {s[-1][1] // 1024 if s else '?'} MiB, "
              f"descriptors {s[-1][2] if s else '?'}", flush=True)


def switch_value(body):
    m = re.search(r'"switchValue":(true|false)', body or "")
    return None if not m else m.group(1) == "true"


def processing_end(rec):
    """The latest moment the service can have taken a message in: before its
    answer arrived, or, for one that got none, shortly after the publisher
    saw its connection end (the proxy flushes and closes at once)."""
    if rec["end"] is None:
        return now() + PUBLISHER_TIMEOUT
    if rec["status"] is not None:
        return rec["end"]
    return rec["end"] + SLACK


# ---------------------------------------------------------------- invariants

TIMESTAMP = r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"


def expected_body_re():
    unit = json.dumps(UNIT).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return re.compile('^' + re.escape('{"VRX-Header":{"rollingStockNumber":' + unit +
                                      ',"timeOfGeneration":"') + TIMESTAMP +
                      re.escape('"},"TravelInformationSwitchValues":{"switchValue":') +
                      '(true|false)' + re.escape(',"timeOfMeasurement":"') + TIMESTAMP +
                      re.escape('"}}') + '$')


BODY = expected_body_re()


def utc(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def read_log(life):
    """The life's log file: (time, level, message) per line."""
    out = []
    try:
        with open(life["log"], errors="replace") as f:
            for line in f:
                try:
                    e = json.loads(line)
                    t = datetime.datetime.fromisoformat(e["@timestamp"]).timestamp()
                    out.append((t, e["level"], e["message"]))
                except (ValueError, KeyError):
                    out.append((None, "?", line.rstrip("\n")))
    except OSError:
        pass
    return out


# Every line the service may log in a chaos run, and the faults that explain
# it (None: no fault needed). An error line must follow a fault that explains
# it within EXPLAINED seconds; a line outside this table is a finding.
KNOWN_LINES = [
    (r"Subscribing to muc_communicator", None),
    (r"lumivane version .* running for material DMQ", None),
    (r"HTTP Server is started on 127\.0\.0\.1:\d+", None),
    (r"Received muc status for TDD (true|false)", None),
    (r"Tdd changed to (true|false)", None),
    (r"Send \{.*\} to qelo @ \S+", None),
    (r"Not sending status to IT, was send \d+ seconds ago \(and value has not changed\)", None),
    (r"Caught signal, shutting down", None),
    (r"http server stopped http: Server closed", None),
    (r"<nil>", None),
    (r"No data received on listener on \d+ seconds", None),  # see quiet_publisher()
    (r"(PUT failed to IT \S+ |IT send failed )Put \"\S+\": .*", "it"),
    # A status message whose body the publisher's side cut short.
    (r"Could not unmarshall message from muc_communicator unexpected EOF", "pub"),
]
EXPLAINED = 20.0
IT_SIDE = {f"it-{k}" for k in PROXY_FAULTS} | {"it-stop", "it-kill", "h2-refuse", "dns-drop",
                                               "service-restart", "redirect"}


def check(run, final=False):
    """Every invariant over everything recorded so far; raises Violation."""
    p = run.parties
    records = run.publisher.snapshot()
    with open(os.path.join(run.work, "publisher.jsonl"), "w") as f:
        f.writelines(json.dumps(r) + "\n" for r in records)
    puts = run.it_records()
    sends = []  # (life, time-stamp, value, body) in the order the service logged them

    # The log: every line known and explained; each attempt's body.
    for life in p.lives:
        lines = read_log(life)
        for t, level, msg in lines[run.checked_log.get(life["n"], 0):]:
            for pattern, explained_by in KNOWN_LINES:
                if re.fullmatch(pattern, msg):
                    break
            else:
                raise Violation("no unknown log line", f"life {life['n']}: {level} {msg!r}")
            if explained_by and t is not None and not explained(run, explained_by, t):
                raise Violation("no unknown log line",
                                f"life {life['n']}: {level} {msg!r} with no fault of the kind "
                                f"'{explained_by}' in the {EXPLAINED:g} s before")
        run.checked_log[life["n"]] = len(lines)
        for t, level, msg in lines:
            m = re.fullmatch(r"Send (\{.*\}) to qelo @ \S+", msg)
            if m:
                sends.append((life, m.group(1)))
        err = open(life["err"], errors="replace").read()
        if re.search(r"Sanitizer|runtime error:", err):
            raise Violation("the sanitizers report nothing",
                            f"life {life['n']} wrote to standard error:\n{err[-3000:]}")
        # The parties of our own run under the sanitizers too: a report there
        # is a fault of the chaos tool, to be mended like any other.
        for name in ["net.err"] + [f"it-{n}.err" for n in range(1, p.it_life + 1)]:
            text = open(os.path.join(run.work, name), errors="replace").read()
            if re.search(r"Sanitizer|runtime error:", text):
                raise Violation("the sanitizers report nothing", f"{name}:\n{text[-3000:]}")
        for line in err.splitlines():
            if not re.fullmatch(r'time="[^"]+" level=info msg="Using life-\d+\.yaml as config"',
                                line):
                raise Violation("no unknown log line",
                                f"life {life['n']}, standard error: {line!r}")

    problem = quiet_publisher(p.lives, records)
    if problem:
        raise Violation("no unknown log line", problem)

    # Each attempt's body exact; its time-stamp UTC, in the life, never back.
    last_g = None
    by_life = {}
    for life, body in sends:
        m = BODY.match(body)
        if not m or m.group(1) != m.group(3):
            raise Violation("every PUT exact", f"life {life['n']} sent {body!r}")
        g = utc(m.group(1))
        end = life["end"] or now()
        if not (life["start"] - 1 <= g <= end + 1):
            raise Violation("every PUT exact",
                            f"time-stamp {m.group(1)} lies outside life {life['n']} "
                            f"({stamp(life['start'])} to {stamp(end)} UTC)")
        if last_g is not None and g < last_g:
            raise Violation("every PUT exact", f"time-stamp {m.group(1)} goes back")
        last_g = g
        by_life.setdefault(life["n"], []).append((g, m.group(2) == "true", body))

    # The throttle: two attempts of one life with the same value, one after
    # the other, lie at least qelo.interval apart (a refused HTTP/2 stream's
    # resend is not an attempt of its own: it carries the same body).
    for n, attempts in by_life.items():
        for (g1, v1, _), (g2, v2, b2) in zip(attempts, attempts[1:]):
            if v1 == v2 and g2 - g1 < QELO_INTERVAL - 0.005:
                raise Violation("the throttle holds",
                                f"life {n}: {str(v2).lower()} attempted at {stamp(g1)} and "
                                f"again at {stamp(g2)}, {g2 - g1:.3f} s apart")

    # What the information system received: each PUT one of the attempts,
    # with exactly the header fields of the service's client.
    attempted = {b for _, b in sends}
    for x in puts:
        if x["body"] not in attempted:
            raise Violation("every PUT exact", f"received a body never attempted: {json.dumps(x)}")
        problem = header_problem(x, p)
        if problem:
            raise Violation("every PUT exact", f"{problem}: {json.dumps(x)}")

    # Nothing older after it.
    stale = stale_put(records, puts)
    if stale:
        raise Violation("nothing older after it", stale)

    # Every publisher request answered or closed within the listener's bounds.
    bounds_problem = slow_answer(run, records)
    if bounds_problem:
        raise Violation("every publisher request answered or closed in bounds", bounds_problem)

    # Resident size and descriptors bounded after warm-up.
    for life in p.lives:
        problem = growth(life)
        if problem:
            raise Violation("RSS and descriptors bounded", f"life {life['n']}: {problem}")


def quiet_publisher(lives, records):
    """The watchdog's line says the publisher has been silent for N seconds:
    no message the service answered may have been sent after the silence
    began. The line's time is cut to the second, the age to whole seconds."""
    answered = sorted((r["start"], r["end"]) for r in records if r["status"] == 200)
    for life in lives:
        for t, _, msg in read_log(life):
            m = re.fullmatch(r"No data received on listener on (\d+) seconds", msg)
            if not m or t is None:
                continue
            silent_from = t + 1 - int(m.group(1))
            # Answered a second before the line: taken in before the tick
            # that measured the silence, however late the line was written.
            for s, e in answered[bisect.bisect_right(answered, (silent_from, float("inf"))):]:
                if s > t:
                    break
                if e < t - 1:
                    return (f"life {life['n']}: '{msg}' at {stamp(t)}, but a message sent at "
                            f"{stamp(s)} was answered at {stamp(e)}")
    return None


def explained(run, by, t):
    for f in run.active:
        if by == "it" and f["kind"] not in IT_SIDE | {"cut"}:
            continue
        if by == "pub" and not (f["kind"].startswith("pub-") or f["kind"] == "cut"):
            continue
        end = f["end"] or now()
        if f["start"] - 2 <= t and t <= end + EXPLAINED:
            return True
    return False


def header_problem(x, p):
    """What is wrong with the request's header fields, or None."""
    if x["method"] != "PUT":
        return "not a PUT"
    names = [k.lower() for k, _ in x["headers"]]
    h = {k.lower(): v for k, v in x["headers"]}
    moved = x["path"] == PATH + "/moved"
    if x["path"] not in (PATH, PATH + "/moved"):
        return "wrong path"
    if x["proto"] == "h1":
        want = ["host", "user-agent", "content-length", "content-type", "accept-encoding"]
        port = p.proxy["h1"]
    else:
        want = [":method", ":scheme", ":authority", ":path", "user-agent", "content-length",
                "content-type", "accept-encoding"]
        port = p.proxy["h2"]
        if h.get(":method") != "PUT" or h.get(":scheme") != "https":
            return "wrong pseudo-header"
    if moved:
        want.append("referer")
    if sorted(names) != sorted(want):
        return f"header fields {names}, not {want}"
    host = h.get("host", h.get(":authority"))
    if not re.fullmatch(rf"({re.escape(IT_NAME)}|127\.0\.0\.1):{port}", host or ""):
        return f"wrong host {host}"
    if h["content-type"] != "application/json" or h["accept-encoding"] != "gzip":
        return "wrong content-type or accept-encoding"
    if h["content-length"] != str(len(x["body"].encode())):
        return "wrong content-length"
    if not h["user-agent"].startswith("lumivane/"):
        return "wrong user-agent"
    if moved and not h["referer"].endswith(f":{port}{PATH}"):
        return "wrong referer"
    return None


def stale_put(records, puts):
    """A PUT whose value the publisher had superseded: some message of the
    other value was answered before the PUT was built, and every message of
    the PUT's value was taken in (at the latest) before that other one was
    even sent, so the service knew the newer value and nothing newer of the
    PUT's value came after it."""
    done = [r for r in records if r["end"] is not None]
    by_value = {}
    for v in (True, False):
        msgs = sorted((r for r in done if r["value"] == v), key=lambda r: r["start"])
        starts = [r["start"] for r in msgs]
        latest, run_max = [], float("-inf")
        for r in msgs:
            run_max = max(run_max, processing_end(r))
            latest.append(run_max)
        answered = sorted((r for r in done if r["value"] == v and r["status"] == 200),
                          key=lambda r: r["end"])
        ends = [r["end"] for r in answered]
        newest_start, m = [], float("-inf")
        for r in answered:
            m = max(m, r["start"])
            newest_start.append(m)
        by_value[v] = (starts, latest, ends, newest_start)
    for x in puts:
        m = BODY.match(x["body"])
        if not m:
            continue
        g, v = utc(m.group(1)), m.group(2) == "true"
        starts, latest, _, _ = by_value[v]
        # The time-stamp is cut to the millisecond: the PUT was built before
        # g + 1 ms, so a message sent before then may be its source.
        i = bisect.bisect_left(starts, g + 0.001)
        taken_in_by = latest[i - 1] if i > 0 else float("-inf")
        _, _, other_ends, other_newest = by_value[not v]
        j = bisect.bisect_left(other_ends, g)
        if j > 0 and other_newest[j - 1] > taken_in_by:
            return (f"PUT of {str(v).lower()} built at {m.group(1)} (received {stamp(x['t'])}): "
                    f"a message of {str(not v).lower()} sent at {stamp(other_newest[j - 1])} "
                    f"was answered before it, and every message of {str(v).lower()} was taken "
                    f"in by {stamp(taken_in_by)}")
    return None


def slow_answer(run, records):
    """A message that went through a clean proxy to a running service and
    waited longer than the listener's bounds allow."""
    pub_faults = [f for f in run.active if f["kind"].startswith("pub-") or
                  f["kind"] in ("service-restart", "cut")]
    for r in records:
        if r["end"] is None:
            continue
        if r["end"] - r["start"] <= LISTENER_BOUND + SLACK:
            if r["status"] not in (None, 200):
                return f"answered {r['status']}: {json.dumps(r)}"
            continue
        overlapping = any(f["start"] - 1 <= r["end"] and r["start"] <= (f["end"] or now()) + 1
                          for f in pub_faults)
        if not overlapping:
            return (f"a message took {r['end'] - r['start']:.1f} s without a fault on its way: "
                    f"{json.dumps(r)}")
    return None


def growth(life):
    """Beyond the warm-up (the first 30 s of a life), the resident size stays
    within half as much again as in the warm-up (at least 64 MiB more) and the
    descriptors within 24 more."""
    warm = [s for s in life["samples"] if s[0] < 30]
    later = [s for s in life["samples"] if s[0] >= 30]
    if not warm or not later:
        return None
    rss0 = max(s[1] for s in warm)
    fd0 = max(s[2] for s in warm)
    for t, rss, fds in later:
        if rss > max(rss0 * 1.5, rss0 + 64 * 1024):
            return f"resident size {rss} kB at {t:.0f} s, {rss0} kB in the warm-up"
        if fds > fd0 + 24:
            return f"{fds} descriptors at {t:.0f} s, {fd0} in the warm-up"
    return None


# ---------------------------------------------------------------- report

def report(run, violation):
    path = os.path.join(run.work, "report.txt")
    with open(path, "w") as f:
        f.write(f"chaos: violation of '{violation.invariant}'\n{violation.detail}\n\n")
        f.write(f"seed {run.seed}, {run.args.seconds} s; replay: make chaos SEED={run.seed} "
                f"SECONDS={run.args.seconds}\n\n")
        f.write("schedule up to the violation (as carried out, UTC):\n")
        for t, text in run.done:
            f.write(f"  {stamp(t)} {text}\n")
        f.write("\n")
        for life in run.parties.lives:
            for key in ("out", "err"):
                f.write(f"last lines of the service, life {life['n']}, {key}:\n")
                f.writelines("  " + x for x in tail(life[key]))
        f.write("last requests the information system took:\n")
        for x in run.it_records()[-10:]:
            f.write(f"  {stamp(x['t'])} {x['proto']} {x['method']} {x['path']} "
                    f"{x['status']} {x['body']}\n")
        f.write("last messages of the publisher:\n")
        for r in (run.publisher.snapshot() if run.publisher else [])[-15:]:
            f.write(f"  {stamp(r['start'])}-{stamp(r['end']) if r['end'] else '...'} "
                    f"{str(r['value']).lower()} sender {r['sender']} "
                    f"{r['status'] or r['error']}\n")
        f.write("last lines of peersim and chaos_net:\n")
        f.writelines("  " + x for x in tail(os.path.join(run.work, "peersim.out"), 5))
        f.writelines("  " + x for x in tail(os.path.join(run.work, "net.err"), 5))
    return path


def figures(run):
    kinds = {}
    for f in run.active:
        if f["kind"] != "cut":  # the quiet windows' own
            kinds[f["kind"]] = kinds.get(f["kind"], 0) + 1
    records = run.publisher.snapshot()
    puts = [x for x in run.it_records() if x["method"] == "PUT"]
    newest = [w["newest_after"] for w in run.windows if "newest_after" in w]
    print(f"chaos: rounds {len(run.windows)}, faults {sum(kinds.values())}: " +
          ", ".join(f"{k} {n}" for k, n in sorted(kinds.items())))
    print(f"chaos: status messages sent {len(records)} "
          f"(answered 200: {sum(1 for r in records if r['status'] == 200)}), "
          f"PUTs received {len(puts)} (distinct {len({x['body'] for x in puts})}), "
          f"service lives {len(run.parties.lives)}")
    if newest:
        print(f"chaos: time to the newest value after a quiet window began: largest "
              f"{max(newest):.2f} s, median {sorted(newest)[len(newest) // 2]:.2f} s")
    for life in run.parties.lives:
        s = life["samples"]
        if s:
            print(f"chaos: life {life['n']} ({'https' if life['https'] else 'http'}, "
                  f"{s[-1][0]:.0f} s): RSS {min(x[1] for x in s) // 1024}-"
                  f"{max(x[1] for x in s) // 1024} MiB, descriptors "
                  f"{min(x[2] for x in s)}-{max(x[2] for x in s)}")


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--build", default="build/sanitize")
    ap.add_argument("--workdir", default="build/chaos")
    ap.add_argument("--only-round", type=int, default=None, help="replay this round alone")
    ap.add_argument("--drop", default="", help="leave out these events: ROUND.INDEX,...")
    ap.add_argument("--shrink-seconds", type=float, default=240,
                    help="time allowed for shrinking a failing schedule (0: none)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "big")
    args.drop = {d for d in args.drop.split(",") if d}
    args.build = os.path.abspath(args.build)
    args.service = os.path.join(args.build, "lumivane")
    for b in ("lumivane", "chaos_it", "chaos_net", "peersim"):
        if not os.access(os.path.join(args.build, b), os.X_OK):
            sys.exit(f"chaos: no {b} in {args.build} (make test-sanitize builds them)")
    args.work = os.path.abspath(os.path.join(args.workdir, f"seed-{args.seed}"))
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    print(f"chaos: seed {args.seed}, {args.seconds:g} s; replay with "
          f"make chaos SEED={args.seed} SECONDS={args.seconds:g}", flush=True)

    def stop(sig, _frame):
        raise SystemExit(f"chaos: stopped by signal {sig}")
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)

    run = Run(args)
    status = 0
    try:
        run.execute()
        figures(run)
        print("chaos: every invariant held")
    except Violation as v:
        path = report(run, v)
        figures(run)
        print(f"chaos: VIOLATION of '{v.invariant}': {v.detail}")
        print(f"chaos: report in {path}")
        status = 1
        args.keep = True
        round_no = getattr(run, "current_round", {}).get("round")
        if args.shrink_seconds > 0 and round_no is not None and args.only_round is None:
            shrink(args, run, round_no, v.invariant)
    finally:
        if run.publisher:
            run.publisher.stopping = True
        run.parties.cleanup()
        if not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)
    return status


def shrink(args, run, round_no, invariant):
    """Replays the failing round alone, then without each of its faults in
    turn, keeping every leave-out that still fails the same way."""
    deadline = now() + args.shrink_seconds
    rnd = next(r for r in run.schedule if r["round"] == round_no)

    def fails(drop):
        cmd = [sys.executable, os.path.abspath(__file__), "--seed", str(args.seed),
               "--seconds", "1", "--build", args.build,
               "--workdir", os.path.join(args.workdir, "shrink"),
               "--only-round", str(round_no), "--shrink-seconds", "0"]
        if drop:
            cmd += ["--drop", ",".join(sorted(drop))]
        try:
            out = subprocess.run(cmd, capture_output=True, text=True,
                                 timeout=max(1, deadline - now())).stdout
        except subprocess.TimeoutExpired:
            return False
        return f"VIOLATION of '{invariant}'" in out

    print(f"chaos: shrinking: round {round_no} alone ({len(rnd['events'])} faults)", flush=True)
    if not fails(set()):
        print("chaos: shrinking: the round alone does not fail; the whole schedule is the report's")
        return
    dropped = set()
    for i in range(len(rnd["events"])):
        if now() >= deadline:
            break
        trial = dropped | {f"{round_no}.{i}"}
        if fails(trial):
            dropped = trial
    kept = [e for i, e in enumerate(rnd["events"]) if f"{round_no}.{i}" not in dropped]
    print(f"chaos: shrunk to round {round_no} with {len(kept)} faults: {json.dumps(kept)}")
    print(f"chaos: replay: python3 tools/chaos/chaos.py --seed {args.seed} --only-round {round_no}"
          + (f" --drop {','.join(sorted(dropped))}" if dropped else ""))


if __name__ == "__main__":
    sys.exit(main())
