"""mode="LOGISTIC" on Dask collections: the cells, values and warnings of the single-machine call on
the computed table with the same seed, whatever the partitioning, and the same plan; the cut's ties
of the double key resolved by MCAR key, then row, across blocks."""

import warnings

import numpy as np
import pandas as pd
import pytest

from support.legs import ordinary_legs_only

pytestmark = [ordinary_legs_only, pytest.mark.usefixtures("dask_client")]

da = pytest.importorskip("dask.array", reason="dask[array] is not installed (the dask extra: pip install '.[dask]' in a clone, or pip install 'dist/<the wheel>.whl[dask]')")
dd = pytest.importorskip("dask.dataframe", reason="dask[dataframe] is not installed (the dask extra: pip install '.[dask]' in a clone, or pip install 'dist/<the wheel>.whl[dask]')")
distributed = pytest.importorskip("distributed", reason="distributed is not installed (the dask extra: pip install '.[dask]' in a clone, or pip install 'dist/<the wheel>.whl[dask]')")

import lacuna_kit  # noqa: E402
from lacuna_kit import _logistic, _logistic_blocks, _plan  # noqa: E402
from lacuna_kit._args import check_arguments  # noqa: E402
from lacuna_kit._table import describe  # noqa: E402


ROWS = 61
SIZES = [9, 0, 1, 30, 0, 21]  # empty partitions, one of one row, uneven ones


def make_array():
    rng = np.random.default_rng(16)
    x = np.round(rng.normal(size=(ROWS, 5)), 1)  # many ties
    x[rng.random(x.shape) < 0.15] = np.nan
    x[:, 2] = 4.0  # a constant column
    x[:, 3] = np.round(x[:, 3])
    return x


def make_frame():
    rng = np.random.default_rng(7)
    return pd.DataFrame({
        "n": rng.integers(0, 4, ROWS),
        "x": np.where(rng.random(ROWS) < 0.2, np.nan, np.round(rng.normal(size=ROWS), 1)),
        "flag": rng.random(ROWS) < 0.5,
        "when": pd.to_datetime("2024-01-01") + pd.to_timedelta(rng.integers(0, 9, ROWS), unit="D"),
        "k": pd.array(np.where(rng.random(ROWS) < 0.1, None, rng.integers(0, 6, ROWS)), dtype="Int64"),
        "gap": pd.to_timedelta(rng.integers(0, 5, ROWS), unit="h"),
    }, index=pd.Index([f"r{i}" for i in range(ROWS)], name="id"))


ARRAY, FRAME = make_array(), make_frame()
OUTSIDE = np.round(np.random.default_rng(3).normal(size=ROWS), 1)


def dask_array(x):
    return da.from_array(x, chunks=(tuple(SIZES), (3, 2)))


def dask_frame(df):
    edges = np.cumsum([0] + SIZES)
    parts = [df[a:b] for a, b in zip(edges[:-1], edges[1:])]
    return dd.from_map(parts.__getitem__, range(len(parts)), meta=df.iloc[:0], enforce_metadata=False)


def messages(caught):
    return [(w.category, str(w.message)) for w in caught]


def run(data, rate, mechanism, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = lacuna_kit.ampute(data, rate, mechanism, mode="LOGISTIC", return_mask=True, **kwargs)
    return out, messages(caught)


# (mechanism, rate by column position or a scalar, further arguments): MNAR and MAR in both forms,
# weights on table columns, an outside driver, the constant column scored.
CASES = [
    ("MNAR", 0.35, {}),
    ("MAR", 0.35, {}),
    ("MNAR", {1: 0.5, 2: 0.3, 4: 1.0}, {}),
    ("MAR", {1: 0.5, 3: 0.25}, {}),
    ("MAR", {1: 0.5, 3: 0.25}, {"weights": {0: 1.0, 2: 3.0, 4: -0.5}}),
    ("MNAR", {1: 0.5, 3: 0.25}, {"weights": {1: {3: 1.0, 1: 2.0}, 3: {"y": 1.0}}, "drivers": {"y": OUTSIDE}}),
]
SETTINGS = [("RIGHT", 1.0), ("LEFT", 0.0), ("MID", 3.0), ("TAIL", 1e300)]


def labelled(rate, weights, columns):
    def name(c):
        return columns[c] if isinstance(c, int) else c

    rate = {columns[j]: r for j, r in rate.items()} if isinstance(rate, dict) else rate
    if weights is not None:
        weights = {name(k): ({name(d): w for d, w in v.items()} if isinstance(v, dict) else v)
                   for k, v in weights.items()}
    return rate, weights


@pytest.mark.parametrize("shape, strength", SETTINGS)
@pytest.mark.parametrize("mechanism, rate, extra", CASES)
@pytest.mark.parametrize("kind", ["array", "frame"])
def test_the_cells_values_warnings_and_plan_of_the_single_machine_call(kind, mechanism, rate, extra, shape, strength):
    lazy = dask_array(ARRAY) if kind == "array" else dask_frame(FRAME)
    data = lazy.compute()
    columns = list(range(5)) if kind == "array" else list(FRAME.columns)
    rate, weights = labelled(rate, extra.get("weights"), columns)
    kwargs = {**extra, "weights": weights, "shape": shape, "strength": strength, "random_state": 2024}
    (expected, expected_mask), expected_warnings = run(data, rate, mechanism, **kwargs)
    (result, mask), got_warnings = run(lazy, rate, mechanism, **kwargs)
    assert got_warnings == expected_warnings
    assert isinstance(mask, da.Array) and expected_mask.any()
    np.testing.assert_array_equal(mask.compute(), expected_mask)
    if kind == "array":
        assert result.chunks == lazy.chunks
        np.testing.assert_array_equal(result.compute(), expected)
    else:
        assert result.npartitions == len(SIZES) and dict(result.dtypes) == dict(expected.dtypes)
        pd.testing.assert_frame_equal(result.compute(), expected)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        on_dask = lacuna_kit.plan(lazy, rate, mechanism, mode="LOGISTIC", **kwargs)
        assert on_dask == lacuna_kit.plan(data, rate, mechanism, mode="LOGISTIC", **kwargs)
    assert on_dask.total == int(expected_mask.sum())


def test_the_constant_column_is_warned_from_the_plan():
    (_, mask), caught = run(dask_array(ARRAY), {2: 0.5}, "MNAR", random_state=1)
    assert [m for _, m in caught if "all equal" in m] == [
        "the scores of column 2 are all equal, so nothing orders their cells: they lose cells completely at "
        "random (MCAR)"]
    assert mask[:, 2].sum().compute() == 31  # floor(61 * 0.5 + 0.5)


def tied_blocks():
    # A strength so large that the logit of the MCAR key is lost in the rounding of the key: the
    # candidates with equal scores share a double key, and the cut falls among them.
    x = np.repeat([[0.0], [1.0], [2.0]], [20, 30, 13], axis=0)
    x = np.column_stack([x, np.arange(len(x), dtype=float)])
    return x, [7, 0, 25, 1, 30]


@pytest.mark.parametrize("rate", [{0: 0.3}, {0: 0.5}, {0: 0.75}])
def test_ties_of_the_double_key_at_the_cut_go_by_mcar_key_then_row_across_blocks(rate):
    x, sizes = tied_blocks()
    table = describe(x)
    settings = check_arguments(table, rate, "MNAR", "LOGISTIC", None, None, None, None, None, None,
                               "RIGHT", 1e300, None, None)
    expected = _logistic.select_columns(table, x, settings, 8).mask
    edges = np.cumsum([0] + sizes)
    source = _plan.Blocks([x[a:b] for a, b in zip(edges[:-1], edges[1:])])
    layout = _logistic_blocks.logistic_layout(table, source, settings, 8)
    (cut,) = layout.cuts
    assert not cut.whole and sum(cut.quotas) >= 1  # resolved among candidates sharing the key
    marked = [_logistic_blocks.mark_logistic_block(b, p, layout.setup, layout.cuts, layout.every, i)
              for i, (b, p) in enumerate(zip(source.blocks, layout.places))]
    np.testing.assert_array_equal(np.concatenate(marked), expected)
    # and the same on Dask, partitioned apart from the key's ties
    lazy = da.from_array(x, chunks=(tuple(sizes), 2))
    (_, mask), _ = run(lazy, rate, "MNAR", shape="RIGHT", strength=1e300, random_state=8)
    np.testing.assert_array_equal(mask.compute(), expected)


REFUSED = [
    ({"mode": "MAX", "weights": {0: 1.0}}, {1: 0.3}, "weights and drivers with a mode other than 'LOGISTIC'"),
    ({"mode": "LOGISTIC", "drivers": {"y": pd.Series(OUTSIDE)}}, {1: 0.3}, r"drivers\['y'\]: on a Dask .*1-D NumPy"),
    ({"mode": "LOGISTIC", "drivers": {"y": OUTSIDE[:10]}}, {1: 0.3}, r"drivers\['y'\] has 10 values; the table has 61"),
    ({"mode": "LOGISTIC", "drivers": {"y": np.where(np.arange(ROWS) == 4, np.inf, OUTSIDE)}}, {1: 0.3},
     "holds an infinite value"),
]


@pytest.mark.parametrize("kwargs, rate, message", REFUSED)
def test_what_cannot_run_is_refused_with_the_reason(kwargs, rate, message):
    with pytest.raises(ValueError, match=message):
        lacuna_kit.ampute(dask_array(ARRAY), rate, "MNAR", random_state=0, **kwargs)


def test_an_infinite_score_is_refused_as_in_memory():
    x = np.where(np.arange(20)[:, None] == 3, np.inf, np.ones((20, 2)))
    for data in (x, da.from_array(x, chunks=6)):
        with pytest.raises(ValueError, match="cannot use column 0: it holds an infinite value"):
            lacuna_kit.ampute(data, 0.3, "MNAR", mode="LOGISTIC", random_state=0)
