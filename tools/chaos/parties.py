"""The parties of a chaos run: the processes it starts, stops and cleans up
(the service, the information system, the network between them, peersim),
and the publisher, threads that POST status messages and record each."""

import http.client
import json
import os
import random
import re
import signal
import subprocess
import threading
import time

from settings import (ASAN_OPTIONS, IT_NAME, MUC_TIMEOUT, PATH, PUBLISHER_TIMEOUT, QELO_INTERVAL,
                      QELO_TIMEOUT, RETURN_TIMEOUT, SERVICE_TZ, SLACK, STOP_BOUND, UBSAN_OPTIONS,
                      UNIT, Violation, free_port, now)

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
