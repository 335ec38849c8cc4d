"""One benchmark case: the timed call, its baseline, how often to run them, and the ratio that
the call should stay within (None when the ratio is only reported)."""

import statistics
import time
from dataclasses import dataclass, field
from typing import Callable


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def paired_medians(run, baseline, repeats):
    """The median times of `run` and of `baseline`, after one untimed call of each, the two
    timed in turn so that both see the same share of a machine whose load drifts."""
    run()  # first-touch page faults, imports, pool start
    baseline()
    pairs = [(seconds(run), seconds(baseline)) for _ in range(repeats)]
    return statistics.median(t for t, _ in pairs), statistics.median(b for _, b in pairs)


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
