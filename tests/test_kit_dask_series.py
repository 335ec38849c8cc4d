"""Time series on a Dask array [samples, steps, features] chunked along samples: points, runs
and dropout give the cells, values, mask, warnings and plan of the in-memory call on the
computed array with the same seed, whatever the chunks; chunks along steps or features are
refused."""

import warnings

import numpy as np
import pytest

from support.legs import ordinary_legs_only

pytestmark = [ordinary_legs_only, pytest.mark.usefixtures("dask_client")]

da = pytest.importorskip("dask.array", reason="dask[array] is not installed (pip install lacuna[dask])")
pytest.importorskip("distributed", reason="distributed is not installed (pip install lacuna[dask])")

import lacuna_kit  # noqa: E402
from lacuna_kit import _series_dask  # noqa: E402

SAMPLES, STEPS, FEATURES = 23, 13, 3
# Uneven chunks, empty ones, one sample alone, and one chunk.
CHUNKINGS = [(23,), (5, 0, 1, 9, 8), (1,) * 23]


def series_array(dtype=np.float64):
    rng = np.random.default_rng(31)
    a = rng.normal(size=(SAMPLES, STEPS, FEATURES))
    if dtype != np.float64:
        return rng.integers(0, 9, size=a.shape).astype(dtype)
    a[rng.random(a.shape) < 0.08] = np.nan
    for _ in range(12):  # gaps of a few steps
        s, t, f = rng.integers(SAMPLES), rng.integers(STEPS), rng.integers(FEATURES)
        a[s, t:t + 3, f] = np.nan
    return a


def both(a, chunks, **kw):
    """The in-memory call and the Dask one (computed), each with its warnings' messages."""
    with warnings.catch_warnings(record=True) as memory_warned:
        warnings.simplefilter("always")
        expected = lacuna_kit.ampute(a, return_mask=True, random_state=17, **kw)
    lazy = da.from_array(a, chunks=(chunks, -1, -1))
    with warnings.catch_warnings(record=True) as dask_warned:
        warnings.simplefilter("always")
        result, mask = lacuna_kit.ampute(lazy, return_mask=True, random_state=17, **kw)
    assert isinstance(result, da.Array) and isinstance(mask, da.Array)
    got = (result.compute(), mask.compute())
    return expected, got, [str(w.message) for w in memory_warned], [str(w.message) for w in dask_warned]


CASES = [
    ("runs", dict(missing_rate=0.3, mechanism="MCAR", gaps="runs", run_length=3)),
    ("runs with a short run", dict(missing_rate=0.41, mechanism="MCAR", gaps="runs",
                                   run_length=4, features=[0, 2])),
    ("runs that run out of room", dict(missing_rate=0.9, mechanism="MCAR", gaps="runs",
                                       run_length=5)),
    ("every slot a run", dict(missing_rate=0.2, mechanism="MCAR", gaps="runs", run_length=1)),
    ("one run per series", dict(missing_rate=0.12, mechanism="MCAR", gaps="runs", run_length=3,
                                one_run_per_series=True, features=[0, 2])),
    ("one run per series out of room", dict(missing_rate=0.5, mechanism="MCAR", gaps="runs",
                                            run_length=4, one_run_per_series=True)),
    ("dropout", dict(missing_rate=0.35, mechanism="MCAR", gaps="dropout")),
    ("dropout past the drawn steps", dict(missing_rate=0.95, mechanism="MCAR", gaps="dropout",
                                          features=[1])),
    ("points MCAR", dict(missing_rate=0.3, mechanism="MCAR")),
    ("points MNAR MAX", dict(missing_rate=0.25, mechanism="MNAR", mode="MAX", features=[0, 1])),
]


@pytest.mark.parametrize("chunks", CHUNKINGS, ids=["one chunk", "uneven", "one sample each"])
@pytest.mark.parametrize("name, kw", CASES, ids=[c[0] for c in CASES])
def test_dask_along_samples_is_the_in_memory_call(name, kw, chunks):
    a = series_array()
    (expected, expected_mask), (result, mask), memory_warned, dask_warned = both(a, chunks, **kw)
    np.testing.assert_array_equal(mask, expected_mask)
    np.testing.assert_array_equal(result, expected)
    assert result.dtype == expected.dtype
    assert dask_warned == memory_warned
    if name in ("runs that run out of room", "one run per series out of room"):
        assert any("only" in m for m in dask_warned)  # the case does fall short
    if kw.get("gaps") == "runs" or kw.get("gaps") == "dropout":
        with warnings.catch_warnings(record=True) as plan_warned:
            warnings.simplefilter("always")
            plan = lacuna_kit.plan(da.from_array(a, chunks=(chunks, -1, -1)), random_state=17,
                                   **kw)
            assert plan == lacuna_kit.plan(a, random_state=17, **kw)
        assert plan.cells == {f: int(expected_mask[:, :, f].sum()) for f in range(FEATURES)}
        assert [str(w.message) for w in plan_warned] == memory_warned * 2


def test_integer_arrays_and_the_result_without_mask():
    a = series_array(np.int32)
    lazy = da.from_array(a, chunks=((4, 19), -1, -1))
    out = lacuna_kit.ampute(lazy, 0.3, "MCAR", gaps="runs", run_length=2, random_state=5)
    expected = lacuna_kit.ampute(a, 0.3, "MCAR", gaps="runs", run_length=2, random_state=5)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out.compute(), expected)


@pytest.mark.parametrize("gaps", [{"gaps": "runs", "run_length": 2}, {"gaps": "dropout"}])
def test_arrays_without_steps_lose_nothing(gaps):
    a = np.zeros((3, 0, 2))
    lazy = da.from_array(a, chunks=(1, -1, -1))
    for data in (a, lazy):
        result, mask = lacuna_kit.ampute(data, 0.3, "MCAR", random_state=1, return_mask=True,
                                         **gaps)
        assert result.shape == mask.shape == a.shape


def test_ties_at_the_cut_go_to_the_earlier_feature_then_item(monkeypatch):
    # Every slot keyed 0 (the blocks run here, where the stand-ins apply): 24 slots (6 samples
    # of 4 steps, 2 features, runs of 2), 12 runs, all tied at the cut; the runs are the 12
    # earliest slots by (feature, item), all of feature 0 across the three blocks, the last
    # one item 21 (sample 5, step 1).
    import dask

    a = np.zeros((6, 4, 2))
    lazy = da.from_array(a, chunks=((2, 2, 2), -1, -1))

    def keys(**kw):
        return np.zeros(kw["present"].shape[0] // 2 * len(kw["features"]), dtype=np.uint64)

    def ties(**kw):
        first, samples = kw["first_sample"], kw["present"].shape[0] // 4
        return np.array([(f, (first + s) * 4 + j) for f in kw["features"]
                         for s in range(samples) for j in (0, 1)], dtype=np.uint64)

    monkeypatch.setattr(_series_dask._native, "run_slot_keys", keys)
    monkeypatch.setattr(_series_dask._native, "run_ties", ties)
    with dask.config.set(scheduler="synchronous"):
        plan = _series_dask.series_plan(lazy, "RUNS", [0, 1], 2, 0.5, seed=3, stacklevel=1)
    assert plan.cut == (0, 0, 21)


@pytest.mark.parametrize("make, error, message", [
    (lambda a: da.from_array(a, chunks=(5, 4, -1)), ValueError,
     r"chunked along samples only .* rechunk with data.rechunk\(\{1: -1, 2: -1\}\)"),
    (lambda a: da.from_array(a, chunks=(5, -1, 1)), ValueError, r"chunked along samples only"),
    (lambda a: da.from_array(a[:, :, 0], chunks=(5, -1)), ValueError,
     r"time series on Dask take a 3-D dask.array.Array"),
])
def test_chunks_along_steps_or_features_are_refused(make, error, message):
    lazy = make(series_array())
    for call in (lambda: lacuna_kit.ampute(lazy, 0.2, "MCAR", gaps="runs", run_length=2,
                                           time_axis=0 if lazy.ndim == 2 else None),
                 lambda: lacuna_kit.plan(lazy, 0.2, "MCAR", gaps="dropout",
                                         time_axis=0 if lazy.ndim == 2 else None)):
        with pytest.raises(error, match=message):
            call()
