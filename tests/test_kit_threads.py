"""The kit's native work lets other Python threads run: a thread that counts keeps counting
during a long call, and threads amputating their own tables get a sequential run's cells."""

from __future__ import annotations

import threading
import time
import warnings

import numpy as np
import pytest

import lacuna_kit


def long_table() -> np.ndarray:
    return np.random.default_rng(11).normal(size=(300_000, 10))


def counting_during(call) -> tuple[int, object]:
    """How often a ticking thread ticked while `call` ran on this thread, and its result. Each
    tick sleeps a millisecond and then needs the interpreter lock back, so the ticks count the
    stretches in which the lock was free."""
    count = 0
    stop = threading.Event()
    started = threading.Event()

    def counter() -> None:
        nonlocal count
        started.set()
        while not stop.is_set():
            time.sleep(0.001)
            count += 1

    thread = threading.Thread(target=counter)
    thread.start()
    started.wait()
    try:
        before = count
        result = call()
        during = count - before
    finally:
        stop.set()
        thread.join()
    return during, result


@pytest.mark.parametrize("kwargs", [
    dict(missing_rate=0.3, mechanism="MNAR", mode="GM", variance=0.5),
    dict(missing_rate=0.3, mechanism="MAR", mode="GM", variance=0.5),
    dict(missing_rate={j: 0.5 for j in range(10)}, mechanism="MNAR", mode="GM", variance=0.5),
], ids=["table MNAR", "table MAR", "per-column MNAR"])
def test_another_thread_keeps_running_during_a_long_call(kwargs):
    table = long_table()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        during, result = counting_during(lambda: lacuna_kit.ampute(table, random_state=1, **kwargs))
    # A call that held the interpreter lock throughout would let the thread tick a few times at
    # most (around the native work); released, it ticks about once a millisecond throughout.
    assert during > 50, during
    assert np.isnan(result).any()


# BLOB may end short; its warning is expected. Filters are set once here, not from the threads.
@pytest.mark.filterwarnings("ignore::lacuna_kit.ShortfallWarning")
def test_threads_with_their_own_tables_match_sequential_runs():
    rng = np.random.default_rng(5)
    tables = [rng.normal(size=(50_000, 8)) for _ in range(4)]
    settings = [("MNAR", "MAX"), ("MAR", "GM"), ("MCAR", None), ("MNAR", "BLOB")]

    def run(k: int) -> np.ndarray:
        mechanism, mode = settings[k]
        return lacuna_kit.ampute(tables[k], 0.3, mechanism, mode=mode, random_state=k,
                                 return_mask=True)[1]

    sequential = [run(k) for k in range(4)]
    parallel: list[np.ndarray | None] = [None] * 4

    def worker(k: int) -> None:
        for _ in range(3):
            parallel[k] = run(k)
            assert np.array_equal(parallel[k], sequential[k])

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(4):
        assert np.array_equal(parallel[k], sequential[k])
