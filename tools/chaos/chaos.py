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
invariants (invariants.py) are checked after each quiet window over all
that was recorded, only from what the parties saw on the wire and in the
service's own log: no hooks inside the service. The parties are in
parties.py, the schedule in schedule.py, the settings in settings.py.

A violation writes a report (the seed, the schedule up to the violation, the
last lines of each party, the invariant) and, where time allows, the
failing round is replayed alone and with fewer faults, to give a shorter
schedule that still fails.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

from invariants import check, processing_end, switch_value
from parties import Parties, Publisher
from schedule import make_schedule
from settings import (IT_NAME, PROXY_FAULTS, PUBLISHER_TIMEOUT, QELO_INTERVAL, QELO_TIMEOUT,
                      SLACK, Violation, now, stamp, tail)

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


# ---------------------------------------------------------------- report

def report(run, violation):
    path = os.path.join(run.work, "report.txt")
    with open(path, "w") as f:
        f.write(f"chaos: violation of '{violation.invariant}'\n{violation.detail}\n\n")
        f.write(f"seed {run.seed}, {run.args.seconds} s; replay: make chaos SEED={run.seed} "
                f"SECONDS={run.args.seconds:g}\n\n")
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
