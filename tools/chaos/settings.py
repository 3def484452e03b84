"""The chaos run's settings: the service's short bounds, the margins a loaded
machine adds to them, the faults there are, and the small helpers every part
of the driver shares."""

import datetime
import socket
import time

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
