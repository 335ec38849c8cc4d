"""Benchmark cases for lacuna_kit: what keeping the user's data as it is costs over the bare
generator call, and MCAR against a.copy(). On 1,000,000 rows at missing_rate 0.3:

- a float64 DataFrame of 20 columns through the kit (MNAR and MAR MAX), against the bare
  generator on the same float64 array, goal within 1.3x;
- a mixed DataFrame (8 float64, 2 nullable Int64 with missing values, 5 text columns of 1,000
  distinct values, 3 category, 2 datetime) through the kit, against the bare generator on a
  float64 array of the same shape, goal within 3x;
- MCAR on a 1,000,000 x 20 float64 array, against a.copy(), goal within 3x;
- the native LOGISTIC removal (every column by its own values, 0.3 of the rows each, shape
  RIGHT, strength 1) on that array, against a.copy();
- LOGISTIC through the kit on the same array against a.copy(), goal within 4.5x: MNAR in the
  table form, and MAR in the per-column form (the first 10 columns, each driven by two of the
  others with weights 1 and -0.5);
- five response patterns (bench/five_patterns.py: ten incomplete columns under MAR, MNAR, MCAR
  and MAR+MNAR with their own weights and shapes) on that array through the kit, 0.3 of the
  rows, against a.copy(), goal within 6x;
- little_mcar_test on the first 10 columns of that array with 10% of their cells removed by MCAR
  (some 730 missing patterns), against a.copy() of those columns (the ratio reported only)."""

import functools

import five_patterns
import numpy as np
import pandas as pd
from case import Case
from mnar_cases import quiet

import lacuna
import lacuna_kit
from lacuna_kit import _native

TITLE = "kit"
ROWS, RATE = 1_000_000, 0.3
FRAME_GOAL = 1.3  # the ratio of the kit on a float64 DataFrame to the bare call on its array
MIXED_GOAL = 3.0  # the ratio of the kit on the mixed frame to the bare call on float64 of its shape
MCAR_GOAL = 3.0  # the ratio of the kit's MCAR to a.copy()
LOGISTIC_GOAL = 4.5  # the ratio to a.copy() that LOGISTIC should stay within
PATTERNS_GOAL = 6.0  # the ratio to a.copy() that five response patterns should stay within


@functools.cache
def float_array():
    return np.random.default_rng(ROWS).normal(size=(ROWS, 20))


@functools.cache
def float_frame():
    return pd.DataFrame(float_array(), columns=[f"x{j}" for j in range(20)])


@functools.cache
def mixed_frame():
    rng = np.random.default_rng(7)
    columns = {}
    for j in range(8):
        columns[f"f{j}"] = rng.normal(size=ROWS)
    for j in range(2):
        values = pd.array(rng.integers(0, 1_000, size=ROWS), dtype="Int64")
        values[rng.random(ROWS) < 0.05] = pd.NA
        columns[f"n{j}"] = values
    words = np.array([f"word{k:04d}" for k in range(1_000)], dtype=object)
    for j in range(5):
        columns[f"t{j}"] = words[rng.integers(0, 1_000, size=ROWS)]
    for j in range(3):
        columns[f"c{j}"] = pd.Categorical.from_codes(rng.integers(0, 50, size=ROWS),
                                                     categories=[f"level{k}" for k in range(50)], ordered=True)
    for j in range(2):
        columns[f"d{j}"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, size=ROWS), unit="s")
    return pd.DataFrame(columns)


def cases():
    a = float_array()
    for mechanism, generator_class in (("MNAR", lacuna.MNAR), ("MAR", lacuna.MAR)):
        generator = generator_class(mode="MAX", random_seed=1)
        frame = float_frame()
        yield Case(f"kit {mechanism} MAX, float64 DataFrame {ROWS:,} x 20",
                   quiet(lambda m=mechanism, f=frame: lacuna_kit.ampute(f, RATE, m, mode="MAX", random_state=1)),
                   f"bare {mechanism} on the float64 array", quiet(lambda g=generator: g(a, RATE)),
                   goal=FRAME_GOAL)
    mixed = mixed_frame()
    same_shape = np.random.default_rng(3).normal(size=mixed.shape)
    generator = lacuna.MNAR(mode="MAX", random_seed=1)
    yield Case(f"kit MNAR MAX, mixed DataFrame {ROWS:,} x {mixed.shape[1]}",
               quiet(lambda: lacuna_kit.ampute(mixed, RATE, "MNAR", mode="MAX", random_state=1)),
               "bare MNAR on float64 of that shape", quiet(lambda: generator(same_shape, RATE)), repeats=3,
               goal=MIXED_GOAL)
    yield Case(f"kit MCAR, float64 array {ROWS:,} x 20",
               quiet(lambda: lacuna_kit.ampute(a, RATE, "MCAR", random_state=1)), "a.copy()", a.copy,
               goal=MCAR_GOAL)
    own = np.arange(20, dtype=np.int64)
    picks = np.full(20, int(ROWS * RATE), dtype=np.uint64)
    yield Case(f"native LOGISTIC, float64 array {ROWS:,} x 20",
               lambda: _native.logistic_columns(a, own, picks, "RIGHT", 1.0, 1), "a.copy()", a.copy)
    yield Case(f"kit MNAR LOGISTIC, float64 array {ROWS:,} x 20",
               quiet(lambda: lacuna_kit.ampute(a, RATE, "MNAR", mode="LOGISTIC", random_state=1)),
               "a.copy()", a.copy, goal=LOGISTIC_GOAL)
    yield Case(f"kit MAR LOGISTIC per column, weights, {ROWS:,} x 20",
               quiet(lambda: lacuna_kit.ampute(a, RATE, "MAR", mode="LOGISTIC", columns=range(10),
                                               weights={10: 1.0, 11: -0.5}, random_state=1)),
               "a.copy()", a.copy, goal=LOGISTIC_GOAL)
    patterns = five_patterns.kit()
    yield Case(f"kit {len(patterns)} patterns, float64 array {ROWS:,} x 20",
               quiet(lambda: lacuna_kit.ampute(a, five_patterns.RATE, patterns=patterns,
                                               random_state=1)),
               "a.copy()", a.copy, goal=PATTERNS_GOAL)
    amputed = lacuna_kit.ampute(np.ascontiguousarray(a[:, :10]), 0.1, "MCAR", random_state=1)
    yield Case(f"kit little_mcar_test, {ROWS:,} x 10, 10% MCAR", lambda: lacuna_kit.little_mcar_test(amputed),
               "a.copy() of those columns", amputed.copy, repeats=3)
