"""The latency of Ctrl-C in a kit call: the time from a SIGINT sent by another process to the
KeyboardInterrupt raised by the call. A child process runs each case's call several times; this
process waits until the child is inside the native call, then a varying while more (so that the
signal meets the work at different points), and sends the signal. Both read CLOCK_MONOTONIC,
which the processes share. The goal follows from the work checking for signals about every
50 ms: at most 100 ms, the check period plus one chunk of work."""

import json
import os
import random
import signal
import statistics
import subprocess
import sys
import time

TITLE = "interrupt"
GOAL_MS = 100
WORST_GOAL_MS = 250
RUNS = 7
ROWS, COLS = 1_000_000, 20

# name, ampute's arguments after the table (positional: rate, mechanism), table rows, and the
# latest the signal comes after the call starts, in seconds, or None for anywhere in the call as
# one uninterrupted call timed it (the long calls are met deep inside too, in the sorts and
# replays of their columns, seconds in)
CASES = [
    ("MNAR GM variance 0.5", [0.3, "MNAR"], dict(mode="GM", variance=0.5), ROWS, 0.4),
    ("MAR GM variance 0.5", [0.3, "MAR"], dict(mode="GM", variance=0.5), ROWS, 0.4),
    # Six times the rows: a column's sort and replay of its nearest values run for seconds.
    ("MNAR GM variance 0.5, 6M rows", [0.3, "MNAR"], dict(mode="GM", variance=0.5), 6 * ROWS, None),
    ("MAR GM variance 0.5, 6M rows", [0.3, "MAR"], dict(mode="GM", variance=0.5), 6 * ROWS, None),
    ("MNAR BLOCK, 1% scattered NaN", [0.3, "MNAR"], dict(mode="BLOCK"), 400_000, 0.4),
    ("MNAR BLOB near the cap", [0.9, "MNAR"], dict(mode="BLOB", n_blobs=3, max_missing_per_column=1.0), 300_000, 0.4),
    ("MCAR", [0.3, "MCAR"], {}, 2 * ROWS, 0.4),
]


def child(args, kwargs, rows, runs, timed):
    """Runs the call `runs` times, each until interrupted; prints when each starts and ends.
    When `timed`, first runs it once to its end and prints how long it took."""
    import warnings

    import numpy as np

    import lacuna_kit
    from lacuna_kit import _native

    warnings.simplefilter("ignore")
    rng = np.random.default_rng(7)
    table = rng.normal(size=(rows, COLS))
    if kwargs.get("mode") == "BLOCK":
        table[rng.random(table.shape) < 0.01] = np.nan

    def profile(frame, event, arg):
        if event == "c_call" and getattr(arg, "__self__", None) is _native:
            print("started", flush=True)

    if timed:
        start = time.monotonic()
        lacuna_kit.ampute(table, *args, random_state=1, **kwargs)
        print(json.dumps({"took": time.monotonic() - start}), flush=True)
    for _ in range(runs):
        sys.setprofile(profile)
        try:
            lacuna_kit.ampute(table, *args, random_state=1, **kwargs)
            print(json.dumps({"finished": time.monotonic()}), flush=True)
        except KeyboardInterrupt:
            print(json.dumps({"raised": time.monotonic()}), flush=True)
        finally:
            sys.setprofile(None)


def latencies(args, kwargs, rows, latest):
    """The latency of each run, in seconds (None for a call that ended before the signal)."""
    request = json.dumps([args, kwargs, rows, RUNS, latest is None])
    proc = subprocess.Popen([sys.executable, __file__, request], stdout=subprocess.PIPE, text=True)
    out = []
    try:
        if latest is None:
            latest = max(0.2, 0.9 * json.loads(proc.stdout.readline())["took"])
        for _ in range(RUNS):
            if proc.stdout.readline().strip() != "started":
                break
            time.sleep(random.uniform(0.1, latest))
            sent = time.monotonic()
            os.kill(proc.pid, signal.SIGINT)
            reply = json.loads(proc.stdout.readline())
            out.append(reply["raised"] - sent if "raised" in reply else None)
            if "finished" in reply:
                break  # the signal is still on its way: it would meet the next call
        else:
            proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return out


def report(filters):
    whole_suite = not filters or any(f in TITLE for f in filters)
    print(f"-- {TITLE}: SIGINT to KeyboardInterrupt in a lacuna_kit call, median and worst of {RUNS} "
          f"(goal: median <= {GOAL_MS} ms, worst <= {WORST_GOAL_MS} ms; signals are checked about every 50 ms of work)")
    for name, args, kwargs, rows, latest in CASES:
        if not whole_suite and not any(f in name for f in filters):
            continue
        measured = latencies(args, kwargs, rows, latest)
        stopped = [s for s in measured if s is not None]
        if not stopped:
            print(f"{name:<58} no run was interrupted", flush=True)
            continue
        median = statistics.median(stopped) * 1e3
        worst = max(stopped) * 1e3
        verdict = "met" if median <= GOAL_MS and worst <= WORST_GOAL_MS else "NOT met"
        late = len(measured) - len(stopped)
        note = f", {late} run(s) ended before the signal" if late else ""
        print(f"{name:<58} {median:>8.1f}ms median {worst:>7.1f}ms worst"
              f"  goal <= {GOAL_MS} ms, worst <= {WORST_GOAL_MS} ms: {verdict}{note}", flush=True)


if __name__ == "__main__":
    child(*json.loads(sys.argv[1]))
