"""One benchmark case: the timed call, its baseline, how often to run them, and the ratio that
the call should stay within (None when the ratio is only reported)."""

from dataclasses import dataclass, field
from typing import Callable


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
