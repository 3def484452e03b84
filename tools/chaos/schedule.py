"""The schedule of a chaos run: rounds of faults that the seed alone decides."""

import random

from settings import PROXY_FAULTS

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
