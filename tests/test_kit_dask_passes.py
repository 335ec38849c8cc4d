"""How many passes over a Dask collection a plan takes: the counting pass samples rows, whose
keys bracket each cut, and one pass over the brackets finds the cuts exactly (MCAR's brackets
come from its keys' law; LOGISTIC samples its keys in the pass of its scores' sds). A column
tied or skewed at its cut takes more passes, with the same cells."""

import warnings

import numpy as np
import pandas as pd
import pytest

from support.legs import ordinary_legs_only

pytestmark = ordinary_legs_only

da = pytest.importorskip("dask.array", reason="dask[array] is not installed (the dask extra: pip install '.[dask]' in a clone, or pip install 'dist/<the wheel>.whl[dask]')")
dd = pytest.importorskip("dask.dataframe", reason="dask[dataframe] is not installed (the dask extra: pip install '.[dask]' in a clone, or pip install 'dist/<the wheel>.whl[dask]')")
dask = pytest.importorskip("dask")

import lacuna_kit  # noqa: E402
from lacuna_kit import _plan  # noqa: E402

ROWS = 40_000  # a sample of about a tenth of the rows: brackets, not the whole table


@pytest.fixture
def computations(monkeypatch):
    """The computations the client asks Dask for (``dask.compute`` and ``.compute()``), counted
    under the synchronous scheduler."""
    from dask.delayed import Delayed

    counted = []
    compute, delayed_compute = dask.compute, Delayed.compute

    def counting(*args, **kwargs):
        counted.append(1)
        return compute(*args, **kwargs)

    def counting_delayed(self, **kwargs):
        counted.append(1)
        return delayed_compute(self, **kwargs)

    monkeypatch.setattr(dask, "compute", counting)
    monkeypatch.setattr(Delayed, "compute", counting_delayed)
    with dask.config.set(scheduler="synchronous"):
        yield counted


def ordinary():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(ROWS, 6))
    x[rng.random(x.shape) < 0.05] = np.nan
    x[:, 1] = np.exp(3 * x[:, 1])  # skewed, but untied
    return x


def planned(x, data, counted, **kwargs):
    """The single-machine call's mask, the collection's, and the computations of the plan."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = np.isnan(lacuna_kit.ampute(x, random_state=11, **kwargs)) & ~np.isnan(x)
        counted.clear()
        result = lacuna_kit.ampute(data, random_state=11, **kwargs)
        passes = len(counted)
        got = np.asarray(result.compute() if isinstance(result, da.Array) else result.compute().to_numpy(dtype=float))
    return expected, np.isnan(got) & ~np.isnan(x), passes


CALLS = [dict(missing_rate=0.3, mechanism="MNAR", mode="MAX"),
         dict(missing_rate=0.3, mechanism="MNAR", mode="MIN"),
         dict(missing_rate=0.3, mechanism="MCAR"),
         dict(missing_rate={0: 0.2, 1: 0.6, 4: 0.9}, mechanism="MNAR", mode="MAX"),
         dict(missing_rate={0: 0.2, 1: 0.6}, mechanism="MCAR")]


@pytest.mark.parametrize("kwargs", CALLS)
@pytest.mark.parametrize("kind", ["array", "frame"])
def test_an_ordinary_table_is_planned_in_two_passes(computations, kwargs, kind):
    # The counting pass with the sample, and the pass over the brackets; a DataFrame first
    # counts its partitions' lengths, which Dask does not know.
    x = ordinary()
    chunks = [7_000, 13_000, 1, 0, 19_999]
    data = da.from_array(x, chunks=(tuple(chunks), 6))
    if kind == "frame":
        edges = np.cumsum([0] + chunks)
        parts = [pd.DataFrame(x[a:b]) for a, b in zip(edges[:-1], edges[1:])]
        data = dd.from_map(parts.__getitem__, range(len(parts)), meta=parts[0].iloc[:0],
                           enforce_metadata=False)
    expected, got, passes = planned(x, data, computations, **kwargs)
    np.testing.assert_array_equal(got, expected)
    assert expected.sum() > 0
    assert passes == (2 if kind == "array" else 3)


@pytest.mark.parametrize("kwargs", [dict(missing_rate=0.3, mechanism="MNAR", mode="LOGISTIC"),
                                    dict(missing_rate={0: 0.2, 1: 0.6}, mechanism="MNAR",
                                         mode="LOGISTIC", shape="TAIL")])
def test_mnar_logistic_is_planned_in_three_passes(computations, kwargs):
    # The counts with the protected draws and every column's score sums (the means), the sds
    # with a sample of the order keys, and the pass over the brackets.
    x = ordinary()
    expected, got, passes = planned(x, da.from_array(x, chunks=(9_000, 6)), computations, **kwargs)
    np.testing.assert_array_equal(got, expected)
    assert expected.sum() > 0
    assert passes == 3


def tied():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(ROWS, 2))
    x[rng.random(ROWS) < 0.7, 0] = 0.0  # the cut falls among 28,000 zeros
    return x


# GM: a pass over the brackets of its centres first; LOGISTIC: see above.
BASE = {"MAX": 2, "MIN": 2, None: 2, "GM": 3, "LOGISTIC": 3}
TIED = {0: 0.5}  # MAX's cut, and GM's centre, among the zeros


@pytest.mark.parametrize("case, patched, mechanism, mode", [
    ("tied", {}, "MNAR", "MAX"),  # more candidates at the cut's key than a partition sends back
    ("tied", {}, "MNAR", "GM"),
    ("ordinary", {"SIGMAS": -3.0}, "MNAR", "MAX"),  # brackets drawn off the cut miss it
    ("ordinary", {"SIGMAS": -3.0}, "MCAR", None),
    ("ordinary", {"SIGMAS": -3.0}, "MNAR", "GM"),
    ("ordinary", {"BRACKET_LEAST": 16, "SPARE": 0.01}, "MNAR", "MIN"),  # too many keys inside
    ("ordinary", {"BRACKET_LEAST": 16, "SPARE": 0.01}, "MCAR", None),
    ("ordinary", {"SIGMAS": -3.0}, "MNAR", "LOGISTIC"),
    ("ordinary", {"BRACKET_LEAST": 16, "SPARE": 0.01}, "MNAR", "LOGISTIC"),
])
def test_a_cut_the_bracket_misses_or_overflows_takes_more_passes_and_the_same_cells(
        computations, monkeypatch, case, patched, mechanism, mode):
    for name, value in patched.items():
        monkeypatch.setattr(_plan, name, value)
    x = tied() if case == "tied" else ordinary()
    data = da.from_array(x, chunks=(20_000, x.shape[1]))
    kwargs = dict(missing_rate=TIED, mechanism=mechanism, mode=mode,
                  **({"variance": 0.0} if mode == "GM" else {}))
    expected, got, passes = planned(x, data, computations, **kwargs)
    np.testing.assert_array_equal(got, expected)
    assert expected[:, 0].sum() == int(0.5 * (~np.isnan(x[:, 0])).sum() + 0.5)
    assert passes > BASE[mode]
