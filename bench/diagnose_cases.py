"""Benchmark cases for the pattern table: missing_patterns of a float64 array of 1,000,000 rows x
10 columns with 20% of its cells missing (MNAR MAX; a few hundred patterns), against a.copy() and
against the plain pandas groupby of the missing cells that users write without it; the same with
the mask, and with 40 columns (80 bits a row with the mask: the byte-string keys)."""

import functools

import numpy as np
import pandas as pd
from case import Case
from mnar_cases import quiet

import lacuna_kit

TITLE = "diagnose"
ROWS = 1_000_000


@functools.cache
def amputed(cols):
    a = np.random.default_rng(25).normal(size=(ROWS, cols))
    return quiet(lambda: lacuna_kit.ampute(a, 0.2, "MNAR", mode="MAX", random_state=1,
                                           return_mask=True))()


def groupby(result, mask):
    """The pattern counts as a user would get them from pandas: a groupby of the cell codes."""
    codes = pd.DataFrame(np.isnan(result).astype(np.int8) + mask)
    return codes.groupby(list(codes.columns)).size()


def cases():
    for cols in (10, 40):
        result, mask = amputed(cols)
        shown = f"float64 {ROWS:,} x {cols}"
        yield Case(f"missing_patterns, {shown}", lambda: lacuna_kit.missing_patterns(result),
                   "a.copy()", result.copy)
        yield Case(f"missing_patterns with mask, {shown}",
                   lambda: lacuna_kit.missing_patterns(result, mask=mask),
                   "pandas groupby", lambda: groupby(result, mask))
