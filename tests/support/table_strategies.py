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
