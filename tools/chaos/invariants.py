"""The invariants of a chaos run, checked over everything the parties
recorded: what the publisher sent and got back, what the information system
received, the service's own log and standard error, and its figures from
/proc. Nothing here looks inside the service."""

import bisect
import datetime
import json
import os
import re

from settings import (IT_NAME, LISTENER_BOUND, PATH, PROXY_FAULTS, PUBLISHER_TIMEOUT,
                      QELO_INTERVAL, SLACK, UNIT, Violation, now, stamp)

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
    # A stop whose bound passed while a send hung, with a value waiting behind
    # it: only a slow or unreachable information system holds a send that long.
    (r"Shutting down with \d+ status values not forwarded to IT", "it"),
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
