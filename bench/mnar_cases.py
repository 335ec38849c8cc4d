"""Benchmark cases for MNAR: every mode on float64 tables of 10,000, 100,000 and 1,000,000 rows
x 20 columns at missing_rate 0.3, against a.copy() of the same table; then the plain Python
transcription of the tests (tests/support/reference_mnar.py) against the extension on 1,000 x 20.
The 1,000,000-row cases carry their goal: the ratio to a.copy() that the call should stay within."""

import functools
import sys
import warnings
from pathlib import Path

import numpy as np
from case import Case

import lacuna

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from support import reference_mnar  # noqa: E402
from support.random_source import RandomSource  # noqa: E402

TITLE = "mnar"

MODES = [("GM", dict(mode="GM")), ("GM var=0.5", dict(mode="GM", variance=0.5)), ("MAX", dict(mode="MAX")),
         ("MIN", dict(mode="MIN")), ("BLOCK", dict(mode="BLOCK")), ("BLOB", dict(mode="BLOB"))]
REFERENCE_MODES = {"GM": ("GM", 0.5, 0.0), "MAX": ("MAX",), "BLOCK": ("BLOCK", 0.5, 0.5), "BLOB": ("BLOB", 3)}
RATE = 0.3
# The ratio to a.copy() on 1,000,000 x 20 that each mode should stay within.
GOALS = {"GM": 3, "GM var=0.5": 15, "MAX": 2.5, "MIN": 2.5, "BLOCK": 1.5, "BLOB": 8}


@functools.cache  # one table per size, shared by every mode's case
def table(rows):
    return np.random.default_rng(rows).normal(size=(rows, 20))


def quiet(fn):
    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return fn()
    return run


def extension_case(name, kwargs, rows, generator_class=lacuna.MNAR, goal=None):
    a = table(rows)
    generator = generator_class(**kwargs, random_seed=1)
    return Case(f"{name} {rows:,} x 20", quiet(lambda: generator(a, RATE)), "a.copy()", a.copy,
                repeats=7 if rows < 1_000_000 else 5, goal=goal if rows == 1_000_000 else None)


def reference_case(name, kwargs, mode, reference_call, generator_class=lacuna.MNAR):
    """The plain transcription `reference_call(mode, limit, source, table, rate)` on 1,000 x 20."""
    a = table(1000)
    generator = generator_class(**kwargs, random_seed=1)
    source = RandomSource(1)
    return Case(f"reference {name} 1,000 x 20", lambda: reference_call(mode, 0.8, source, a, RATE),
                "extension", quiet(lambda: generator(a, RATE)), repeats=1)


def cases():
    for rows in (10_000, 100_000, 1_000_000):
        for name, kwargs in MODES:
            yield extension_case(name, kwargs, rows, goal=GOALS[name])
    for name, mode in REFERENCE_MODES.items():
        yield reference_case(name, dict(MODES)[name], mode, reference_mnar.mnar_call)
