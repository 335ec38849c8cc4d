"""Ctrl-C stops a kit call in its native work. A child process starts a call that would run for
seconds; this process sends it a real SIGINT once the call is inside `lacuna_kit._native`. The
child must see KeyboardInterrupt raised by the native function itself (a profiler records
whether that function returned or raised), its table unchanged, and later calls unaffected.
Interrupted calls repeated in one process leave its totals flat."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# The cases, each slow by construction: the time goes into the loops that must poll (GM with
# variance replaying sample after sample, MAR's queues, BLOCK's rejected draws among scattered
# NaN, BLOB's growth near the cap, MCAR's keys, a plan piece's histogram over many thresholds).
CHILD = textwrap.dedent("""
    import json, signal, sys, time, warnings
    import numpy as np
    import lacuna
    import lacuna_kit
    from lacuna_kit import _native

    warnings.simplefilter("ignore")
    # Python leaves SIGINT ignored when it started ignored, as under a shell's background job
    # (a test leg run beside others): the child takes Ctrl-C as an interactive run does.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def table(rows, cols=20, nan=0.0):
        rng = np.random.default_rng(7)
        t = rng.normal(size=(rows, cols))
        if nan:
            t[rng.random(t.shape) < nan] = np.nan
        return t

    def histogram(t):
        # Every column eight times over: about a second of work even with many cores.
        cols = np.tile(np.arange(t.shape[1], dtype=np.uint64), 8)
        rng = np.random.default_rng(1)
        th = np.sort(rng.integers(0, 2**63, size=(len(cols), 4096), dtype=np.uint64), axis=1)
        return _native.key_histogram(t, "MCAR", cols, th, seed=3)

    ampute = lacuna_kit.ampute
    CASES = {
        "MNAR GM variance": (lambda: table(1_000_000), "amputate_table",
                             lambda t: ampute(t, 0.3, "MNAR", mode="GM", variance=0.5, random_state=1)),
        "MAR GM variance": (lambda: table(1_000_000), "amputate_table",
                            lambda t: ampute(t, 0.3, "MAR", mode="GM", variance=0.5, random_state=1)),
        "per-column MNAR GM variance": (lambda: table(1_000_000), "amputate_columns",
                                        lambda t: ampute(t, {j: 0.5 for j in range(20)}, "MNAR", mode="GM",
                                                         variance=0.5, random_state=1)),
        "BLOCK among scattered NaN": (lambda: table(400_000, nan=0.01), "amputate_table",
                                      lambda t: ampute(t, 0.3, "MNAR", mode="BLOCK", random_state=1)),
        "BLOB near the cap": (lambda: table(300_000), "amputate_table",
                              lambda t: ampute(t, 0.9, "MNAR", mode="BLOB", n_blobs=3,
                                               max_missing_per_column=1.0, random_state=1)),
        "MCAR": (lambda: table(2_000_000), "amputate_table",
                 lambda t: ampute(t, 0.3, "MCAR", random_state=1)),
        "plan piece key_histogram": (lambda: table(1_000_000), "key_histogram", histogram),
    }

    def results_of_small_calls():
        small = table(300, 6)
        kit = ampute(small, 0.3, "MNAR", mode="GM", variance=0.5, random_state=4)
        native = lacuna.MNAR(mode="MAX", random_seed=4)(small, 0.3)
        return kit, native

    make, entry, call = CASES[sys.argv[1]]
    t = make()
    before = t.copy()
    small_before = results_of_small_calls()
    native_events = []
    started = None

    def profile(frame, event, arg):
        global started
        if event.startswith("c_") and getattr(arg, "__self__", None) is _native:
            native_events.append([event, arg.__name__])
            if event == "c_call" and arg.__name__ == entry and started is None:
                started = time.perf_counter()
                print("started", flush=True)

    sys.setprofile(profile)
    try:
        call(t)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    raised = time.perf_counter()
    sys.setprofile(None)
    small_after = results_of_small_calls()
    print(json.dumps({
        "entry": entry,
        "outcome": outcome,
        "last native event": native_events[-1] if native_events else None,
        "table unchanged": bool(np.array_equal(t, before, equal_nan=True)),
        "later calls unaffected": all(np.array_equal(a, b, equal_nan=True)
                                      for a, b in zip(small_before, small_after)),
        "seconds in the call": raised - started,
    }))
""")

CASES = ["MNAR GM variance", "MAR GM variance", "per-column MNAR GM variance",
         "BLOCK among scattered NaN", "BLOB near the cap", "MCAR", "plan piece key_histogram"]


def interrupted_run(case: str) -> dict:
    """Runs the case in a child, sends SIGINT once the native call has started; its report."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, case], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "started"
        # Past the first check period, so that the signal meets the work in its loops.
        time.sleep(0.1)
        os.kill(child.pid, signal.SIGINT)
        out, _ = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, out
    return json.loads(out.splitlines()[-1])


def missed_the_call(report: dict) -> bool:
    """Whether the signal fell outside the native call's loops: the call ended first (and the
    signal was raised in the profile hook at its return, before the hook could record it, so
    that the call is the last event), or it was done within the sleep altogether."""
    after = report["outcome"] == "interrupted" and report["last native event"] == ["c_call", report["entry"]]
    return after or report["outcome"] == "finished"


@pytest.mark.parametrize("case", CASES)
def test_sigint_stops_the_native_call_and_leaves_the_table_as_it_was(case):
    # A trial whose signal missed the call says nothing about the call: run it again (three
    # times at most, so that a call which truly ignores the signal still fails below).
    for _ in range(3):
        report = interrupted_run(case)
        if not missed_the_call(report):
            break
    assert report["outcome"] == "interrupted", report
    # Raised by the native function: a call that ran to its end and left the signal to the
    # interpreter would have returned first.
    assert report["last native event"][0] == "c_exception", report
    assert report["table unchanged"], report
    assert report["later calls unaffected"], report


# Interrupted calls in a loop, each stopped by a SIGINT that a helper thread sends to the process
# once the call has started (the signal is handled on the main thread all the same).
LEAK_CHILD = textwrap.dedent("""
    import ctypes, gc, json, os, signal, sys, threading, time, warnings
    import numpy as np
    import lacuna_kit
    from lacuna_kit import _native

    warnings.simplefilter("ignore")
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as in CHILD
    t = np.random.default_rng(7).normal(size=(200_000, 10))
    t[::97, 3] = np.nan
    calls = [
        lambda: lacuna_kit.ampute(t, 0.3, "MNAR", mode="GM", variance=0.5, random_state=1),
        lambda: lacuna_kit.ampute(t, 0.3, "MAR", mode="GM", variance=0.5, random_state=1),
        lambda: lacuna_kit.ampute(t, {j: 0.6 for j in range(10)}, "MNAR", mode="GM", variance=0.5,
                                  random_state=1),
    ]
    entered = threading.Event()

    def profile(frame, event, arg):
        # The entries that do the work; a call's quick native look-ups before them (MAR's
        # column choice for its driver warning) arm no signal of their own.
        if (event == "c_call" and getattr(arg, "__self__", None) is _native
                and arg.__name__ in ("amputate_table", "amputate_columns")):
            entered.set()

    def interrupter():
        while True:
            entered.wait()
            entered.clear()
            time.sleep(0.06)
            os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupter, daemon=True).start()

    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                    "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2

    # Written into a preallocated array, so that keeping them allocates nothing that the next
    # round would count.
    rounds = np.zeros((6, 2), dtype=np.int64)  # (blocks, C allocator bytes)

    def measure(round_):
        gc.collect()
        info = libc.mallinfo2()
        rounds[round_] = (sys.getallocatedblocks(), info.uordblks + info.hblkhd)

    interrupted = 0
    for round_ in range(6):
        for call in calls:
            sys.setprofile(profile)
            try:
                call()
            except KeyboardInterrupt:
                interrupted += 1
            finally:
                sys.setprofile(None)
        time.sleep(0.1)  # a late signal lands here, not in the measurement
        measure(round_)
    print(json.dumps({"interrupted": interrupted, "calls": 6 * len(calls), "rounds": rounds.tolist()}))
""")


def test_interrupted_calls_leave_the_totals_flat():
    out = subprocess.run([sys.executable, "-c", LEAK_CHILD], stdout=subprocess.PIPE, text=True,
                         timeout=600, check=True).stdout
    report = json.loads(out.splitlines()[-1])
    assert report["interrupted"] == report["calls"], report
    # After two warm-up rounds: the native work's state (copies, candidate lists, masks) lives
    # in the C allocator; a leak of it per interrupted call would add megabytes a round, while
    # the allocator's free lists move its bytes by a few kilobytes. (The interpreter's block
    # count moves by a few a round here with no native object involved, so it is not compared.)
    first, *later = report["rounds"][2:]
    for after in later:
        assert after[1] - first[1] < 1 << 20, report
