"""ampute on Dask collections, run by a two-process LocalCluster: the cells, values, dtypes and
index of the single-machine call on the computed table with the same seed, whatever the
partitioning (empty partitions, a partition of one row, uneven ones), or a refusal that says why.
"""

import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from support.legs import ordinary_legs_only

pytestmark = [ordinary_legs_only, pytest.mark.usefixtures("dask_client")]

da = pytest.importorskip("dask.array", reason="dask[array] is not installed (the dask extra: pip install '.[dask]' in a clone, or pip install 'dist/<the wheel>.whl[dask]')")
dd = pytest.importorskip("dask.dataframe", reason="dask[dataframe] is not installed (the dask extra: pip install '.[dask]' in a clone, or pip install 'dist/<the wheel>.whl[dask]')")
distributed = pytest.importorskip("distributed", reason="distributed is not installed (the dask extra: pip install '.[dask]' in a clone, or pip install 'dist/<the wheel>.whl[dask]')")
dask = pytest.importorskip("dask")

import lacuna_kit  # noqa: E402
from support.rejecting import rejecting  # noqa: E402
from lacuna_kit import ShortfallWarning, _dask, _plan  # noqa: E402


ROWS = 61
SIZES = [9, 0, 1, 30, 0, 21]  # empty partitions, one of one row, uneven ones


def make_array():
    rng = np.random.default_rng(16)
    x = np.round(rng.normal(size=(ROWS, 5)), 1)  # many ties
    x[rng.random(x.shape) < 0.15] = np.nan
    x[:, 3] = np.round(x[:, 3])
    return x


def make_frame():
    rng = np.random.default_rng(7)
    return pd.DataFrame({
        "n": rng.integers(0, 4, ROWS),  # numpy ints: float64 once a cell goes
        "x": np.where(rng.random(ROWS) < 0.2, np.nan, np.round(rng.normal(size=ROWS), 1)),
        "flag": rng.random(ROWS) < 0.5,  # numpy bool: nullable boolean once a cell goes
        "when": pd.to_datetime("2024-01-01") + pd.to_timedelta(rng.integers(0, 9, ROWS), unit="D"),
        "k": pd.array(np.where(rng.random(ROWS) < 0.1, None, rng.integers(0, 6, ROWS)), dtype="Int64"),
        "gap": pd.to_timedelta(rng.integers(0, 5, ROWS), unit="h"),
    }, index=pd.Index([f"r{i}" for i in range(ROWS)], name="id"))


ARRAY, FRAME = make_array(), make_frame()


def pieces(data):
    edges = np.cumsum([0] + SIZES)
    return [data[a:b] for a, b in zip(edges[:-1], edges[1:])]


def dask_array(x):
    return da.from_array(x, chunks=(tuple(SIZES), (3, 2)))  # split across the columns too


def dask_frame(df):
    # Partitions from a function: unknown divisions and lengths, which cost the counting pass.
    parts = pieces(df)
    return dd.from_map(parts.__getitem__, range(len(parts)), meta=df.iloc[:0], enforce_metadata=False)


SUPPORTED = [("MNAR", "MAX", {}), ("MNAR", "MIN", {}), ("MNAR", "GM", {"mean": 0.3}), ("MCAR", None, {}),
             ("MAR", "MAX", {}), ("MAR", "MIN", {}), ("MAR", "GM", {})]
RATES = {"table": 0.35, "columns": {1: 0.5, 3: 0.25, 4: 1.0}}


def as_labels(rate, columns):
    return {columns[j]: r for j, r in rate.items()} if isinstance(rate, dict) else rate


@pytest.mark.parametrize("kind", ["array", "frame"])
@pytest.mark.parametrize("form", sorted(RATES))
@pytest.mark.parametrize("mechanism, mode, extra", SUPPORTED)
def test_the_cells_values_and_dtypes_of_the_single_machine_call(kind, form, mechanism, mode, extra):
    lazy = dask_array(ARRAY) if kind == "array" else dask_frame(FRAME)
    data = lazy.compute()  # as Dask gives it back (its string index, for one)
    rate = as_labels(RATES[form], list(range(5)) if kind == "array" else list(FRAME.columns))
    with warnings.catch_warnings(record=True) as single_warnings:
        warnings.simplefilter("always")
        expected, expected_mask = lacuna_kit.ampute(data, rate, mechanism, mode=mode, random_state=2024,
                                                    return_mask=True, **extra)
    with warnings.catch_warnings(record=True) as dask_warnings:
        warnings.simplefilter("always")
        result, mask = lacuna_kit.ampute(lazy, rate, mechanism, mode=mode, random_state=2024, return_mask=True,
                                         **extra)
    assert [str(w.message) for w in dask_warnings] == [str(w.message) for w in single_warnings]
    assert isinstance(mask, da.Array) and expected_mask.any()
    got, got_mask = result.compute(), mask.compute()  # a frame's and an array's graphs apart
    np.testing.assert_array_equal(got_mask, expected_mask)
    if kind == "array":
        assert isinstance(result, da.Array) and result.chunks == lazy.chunks
        np.testing.assert_array_equal(got, expected)
    else:
        assert isinstance(result, dd.DataFrame) and result.npartitions == len(SIZES)
        assert dict(result.dtypes) == dict(expected.dtypes)  # known before computing
        pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("mechanism, rate, extra", [("MNAR", 0.6, {"max_missing_per_column": 0.1}),
                                                    ("MAR", {0: 1.0}, {})])
def test_shortfall_is_warned_from_the_plan_before_anything_is_computed(mechanism, rate, extra):
    # A cap that lowers the rate (table form); a column whose driver is missing in some of its rows.
    lazy = dask_array(ARRAY)
    with pytest.warns(ShortfallWarning) as caught:
        result = lacuna_kit.ampute(lazy, rate, mechanism, mode="MAX", random_state=1, **extra)
    with pytest.warns(ShortfallWarning) as single:
        lacuna_kit.ampute(ARRAY, rate, mechanism, mode="MAX", random_state=1, **extra)
    assert [str(w.message) for w in caught] == [str(w.message) for w in single]
    assert caught[0].filename == __file__
    assert isinstance(result, da.Array)


def test_a_rejected_protected_draw_moves_the_later_partitions_on(monkeypatch):
    # Stream values 3 and 12 rejected: every row from 3 on draws its protected cell one value
    # further, from 12 on two; partitions after row 3 count again from their place. The passes run
    # in this process (the synchronous scheduler), where the rejecting draws are in place.
    lazy = dask_array(ARRAY).rechunk({1: -1})
    parts, sizes = _dask._partitions(lazy, False)
    source = _dask.DaskSource(parts, sizes, ARRAY.shape[1], False)
    for mechanism, mode in [("MNAR", "MAX"), ("MCAR", "MAX"), ("MNAR", "GM")]:
        plain, _ = _plan.table_form([ARRAY], mechanism, mode, missing_rate=0.4, seed=5)
        with monkeypatch.context() as patched, dask.config.set(scheduler="sync"):
            rejecting(patched, [3, 12])
            expected, outcome = _plan.table_form([ARRAY], mechanism, mode, missing_rate=0.4, seed=5)
            assert not np.array_equal(expected[0], plain[0])
            layout = _plan.table_layout(source, mechanism, mode, missing_rate=0.4, seed=5)
            assert [p.stream for p in layout.marking.places] == [0, 1, 1, 1, 2, 2]
            assert layout.outcome == outcome
            np.testing.assert_array_equal(np.concatenate(_plan.mark(source, layout.marking)), expected[0])


@pytest.mark.parametrize("mechanism, mode, extra", SUPPORTED[3:] + [("MNAR", "GM", {"variance": 0.5})])
@pytest.mark.parametrize("form", sorted(RATES))
def test_the_plan_of_a_collection_is_the_plan_of_its_computed_table(mechanism, mode, extra, form):
    # The same passes over the partitions as over the one block of the computed table; GM with
    # variance > 0, which ampute refuses on Dask, still has its target.
    lazy = dask_frame(FRAME)
    rate = as_labels(RATES[form], list(FRAME.columns))
    on_dask = lacuna_kit.plan(lazy, rate, mechanism, mode=mode, random_state=9, **extra)
    assert on_dask == lacuna_kit.plan(lazy.compute(), rate, mechanism, mode=mode, random_state=9, **extra)
    assert repr(on_dask).startswith(f"Plan({mechanism}")


def make_replayed():
    # Every column holds NaN, so that every MAR driver is column 0; seed 17 makes column 0 an
    # incomplete column too.
    rng = np.random.default_rng(16)
    x = rng.integers(0, 5, size=(40, 3)).astype(float)
    x[rng.random(x.shape) < 0.1] = np.nan
    x[0] = np.nan
    return x


TEXTS = pd.DataFrame({"a": [1.0, 2.0], "s": ["x", "y"]})
REFUSED = [
    (dask_array(ARRAY), {"mode": "GM", "variance": 0.2}, "MNAR mode 'GM' with variance > 0 cannot run on a Dask"),
    (dask_array(ARRAY), {"mechanism": "MAR", "variance": 0.2}, "MAR mode 'GM' with variance > 0 .*replay"),
    (dask_array(ARRAY), {"mode": "BLOCK"}, "mode 'BLOCK' cannot run .*cell by cell.*available on a Dask"),
    (dask_array(ARRAY), {"mode": "BLOB"}, "mode 'BLOB' cannot run .*no approximation"),
    (da.from_array(make_replayed(), chunks=(7, 3)), {"mechanism": "MAR", "mode": "MAX", "random_state": 17},
     "column 0 both an incomplete column and the driver"),
    (dd.from_pandas(TEXTS, npartitions=1), {}, "column 's' holds text values .*global pass over those values"),
    (dd.from_pandas(TEXTS.astype({"s": "category"}), npartitions=1), {}, "holds category values .*distinct"),
    (da.from_array(np.array([[1, "a"], [2, "b"]], dtype=object), chunks=1), {}, "column 0 holds object values"),
    (da.from_array(np.where(np.arange(10)[:, None] == 3, np.inf, np.ones((10, 2))), chunks=4), {"mode": "GM"},
     "cannot use column 0: it holds an infinite value"),
]


@pytest.mark.parametrize("data, kwargs, message", REFUSED)
def test_what_cannot_be_exact_is_refused_with_the_reason(data, kwargs, message):
    kwargs = {"random_state": 0, **kwargs}
    with pytest.raises(ValueError, match=message):
        lacuna_kit.ampute(data, 0.3, **kwargs)


def test_a_plan_refuses_more_blobs_than_the_collection_has_cells():
    # The rows of a frame's partitions are known only from the counting pass.
    for data in (dask_array(ARRAY), dask_frame(FRAME)):
        cells = ROWS * data.shape[1]
        assert not lacuna_kit.plan(data, 0.3, mode="BLOB", n_blobs=cells, random_state=0).known
        with pytest.raises(ValueError, match=f"number of cells, {cells} .*got {cells + 1}"):
            lacuna_kit.plan(data, 0.3, mode="BLOB", n_blobs=cells + 1, random_state=0)


def test_other_dask_collections_are_refused_by_kind():
    with pytest.raises(TypeError, match="2-D dask.array.Array or a dask.dataframe.DataFrame"):
        lacuna_kit.ampute(da.ones(10, chunks=5), 0.3, random_state=0)
    with pytest.raises(TypeError, match="2-D dask.array.Array"):
        lacuna_kit.ampute(dd.from_pandas(FRAME["x"], npartitions=2), 0.3, random_state=0)


def test_the_kit_imports_no_dask_for_in_memory_data():
    code = ("import sys, numpy as np, lacuna_kit; lacuna_kit.ampute(np.ones((4, 2)), 0.5, random_state=1); "
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"
