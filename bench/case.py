"""One benchmark case: the timed call, its baseline, how often to run them, and the ratio that
the call should stay within (None when the ratio is only reported)."""

import statistics
import time
from dataclasses import dataclass, field
from typing import Callable


def median_seconds(fn, repeats, warm_up=True):
    """The median time of `repeats` calls, after one untimed call unless `warm_up` is False."""
    if warm_up:
        fn()  # first-touch page faults, imports, pool start
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


@dataclass
class Case:
    name: str
    run: Callable[[], object]
    baseline_name: str
    baseline: Callable[[], object]
    repeats: int = 5
    cleanup: Callable[[], None] = field(default=lambda: None)
    goal: float | None = None
    # When set, measures both sides itself (in other processes, say): (run, baseline) seconds.
    measure: Callable[[], tuple[float, float]] | None = None

    def close(self):
        self.cleanup()


def goal_columns(ratio, goal):
    """The goal and met/not-met columns of a figure that should be at most `goal`."""
    if goal is None:
        return f"{'':>7} {'':>7}"
    return f"{'<=' + format(goal, 'g'):>7} {'met' if ratio <= goal else 'NOT MET':>7}"
