"""Hypothesis strategies for small tables, rates and per-column limits, shared by the tests that
hold the generators against their plain transcriptions."""

import struct

import numpy as np
from hypothesis import strategies as st

NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000001))[0]
VALUES = [0.0, -0.0, 1.0, -1.0, 2.5, 2.5000000000000004, 1e300, -1e300, 5e-324,
          np.inf, -np.inf, np.nan, NEG_NAN]


def cell_values(special):
    plain = st.floats(-10, 10, allow_nan=False).map(lambda v: round(v, 1))
    return st.one_of(st.sampled_from(VALUES), plain) if special else plain


@st.composite
def tables(draw, special=True):
    rows = draw(st.integers(0, 8) if draw(st.booleans()) else st.integers(1, 8))
    cols = draw(st.integers(0, 5) if draw(st.booleans()) else st.integers(1, 5))
    column = st.lists(cell_values(special), min_size=rows, max_size=rows)
    data = [draw(column) for _ in range(cols)]
    # Constant columns and repeated values come often from a small pool.
    return np.array(data, dtype=float).reshape(cols, rows).T.copy()


RATES = st.sampled_from([0.0, 0.1, 0.25, 0.3, 0.5, 0.6, 0.9, 1.0, -0.2, float("nan")])
LIMITS = st.sampled_from([0.8, 0.8, 1.0, 0.5, 2.0])


@st.composite
def far_tie_tables(draw):
    """Tables of 40 to 120 rows whose columns hold many small whole numbers (repeated, signed
    zeros, NaN, values next to 1.0) and mostly a few far values: GM samples spread over such a
    range lie at one rounded distance from runs of the small numbers (a few groups for 1e17, all
    of them for 1e20 and beyond, and for the infinite samples that an infinite value brings)."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    rows, cols = draw(st.integers(40, 120)), draw(st.integers(1, 3))
    table = rng.integers(-60, 60, size=(rows, cols)).astype(float)
    table[rng.random((rows, cols)) < 0.1] = -0.0
    # Values a few units in the last place apart, which a sort on the leading bits alone misorders.
    near = rng.random((rows, cols)) < 0.2
    table[near] = 1.0 + rng.integers(0, 40, size=near.sum()) * 2.0**-52
    table[rng.random((rows, cols)) < 0.1] = np.nan
    for j in range(cols):
        far = draw(st.sampled_from([None, 1e17, -3e16, 1e20, -1e20, 1e300, np.inf, -np.inf]))
        if far is not None:
            table[rng.integers(0, rows, size=draw(st.integers(1, 3))), j] = far
    return table
