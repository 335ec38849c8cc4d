"""The extension against the plain transcription in support/reference_mnar.py: cell for cell
(bit for bit), warning for warning and fault for fault, over random small tables and successive
calls."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, strategies as st

import dataport
from support.outcomes import assert_same_outcomes, mnar_extension_calls, mnar_reference_calls
from support.table_strategies import LIMITS, RATES, cell_values, far_tie_tables, tables

# Sources and the compiled core decide these, not the interpreter (see conftest.py).
pytestmark = pytest.mark.once

MODES = {
    "GM": st.tuples(st.just("GM"), st.sampled_from([0.0, 0.25, 0.5, 0.75, 1.0, 1.5]),
                    st.sampled_from([0.0, 0.0, 0.3, 2.0])),
    "MAX": st.just(("MAX",)),
    "MIN": st.just(("MIN",)),
    "BLOCK": st.tuples(st.just("BLOCK"), st.sampled_from([0.5, 1.0, 0.0, -1.0, 0.3]),
                       st.sampled_from([0.5, 1.0, 0.1, 2.0])),
    "BLOB": st.tuples(st.just("BLOB"), st.integers(0, 4)),
}


@pytest.mark.parametrize("family", sorted(MODES))
@given(data=st.data())
def test_arrays_match_reference(family, data):
    mode = data.draw(MODES[family], label="mode")
    limit = data.draw(LIMITS, label="limit")
    seed = data.draw(st.integers(0, 2**64 - 1), label="seed")
    first = data.draw(tables(), label="table")
    # Successive calls on one object continue its random stream, also after a fault.
    calls = [(first, data.draw(RATES, label="rate"))]
    for _ in range(data.draw(st.integers(0, 2), label="more calls")):
        table = first if data.draw(st.booleans()) else data.draw(tables(), label="next table")
        calls.append((table, data.draw(RATES, label="next rate")))
    copies = [table.copy() for table, _ in calls]
    extension = mnar_extension_calls(mode, limit, seed, calls)
    for (table, _), copy in zip(calls, copies):
        assert np.array_equal(table.view(np.uint64), copy.view(np.uint64)), "the caller's table changed"
    assert_same_outcomes(extension, mnar_reference_calls(mode, limit, seed, calls))


@given(table=far_tie_tables(), mean=st.sampled_from([0.25, 0.5, 0.75]), variance=st.sampled_from([0.3, 0.5, 2.0]),
       rate=st.sampled_from([0.3, 0.6, 0.9]), seed=st.integers(0, 2**64 - 1))
def test_gm_samples_tied_over_many_values_match_reference(table, mean, variance, rate, seed):
    calls = [(table, rate)]
    mode = ("GM", mean, variance)
    assert_same_outcomes(mnar_extension_calls(mode, 1.0, seed, calls), mnar_reference_calls(mode, 1.0, seed, calls))


@st.composite
def frames(draw):
    """DataFrames with float, integer and text columns."""
    rows = draw(st.integers(1, 7))
    columns = {}
    for i in range(draw(st.integers(2, 4))):
        kind = draw(st.sampled_from(["float", "int", "text"]))
        if kind == "float":
            values = draw(st.lists(cell_values(True), min_size=rows, max_size=rows))
        elif kind == "int":
            values = draw(st.lists(st.integers(-3, 3), min_size=rows, max_size=rows))
        else:
            values = draw(st.lists(st.sampled_from(["a", "b", "", "zz", "nan"]), min_size=rows, max_size=rows))
        columns[f"c{i}"] = values
    return pd.DataFrame(columns)


@pytest.mark.parametrize("family", sorted(MODES))
@given(data=st.data())
def test_frames_match_reference(family, data):
    mode = data.draw(MODES[family], label="mode")
    seed = data.draw(st.integers(0, 2**64 - 1), label="seed")
    frame = data.draw(frames(), label="frame")
    rate = data.draw(RATES, label="rate")
    before = frame.copy()
    extension = mnar_extension_calls(mode, 0.8, seed, [(frame, rate)])
    pd.testing.assert_frame_equal(frame, before)
    numeric = dataport.Encoder().encode(frame)[0].to_numpy(dtype=float)
    (want, want_warnings), = mnar_reference_calls(mode, 0.8, seed, [(numeric, rate)])
    (got, got_warnings), = extension
    assert got_warnings == want_warnings
    if isinstance(want, str):
        assert isinstance(got, str) and got.startswith(want), (got, want)
        return
    assert list(got.columns) == list(frame.columns)
    assert np.array_equal(got.isna().to_numpy(), np.isnan(want))
    kept = ~got.isna().to_numpy()
    assert (got.to_numpy(dtype=object)[kept] == frame.to_numpy(dtype=object)[kept]).all()
