"""Response patterns (``patterns=``) on Dask collections: the rows, values, dtypes, warnings and
plan of the single-machine call on the computed table with the same seed, whatever the
partitioning; the groups' boundaries and the cuts found again by narrowing rounds; ties of the
order key at a cut resolved across blocks; every refusal before any work."""

import re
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
from lacuna_kit import _native, _pattern_blocks, _plan  # noqa: E402
from lacuna_kit._patterns import check_call  # noqa: E402
from lacuna_kit._table import describe  # noqa: E402


ROWS = 61
SIZES = [9, 0, 1, 30, 0, 21]  # empty partitions, one of one row, uneven ones
QUANTITIES = ["n", "x", "flag", "when", "k", "spare"]


def make_frame():
    rng = np.random.default_rng(7)
    df = pd.DataFrame({
        "n": rng.integers(0, 4, ROWS),  # numpy ints: float64 once a cell goes
        "x": np.where(rng.random(ROWS) < 0.1, np.nan, np.round(rng.normal(size=ROWS), 1)),
        "name": [f"p{i}" for i in range(ROWS)],  # texts no pattern uses
        "flag": rng.random(ROWS) < 0.5,  # numpy bool: nullable boolean once a cell goes
        "when": pd.to_datetime("2024-01-01") + pd.to_timedelta(rng.integers(0, 9, ROWS), unit="D"),
        "note": np.where(rng.random(ROWS) < 0.2, None, "t"),  # object texts
        "k": pd.array(np.where(rng.random(ROWS) < 0.1, None, rng.integers(0, 6, ROWS)), dtype="Int64"),
        "spare": np.where(rng.random(ROWS) < 0.15, np.nan, rng.normal(size=ROWS)),
    }, index=pd.Index([f"r{i}" for i in range(ROWS)], name="id"))
    return df.astype({"note": object})  # pandas 3 would make it a string column


FRAME = make_frame()
ARRAY = np.column_stack([FRAME[c].astype("float64").to_numpy() if c != "when" else
                         FRAME[c].astype("int64").to_numpy() / 1e9 for c in QUANTITIES])
Y = np.round(np.random.default_rng(3).normal(size=ROWS), 1)
Y[17] = np.nan  # a row that no pattern weighing y can take


def dask_array(x, sizes=SIZES):
    return da.from_array(x, chunks=(tuple(sizes), (4, x.shape[1] - 4)))  # split across the columns too


def dask_frame(df, sizes=SIZES):
    # Partitions from a function: unknown divisions and lengths, which cost the counting pass.
    edges = np.cumsum([0] + sizes)
    parts = [df[a:b] for a, b in zip(edges[:-1], edges[1:])]
    return dd.from_map(parts.__getitem__, range(len(parts)), meta=df.iloc[:0], enforce_metadata=False)


# Each case: patterns by label (array columns by their position in QUANTITIES), with "y" the
# outside driver. MCAR, MAR (default weights too), MNAR and MAR+MNAR, every shape, a zero weight
# on a column with gaps (not used), a binary driver at a strength that ties its rows' keys.
CASES = {
    "mixed": [{"incomplete": ["x"], "freq": 0.4, "weights": {"n": 1.0, "y": -2.0}, "shape": "MID"},
              {"incomplete": ["k", "when"], "freq": 0.35, "mechanism": "MNAR", "shape": "TAIL", "strength": 3.0},
              {"incomplete": ["n"], "freq": 0.25, "mechanism": "mcar"}],
    "weighted": [{"incomplete": ["x", "k"], "freq": 0.5, "mechanism": "MAR+MNAR",
                  "weights": {"x": 1.0, "flag": 2.0, "spare": 0.0}, "shape": "LEFT"},
                 {"incomplete": ["when"], "freq": 0.5, "weights": {"flag": 1.0}, "strength": 1e300}],
    "defaults": [{"incomplete": ["x"]}, {"incomplete": ["n", "k"], "mechanism": "MNAR"}],
    "monotone": lacuna_kit.monotone_patterns(["n", "x", "k"], weights={"when": 1.0, "y": 0.5}),
}
UNITS = [("rows", 0.45), ("cells", 0.08)]


def for_kind(patterns, kind):
    if kind == "frame":
        return patterns

    def at(label):
        return QUANTITIES.index(label) if label in QUANTITIES else label

    return [{key: ([at(c) for c in v] if key == "incomplete" else
                   {at(d): w for d, w in v.items()} if key == "weights" else v)
             for key, v in p.items()} for p in patterns]


def outside(kind):
    # A frame's Series is aligned on its index (given here in another order); an array takes a
    # Series by position.
    return {"y": pd.Series(Y, index=FRAME.index)[::-1] if kind == "frame" else pd.Series(Y)}


def run(call, data, rate, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = call(data, rate, **kwargs)
    return out, [(w.category, str(w.message), w.filename) for w in caught]


def check_same(kind, patterns, rate, unit, seed=2024, lazy=None):
    lazy = lazy if lazy is not None else dask_array(ARRAY) if kind == "array" else dask_frame(FRAME)
    data = lazy.compute()  # as Dask gives it back
    kwargs = {"patterns": for_kind(patterns, kind), "rate_unit": unit, "drivers": outside(kind),
              "random_state": seed}
    (expected, expected_mask), expected_warnings = run(lacuna_kit.ampute, data, rate, return_mask=True, **kwargs)
    (result, mask), got_warnings = run(lacuna_kit.ampute, lazy, rate, return_mask=True, **kwargs)
    assert got_warnings == expected_warnings
    assert isinstance(mask, da.Array) and expected_mask.any()
    got, got_mask = result.compute(), mask.compute()
    np.testing.assert_array_equal(got_mask, expected_mask)
    if kind == "array":
        assert isinstance(result, da.Array) and result.chunks == lazy.chunks
        np.testing.assert_array_equal(got, expected)
    else:
        assert isinstance(result, dd.DataFrame) and result.npartitions == lazy.npartitions
        assert dict(result.dtypes) == dict(expected.dtypes)  # known before computing
        pd.testing.assert_frame_equal(got, expected)
    on_dask, plan_warnings = run(lacuna_kit.plan, lazy, rate, **kwargs)
    assert (on_dask, plan_warnings) == run(lacuna_kit.plan, data, rate, **kwargs)
    assert on_dask.target == int(expected_mask.sum())
    return expected_mask


@pytest.mark.parametrize("unit, rate", UNITS)
@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("kind", ["array", "frame"])
def test_the_rows_values_warnings_and_plan_of_the_single_machine_call(kind, case, unit, rate):
    check_same(kind, CASES[case], rate, unit)


def count_computations(monkeypatch):
    computed = []
    compute = dask.compute

    def counting(*args, **kwargs):
        computed.append(1)
        return compute(*args, **kwargs)

    monkeypatch.setattr(dask, "compute", counting)
    return computed


@pytest.mark.parametrize("kind", ["array", "frame"])
def test_groups_and_cuts_found_by_narrowing_rounds(kind, monkeypatch):
    # Samples of 2 keys per block and ranges handed over only when at most 3 candidates are left:
    # the boundaries and cuts are narrowed down pass by pass, blocks answering apart.
    monkeypatch.setattr(_pattern_blocks, "SAMPLE", 2)
    monkeypatch.setattr(_pattern_blocks, "COLLECT", 3)
    sizes = [13, 2, 0, 25, 21]
    lazy = dask_array(ARRAY, sizes) if kind == "array" else dask_frame(FRAME, sizes)
    for case in ("mixed", "defaults"):
        computed = count_computations(monkeypatch)
        check_same(kind, CASES[case], 0.45, "rows", seed=99, lazy=lazy)
        # more passes than the 6 (a frame: 7) of ampute and 5 (6) of plan with selections at once
        assert len(computed) > (11 if kind == "array" else 13)


def test_the_passes_over_the_collection(monkeypatch):
    # Stated in the docs: a frame's counting pass, then 6 passes (5 for a plan) when every
    # selection is handed over at once; an array of known chunks needs no counting pass.
    computed = count_computations(monkeypatch)
    patterns = CASES["mixed"]
    for kind, lazy, passes in (("frame", dask_frame(FRAME), 7), ("array", dask_array(ARRAY), 6)):
        kwargs = {"patterns": for_kind(patterns, kind), "drivers": outside(kind), "random_state": 5}
        computed.clear()
        lacuna_kit.ampute(lazy, 0.45, **kwargs)
        assert len(computed) == passes, kind
        computed.clear()
        lacuna_kit.plan(lazy, 0.45, **kwargs)
        assert len(computed) == passes - 1, kind


def test_ties_of_the_order_key_at_the_cut_go_by_noise_key_then_row_across_blocks():
    # At strength 1e300 the logit of the noise is lost in the rounding of the key: the rows of a
    # level of the binary driver share their order key, and the cut falls among them.
    level = np.repeat([0.0, 1.0, 0.0, 1.0], [12, 20, 9, 19])
    x = np.column_stack([level, np.arange(level.size, dtype=float)])
    sizes = [7, 0, 25, 1, 27]
    patterns = [{"incomplete": [1], "weights": {0: 1.0}, "strength": 1e300}]
    settings = check_call(describe(x), 0.3, "MNAR", patterns, None, None)
    edges = np.cumsum([0] + sizes)
    blocks = [x[a:b] for a, b in zip(edges[:-1], edges[1:])]
    layout = _pattern_blocks.pattern_layout(describe(x), _plan.Blocks(blocks), settings, 8)
    order, _, _ = layout.work.cuts[0]
    (mean, sd, _), = layout.work.standard[0]  # the driver's, then the score's standardisation
    keys = _native.pattern_keys(8, 0, np.arange(x.shape[0]), (level - mean) / sd, "RIGHT", 1e300,
                                *layout.work.z[0])
    expected = lacuna_kit.ampute(x, 0.3, patterns=patterns, random_state=8, return_mask=True)[1]
    tied = keys.order == order
    # the rows at the cut's order key lie in several blocks, some amputed and some not
    assert len({np.searchsorted(edges, r, side="right") for r in np.flatnonzero(tied)}) > 1
    assert expected[tied, 1].any() and not expected[tied, 1].all()
    marked = [_pattern_blocks.mark_pattern_block(b, p, layout.work) for b, p in zip(blocks, layout.places)]
    np.testing.assert_array_equal(np.concatenate(marked), expected)
    mask = lacuna_kit.ampute(da.from_array(x, chunks=(tuple(sizes), 2)), 0.3, patterns=patterns,
                             random_state=8, return_mask=True)[1]
    np.testing.assert_array_equal(mask.compute(), expected)


def boom(*_):
    raise RuntimeError("the collection was computed")


POISONED_ARRAY = da.from_delayed(dask.delayed(boom)(), shape=(ROWS, len(QUANTITIES)), dtype=float)
POISONED_FRAME = dd.from_map(boom, range(2), meta=FRAME.iloc[:0], enforce_metadata=False)
MCAR_X = [{"incomplete": ["x"], "mechanism": "MCAR"}]
ARGUMENT_REFUSALS = [
    ({"patterns": [{"incomplete": ["x"], "when": 1}]}, ValueError, "unknown key 'when'"),
    ({"patterns": [{"incomplete": ["x"], "freq": 0.5}, {"incomplete": ["n"], "freq": 0.4}]}, ValueError, "sum to 1"),
    ({"patterns": MCAR_X, "mode": "MAX"}, ValueError, "mode is not taken"),
    ({"patterns": MCAR_X, "rate_unit": "percent"}, ValueError, "rate_unit"),
    ({"patterns": MCAR_X, "return_mask": 1}, TypeError, "return_mask must be True or False"),
    ({"patterns": MCAR_X, "random_state": -1}, ValueError, "random_state"),
    ({"patterns": [{"incomplete": ["x"], "weights": {"y": 1.0}}], "drivers": {"y": np.full(ROWS, np.inf)}},
     ValueError, "infinite value"),
    ({"patterns": [{"incomplete": ["x"], "weights": {"y": 1.0}}], "drivers": {"y": np.array(["a"] * ROWS)}},
     TypeError, "must hold numbers"),
]


@pytest.mark.parametrize("kwargs, error, message", ARGUMENT_REFUSALS)
def test_argument_refusals_come_before_any_work(kwargs, error, message):
    for kind, poisoned in (("array", POISONED_ARRAY), ("frame", POISONED_FRAME)):
        args = dict(kwargs, patterns=for_kind(kwargs["patterns"], kind))
        with pytest.raises(error, match=message):
            lacuna_kit.ampute(FRAME if kind == "frame" else ARRAY, 0.3, **args)
        with pytest.raises(error, match=message):
            lacuna_kit.ampute(poisoned, 0.3, **args)
        if "return_mask" not in args:
            with pytest.raises(error, match=message):
                lacuna_kit.plan(poisoned, 0.3, **args)
    # an outside driver of the wrong length: the array's rows are known at once
    with pytest.raises(ValueError, match="has 5 values; the table has 61 rows"):
        lacuna_kit.ampute(POISONED_ARRAY, 0.3, patterns=[{"incomplete": [1], "weights": {"y": 1}}],
                          drivers={"y": np.zeros(5)})


INFINITE = FRAME.assign(x=np.where(np.arange(ROWS) == 40, np.inf, FRAME["x"]))
VALUE_REFUSALS = [
    # refusals that need the values, as in memory, from the plan: before the result exists
    (INFINITE, {"patterns": MCAR_X}),
    (FRAME, {"patterns": [{"incomplete": ["x"], "freq": 1 - 1e-3}, {"incomplete": ["n"], "freq": 1e-3}]}),
    (FRAME, {"patterns": [{"incomplete": ["x"], "freq": 0.1, "mechanism": "MCAR"},
                          {"incomplete": ["n", "k"], "freq": 0.9, "mechanism": "MCAR"}],
             "rate_unit": "cells", "missing_rate": 0.2}),
    (FRAME, {"patterns": [{"incomplete": ["x"], "weights": {"y": 1.0}}], "drivers": {"y": np.zeros(5)}}),
    (FRAME, {"patterns": [{"incomplete": ["x"], "weights": {"y": 1.0}}],
             "drivers": {"y": pd.Series(Y, index=[f"s{i}" for i in range(ROWS)])}}),
    # a weight so large that a score overflows
    (FRAME, {"patterns": [{"incomplete": ["x"], "weights": {"n": 1.0, "k": 1.7e308}}]}),
]


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
@pytest.mark.parametrize("data, kwargs", VALUE_REFUSALS)
def test_refusals_that_need_the_values_are_those_in_memory(data, kwargs):
    kwargs = {"missing_rate": 0.3, "random_state": 1, **kwargs}
    rate = kwargs.pop("missing_rate")
    lazy = dask_frame(data)
    with pytest.raises(ValueError) as single:
        lacuna_kit.ampute(lazy.compute(), rate, **kwargs)
    for call in (lacuna_kit.ampute, lacuna_kit.plan):
        with pytest.raises(ValueError, match=re.escape(str(single.value))):
            call(lazy, rate, **kwargs)


def test_object_columns_of_texts_are_not_weighed_by_default():
    # Dask turns object columns into strings unless told not to; kept as objects, whether a
    # column holds numbers (a quantity, which MAR weighs by default) or texts is told by the
    # counting pass over the whole column, as in memory.
    with dask.config.set({"dataframe.convert-string": False}):
        lazy = dask_frame(FRAME)
        assert lazy.dtypes["note"] == object
        check_same("frame", CASES["defaults"], 0.45, "rows", lazy=lazy)


DASK_REFUSALS = [
    # columns whose image a partition cannot make on its own, when a pattern uses them
    ({"patterns": [{"incomplete": ["name"], "mechanism": "MCAR"}]}, FRAME,
     r"column 'name' holds text values .*\(a pattern uses it\)"),
    ({"patterns": [{"incomplete": ["x"], "weights": {"note": 1.0}}]}, FRAME,
     r"column 'note' holds object values \(object\).*\(a pattern uses it\)"),
    ({"patterns": [{"incomplete": ["x"]}]},
     FRAME.assign(note=np.array([1, None] * 30 + [2], dtype=object)).astype({"note": object}),
     r"column 'note' holds object values .*patterns\[0\] weighs it by default"),
    ({"patterns": [{"incomplete": ["x"]}]},
     FRAME.assign(name=FRAME["name"].astype(pd.CategoricalDtype(ordered=True))),
     r"column 'name' holds category values .*patterns\[0\] weighs it by default"),
]


@pytest.mark.parametrize("kwargs, data, message", DASK_REFUSALS)
def test_what_a_partition_cannot_read_alone_is_refused_when_used(kwargs, data, message):
    with dask.config.set({"dataframe.convert-string": False}):  # object columns kept
        lazy = dask_frame(data)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            lacuna_kit.ampute(lazy.compute(), 0.3, random_state=0, **kwargs)  # fine in memory
        with pytest.raises(ValueError, match=message):
            lacuna_kit.ampute(lazy, 0.3, random_state=0, **kwargs)
