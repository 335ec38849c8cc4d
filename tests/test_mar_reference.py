"""MAR against the plain transcription in support/reference_mar.py: cell for cell (bit for bit),
warning for warning and failure for failure, over random small tables and successive calls, with
one worker and with several."""

import base64
import json
import pickle

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from support.outcomes import assert_same_outcomes, mar_extension_calls, mar_reference_calls
from support.table_strategies import LIMITS, RATES, far_tie_tables, tables
from support.workers import run_with_one_worker

# Sources and the compiled core decide these, not the interpreter (see conftest.py).
pytestmark = pytest.mark.once

MODES = {
    "GM": st.tuples(st.just("GM"), st.sampled_from([0.0, 0.25, 0.5, 0.75, 1.0, 1.5]),
                    st.sampled_from([0.0, 0.0, 0.3, 2.0])),
    "MAX": st.just(("MAX",)),
    "MIN": st.just(("MIN",)),
}


@st.composite
def related_tables(draw):
    """Tables in which some columns repeat, negate or rescale others, so that correlations tie
    exactly (or nearly) and the earliest candidate must win."""
    table = draw(tables(special=draw(st.booleans())))
    cols = table.shape[1]
    for j in range(cols):
        if cols > 1 and draw(st.integers(0, 2)) == 0:
            source = draw(st.integers(0, cols - 1))
            scale = draw(st.sampled_from([1.0, -1.0, 2.0, -0.5]))
            table[:, j] = table[:, source] * scale + draw(st.sampled_from([0.0, 1.0]))
    return table


@st.composite
def call_sequences(draw, family):
    mode = draw(MODES[family])
    limit = draw(LIMITS)
    seed = draw(st.integers(0, 2**64 - 1))
    first = draw(related_tables())
    # Successive calls on one object continue its random stream, also after a failure.
    calls = [(first, draw(RATES))]
    for _ in range(draw(st.integers(0, 2))):
        table = first if draw(st.booleans()) else draw(related_tables())
        calls.append((table, draw(RATES)))
    return mode, limit, seed, calls


@pytest.mark.parametrize("family", sorted(MODES))
@settings(max_examples=max(500, settings().max_examples))
@given(data=st.data())
def test_arrays_match_reference(family, data):
    mode, limit, seed, calls = data.draw(call_sequences(family))
    copies = [table.copy() for table, _ in calls]
    extension = mar_extension_calls(mode, limit, seed, calls)
    for (table, _), copy in zip(calls, copies):
        assert np.array_equal(table.view(np.uint64), copy.view(np.uint64)), "the caller's table changed"
    assert_same_outcomes(extension, mar_reference_calls(mode, limit, seed, calls))


@pytest.mark.parametrize("family", sorted(MODES))
@settings(max_examples=10)
@given(data=st.data())
def test_one_worker_matches_reference(family, data):
    """A whole batch of call sequences run in one interpreter limited to one worker."""
    batch = [data.draw(call_sequences(family)) for _ in range(10)]
    code = f"""
        import base64, json, pickle, warnings, numpy as np, lacuna
        batch = pickle.loads(base64.b64decode({base64.b64encode(pickle.dumps(batch)).decode()!r}))
        out = []
        for mode, limit, seed, calls in batch:
            kwargs = dict(mode=mode[0], mean=mode[1], variance=mode[2]) if mode[0] == "GM" else dict(mode=mode[0])
            generator = lacuna.MAR(**kwargs, max_missing_per_column=limit, random_seed=seed)
            results = []
            for table, rate in calls:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    try:
                        results.append(generator(table, rate).view(np.uint64).ravel().tolist())
                    except BaseException as error:
                        results.append(type(error).__name__ + ": " + str(error))
            out.append(results)
        print(json.dumps(out))
    """
    got = json.loads(run_with_one_worker(code))
    for (mode, limit, seed, calls), results in zip(batch, got):
        for (want, _), result in zip(mar_reference_calls(mode, limit, seed, calls), results):
            if isinstance(want, str):
                assert isinstance(result, str), (want, result)
            else:
                assert result == want.view(np.uint64).ravel().tolist()


@given(table=far_tie_tables(), mean=st.sampled_from([0.25, 0.5, 0.75]), variance=st.sampled_from([0.3, 0.5, 2.0]),
       rate=st.sampled_from([0.3, 0.6, 0.9]), seed=st.integers(0, 2**64 - 1))
def test_gm_samples_tied_over_many_values_match_reference(table, mean, variance, rate, seed):
    calls = [(table, rate)]
    mode = ("GM", mean, variance)
    assert_same_outcomes(mar_extension_calls(mode, 1.0, seed, calls), mar_reference_calls(mode, 1.0, seed, calls))
