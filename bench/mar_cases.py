"""Benchmark cases for MAR: GM, MAX and MIN on float64 tables of 10,000, 100,000 and 1,000,000
rows x 20 columns at missing_rate 0.3, against a.copy() of the same table; then the plain Python
transcription of the tests (tests/reference_mar.py) against the extension on 1,000 x 20."""

import lacuna
from case import Case
from mnar_cases import RATE, quiet, table

import reference_mar  # noqa: E402  (on the path through mnar_cases)

TITLE = "mar"

MODES = [("GM", dict(mode="GM")), ("GM var=0.5", dict(mode="GM", variance=0.5)), ("MAX", dict(mode="MAX")),
         ("MIN", dict(mode="MIN"))]
REFERENCE_MODES = {"GM": ("GM", 0.5, 0.0), "MAX": ("MAX",)}


def extension_case(name, kwargs, rows):
    a = table(rows)
    generator = lacuna.MAR(**kwargs, random_seed=1)
    return Case(f"MAR {name} {rows:,} x 20", quiet(lambda: generator(a, RATE)), "a.copy()", a.copy,
                repeats=7 if rows < 1_000_000 else 5)


def reference_case(name, mode):
    a = table(1000)
    generator = lacuna.MAR(**dict(MODES)[name], random_seed=1)
    source = reference_mar.RandomSource(1)
    return Case(f"reference MAR {name} 1,000 x 20", lambda: reference_mar.mar_call(mode, 0.8, source, a, RATE),
                "extension", quiet(lambda: generator(a, RATE)), repeats=1)


def cases():
    for rows in (10_000, 100_000, 1_000_000):
        for name, kwargs in MODES:
            yield extension_case(name, kwargs, rows)
    for name, mode in REFERENCE_MODES.items():
        yield reference_case(name, mode)
