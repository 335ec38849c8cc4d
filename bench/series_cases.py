"""Benchmark cases for time series: a float64 array of 10,000 samples x 48 steps x 36 features
(17 million cells) at missing_rate 0.3, each against a.copy() of the same array: runs of 4 steps
(goal within 3x), blocks of 4 steps by 2 features, monotone dropout, points (MCAR, the
per-column form on the reshaped table), and runs of 16 with one run per series (at 0.3 the
series hold 14.4 cells each on average, so runs of 4 could not be one per series)."""

import functools

import numpy as np
from case import Case
from mnar_cases import quiet

import lacuna_kit

TITLE = "series"
SHAPE, RATE = (10_000, 48, 36), 0.3
RUNS_GOAL = 3.0  # the ratio to a.copy() that runs should stay within


@functools.cache
def series_array():
    return np.random.default_rng(48).normal(size=SHAPE)


def cases():
    a = series_array()
    shown = " x ".join(f"{n:,}" for n in SHAPE)
    yield Case(f"series runs of 4, float64 {shown}",
               quiet(lambda: lacuna_kit.ampute(a, RATE, "MCAR", gaps="runs", run_length=4,
                                               random_state=1)),
               "a.copy()", a.copy, goal=RUNS_GOAL)
    yield Case(f"series blocks of 4 x 2, float64 {shown}",
               quiet(lambda: lacuna_kit.ampute(a, RATE, "MCAR", gaps="blocks", block_steps=4,
                                               block_features=2, random_state=1)),
               "a.copy()", a.copy)
    yield Case(f"series dropout, float64 {shown}",
               quiet(lambda: lacuna_kit.ampute(a, RATE, "MCAR", gaps="dropout", random_state=1)),
               "a.copy()", a.copy)
    yield Case(f"series points MCAR, float64 {shown}",
               quiet(lambda: lacuna_kit.ampute(a, RATE, "MCAR", random_state=1)),
               "a.copy()", a.copy)
    yield Case(f"series one run per series of 16, float64 {shown}",
               quiet(lambda: lacuna_kit.ampute(a, RATE, "MCAR", gaps="runs", run_length=16,
                                               one_run_per_series=True, random_state=1)),
               "a.copy()", a.copy)
