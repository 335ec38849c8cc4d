"""The kit's native work lets other Python threads run: a thread that counts keeps counting
during a long call, and threads amputating their own tables get a sequential run's cells."""

from __future__ import annotations

import os
import subprocess
import sys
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


@pytest.fixture
def cap_restored():
    """Leaves the process's thread cap as the test found it."""
    before = lacuna_kit.set_num_threads(None)
    lacuna_kit.set_num_threads(before)
    yield
    lacuna_kit.set_num_threads(before)


@pytest.mark.filterwarnings("ignore::lacuna_kit.ShortfallWarning")
@pytest.mark.filterwarnings("ignore::lacuna_kit.MechanismWarning")
def test_one_thread_and_two_give_the_same_cells(cap_restored):
    table = np.random.default_rng(8).normal(size=(200_000, 8))
    calls = [dict(mechanism="MNAR", mode="MAX"), dict(mechanism="MNAR", mode="GM", variance=0.5),
             dict(mechanism="MAR", mode="GM"), dict(mechanism="MCAR"),
             dict(mechanism="MNAR", mode="BLOB"), dict(mechanism="MNAR", mode="LOGISTIC"),
             dict(mechanism="MAR", mode="MAX", missing_rate={0: 0.4, 3: 0.2})]
    masks = {}
    for n in (1, 2):
        with lacuna_kit.thread_limit(n) as available:
            assert available == min(n, os.cpu_count() or 1)
            masks[n] = [lacuna_kit.ampute(table, **{"missing_rate": 0.3, **call}, random_state=4,
                                          return_mask=True)[1] for call in calls]
    for call, one, two in zip(calls, masks[1], masks[2]):
        assert one.any() and np.array_equal(one, two), call


def test_the_cap_is_set_lifted_and_restored(cap_restored):
    lacuna_kit.set_num_threads(None)
    full = lacuna_kit.get_num_threads()
    assert full == len(os.sched_getaffinity(0))
    assert lacuna_kit.set_num_threads(1) is None
    assert lacuna_kit.get_num_threads() == 1
    with lacuna_kit.thread_limit(None) as available:
        assert available == full
    assert lacuna_kit.get_num_threads() == 1
    assert lacuna_kit.set_num_threads(None) == 1
    assert lacuna_kit.get_num_threads() == full
    for bad, error in [(0, ValueError), (-2, ValueError), (1.5, TypeError), (True, TypeError),
                       ("2", TypeError)]:
        with pytest.raises(error, match="number of threads"):
            lacuna_kit.set_num_threads(bad)
    assert lacuna_kit.get_num_threads() == full


@pytest.mark.parametrize("value, threads, warned", [
    ("1", 1, False), ("x", None, True), ("0", None, True), ("", None, False)])
def test_the_environment_caps_the_pool_at_first_import(value, threads, warned):
    code = ("import warnings, lacuna_kit\n"
            "with warnings.catch_warnings(record=True) as caught:\n"
            "    warnings.simplefilter('always')\n"
            "    import lacuna\n"
            "print(lacuna_kit.get_num_threads())")
    env = {**os.environ, "LACUNA_NUM_THREADS": value, "PYTHONWARNINGS": "always"}
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          check=True)
    expected = threads if threads is not None else len(os.sched_getaffinity(0))
    assert int(done.stdout.split()[-1]) == expected
    assert ("LACUNA_NUM_THREADS must be a whole number >= 1" in done.stderr) == warned


def test_threadpoolctl_sees_and_caps_the_pool(cap_restored):
    threadpoolctl = pytest.importorskip("threadpoolctl", minversion="3.0")
    ours = [info for info in threadpoolctl.threadpool_info() if info["user_api"] == "lacuna"]
    assert len(ours) == 1 and ours[0]["num_threads"] == lacuna_kit.get_num_threads()
    with threadpoolctl.threadpool_limits(1, user_api="lacuna"):
        assert lacuna_kit.get_num_threads() == 1
    assert lacuna_kit.get_num_threads() == len(os.sched_getaffinity(0))
