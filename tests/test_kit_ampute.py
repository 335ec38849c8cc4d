"""lacuna_kit.ampute end to end, through the kit's native module: the table form is the
generators' cells on the numeric image, the per-column form removes exact counts in each
column's own order, and what a user saw go wrong with raw DataFrames is gone."""

from __future__ import annotations

import datetime as dt
import struct
import warnings

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("lacuna_kit._native", reason="the kit's native module is not built")

import lacuna  # noqa: E402
import lacuna_kit  # noqa: E402
from support.kit_columns import CASES  # noqa: E402
from lacuna_kit import ShortfallWarning, ampute  # noqa: E402
from lacuna_kit._image import numeric_image  # noqa: E402
from lacuna_kit._table import describe  # noqa: E402


def everyday_frame(rows: int = 24, seed: int = 3) -> pd.DataFrame:
    """A realistic frame: named string index, floats with NaN, nullable ints with NA, text,
    an ordered category, dates with NaT."""
    rng = np.random.default_rng(seed)
    income = rng.normal(50, 10, rows).round(1)
    income[[2, 9]] = np.nan
    age = pd.array(rng.integers(18, 90, rows), dtype="Int64")
    age[[4, 5]] = pd.NA
    city = rng.choice(["Oslo", "Lima", "Pune", "Kyiv", "Åre"], rows).astype(object)
    city[7] = None
    size = pd.Categorical(rng.choice(["S", "M", "L"], rows), categories=["S", "M", "L"],
                          ordered=True)
    joined = pd.Series(pd.to_datetime("2020-01-01") + pd.to_timedelta(rng.integers(0, 900, rows),
                                                                       unit="D"))
    joined[11] = pd.NaT
    # Arrays, not Series: a Series would be aligned on the named index and come out all missing.
    frame = pd.DataFrame({"income": income, "age": age, "city": city, "size": size,
                          "joined": joined.to_numpy()},
                         index=pd.Index([f"p{i:02}" for i in range(rows)], name="person"))
    # An object column, also where pandas 3 would infer its str dtype from the texts.
    frame["city"] = pd.Series(city, index=frame.index, dtype=object)
    frame.attrs["survey"] = 2024
    return frame


def quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


TABLE_CASES = [
    ("MNAR", "GM", {}), ("MNAR", "GM", {"mean": 0.2, "variance": 0.3}), ("MNAR", "MAX", {}),
    ("MNAR", "MIN", {}), ("MNAR", "BLOCK", {"block_size": (0.4, 0.3)}),
    ("MNAR", "BLOB", {"n_blobs": 2}), ("MAR", "GM", {}), ("MAR", "MAX", {}),
    ("MAR", "MIN", {}), ("MAR", "GM", {"variance": 0.5}),
]


@pytest.mark.parametrize("mechanism, mode, extra", TABLE_CASES,
                         ids=[f"{m}-{mode}-{len(e)}" for m, mode, e in TABLE_CASES])
@pytest.mark.parametrize("rate", [0.1, 0.3])
def test_table_form_is_the_generators_cells_on_the_image(mechanism, mode, extra, rate):
    frame = everyday_frame()
    image = numeric_image(describe(frame))
    generator = getattr(lacuna, mechanism)(mode=mode, random_seed=11, **extra)
    expected = quiet(generator, image.copy(), rate)
    out, mask = quiet(ampute, frame, rate, mechanism, mode=mode.lower(), random_state=11,
                      return_mask=True, **extra)
    np.testing.assert_array_equal(mask, np.isnan(expected) & ~np.isnan(image))
    np.testing.assert_array_equal(out.isna().to_numpy(), frame.isna().to_numpy() | mask)
    # A float64 array: on the array itself.
    array = np.random.default_rng(4).normal(size=(30, 4))
    array[3, 1] = np.nan
    expected = quiet(getattr(lacuna, mechanism)(mode=mode, random_seed=5, **extra), array, rate)
    out = quiet(ampute, array, rate, mechanism, mode=mode, random_state=5, **extra)
    np.testing.assert_array_equal(out.view(np.uint64), expected.view(np.uint64))


def _expected_picks(ranks, count, largest):
    present = [r for r in range(len(ranks)) if not np.isnan(ranks[r])]
    present.sort(key=lambda r: (-ranks[r] if largest else ranks[r], r))  # ties: earlier row
    return sorted(present[:count])


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
@pytest.mark.parametrize("mode", ["MAX", "MIN"])
def test_per_column_max_and_min_follow_each_dtypes_order(case, mode):
    series = case.make()
    out, mask = ampute(series, 0.5, mode=mode, random_state=0, return_mask=True)
    present = int(np.sum(~np.isnan(case.ranks)))
    want = _expected_picks(case.ranks, int(np.floor(present * 0.5 + 0.5)), mode == "MAX")
    assert np.flatnonzero(mask).tolist() == want
    assert all(case.missing(out.iloc[r]) for r in want)


def test_per_column_form_counts_exactly_and_leaves_unlisted_columns_alone():
    frame = everyday_frame(rows=100)
    rates = {"income": 0.07, "city": 0.5, "joined": 0.125}
    for mechanism, mode in [("MNAR", "MAX"), ("MNAR", "GM"), ("MCAR", None), ("MAR", "MIN")]:
        out, mask = ampute(frame, rates, mechanism, mode=mode, random_state=2, return_mask=True)
        for label, rate in rates.items():
            present = int(frame[label].notna().sum())
            assert mask[:, frame.columns.get_loc(label)].sum() == np.floor(present * rate + 0.5)
        for label in ("age", "size"):
            assert not mask[:, frame.columns.get_loc(label)].any()
            pd.testing.assert_series_equal(out[label], frame[label])


def test_columns_list_means_one_rate_for_each_listed_column():
    frame = everyday_frame()
    by_list = ampute(frame, 0.3, "MCAR", columns=["income", "city"], random_state=9,
                     return_mask=True)[1]
    by_mapping = ampute(frame, {"income": 0.3, "city": 0.3}, "MCAR", random_state=9,
                        return_mask=True)[1]
    np.testing.assert_array_equal(by_list, by_mapping)


def test_per_column_mar_removes_by_the_most_correlated_unlisted_column():
    rng = np.random.default_rng(6)
    driver = rng.normal(size=60)
    frame = pd.DataFrame({"noise": rng.normal(size=60), "target": rng.normal(size=60),
                          "driver": -3 * driver + 1})
    frame.loc[frame.index[:3], "driver"] = np.nan
    frame["target"] = driver + 0.01 * frame["noise"]
    _, mask = ampute(frame, {"target": 0.2}, "MAR", mode="MAX", random_state=0, return_mask=True)
    rows = np.flatnonzero(mask[:, 1])
    candidates = frame["driver"].iloc[3:]
    assert sorted(rows) == sorted(candidates.nlargest(12).index.tolist())
    # Rows whose driver is missing are never candidates: asking for every cell falls short.
    with pytest.warns(ShortfallWarning, match=r"removed 57 of the 60 requested cells: no "
                      r"candidate cell was left \(a row whose driver value is missing"):
        ampute(frame, {"target": 1.0}, "MAR", mode="MAX", random_state=0)


def test_a_row_may_lose_every_listed_cell_in_the_per_column_form():
    array = np.arange(20, dtype=float).reshape(10, 2)
    out = ampute(array, 1.0, "MNAR", columns=[0, 1], mode="MAX", random_state=0)
    assert np.isnan(out).all()


def test_shortfalls_warn_with_both_numbers_and_the_reason():
    array = np.random.default_rng(2).normal(size=(10, 2))
    with pytest.warns(ShortfallWarning, match=r"removed 8 of the 19 requested cells: the cap "
                      r"max_missing_per_column=0.8 lowered the rate to 8 cells"):
        out = ampute(array, 0.95, "MNAR", mode="MAX", random_state=1)
    assert np.isnan(out).sum() == 8
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ShortfallWarning):
            ampute(array, 0.95, "MNAR", mode="MAX", random_state=1)


def test_blob_overlap_is_reported():
    array = np.random.default_rng(3).normal(size=(60, 8))
    for seed in range(40):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            out = ampute(array, 0.3, "MNAR", mode="BLOB", n_blobs=6, random_state=seed)
        if np.isnan(out).sum() < 144:
            assert [w.category for w in caught] == [ShortfallWarning]
            assert f"removed {np.isnan(out).sum()} of the 144 requested cells" in \
                str(caught[0].message)
            assert "overlapped" in str(caught[0].message)
            return
    pytest.fail("no seed made blobs overlap")


def test_mar_table_form_that_cannot_reach_its_target_is_a_value_error():
    array = np.arange(20, dtype=float).reshape(10, 2)
    array[[0, 1], 0] = np.nan
    array[[8, 9], 1] = np.nan
    with pytest.raises(ValueError, match="incomplete columns ran out of cells"):
        ampute(array, 0.5, "MAR", mode="MAX", max_missing_per_column=1.0, random_state=0)


def test_random_state_kinds():
    frame = everyday_frame()
    first = ampute(frame, 0.2, mode="MAX", random_state=42, return_mask=True)[1]
    again = ampute(frame, 0.2, mode="MAX", random_state=42, return_mask=True)[1]
    np.testing.assert_array_equal(first, again)
    rng = np.random.default_rng(0)
    seed = int(np.random.default_rng(0).integers(0, 2**64, dtype=np.uint64))
    by_generator = ampute(frame, 0.2, "MCAR", random_state=rng, return_mask=True)[1]
    by_seed = ampute(frame, 0.2, "MCAR", random_state=seed, return_mask=True)[1]
    np.testing.assert_array_equal(by_generator, by_seed)
    second = ampute(frame, 0.2, "MCAR", random_state=rng, return_mask=True)[1]
    assert not np.array_equal(by_generator, second)  # the generator moved on by one draw


def test_panic_exception_is_the_librarys_one_class():
    assert lacuna_kit.PanicException is lacuna_kit._native.PanicException
    assert issubclass(lacuna_kit.PanicException, BaseException)
    assert not issubclass(lacuna_kit.PanicException, Exception)
    with pytest.raises(lacuna_kit.PanicException):
        quiet(lacuna.MNAR(variance=float("nan"), random_seed=1), np.ones((6, 3)) * [1, 2, 3],
              0.3)


# What a new user saw go wrong with raw DataFrames, each through the kit.

def test_everyday_frame_keeps_index_labels_dtypes_and_missing_values():
    frame = everyday_frame()
    frame.columns = pd.MultiIndex.from_tuples([("money", 1), ("person", 2), ("place", 3),
                                               ("person", 4), ("time", 5)], names=["kind", "n"])
    before = frame.copy(deep=True)
    out, mask = ampute(frame, 0.25, "MNAR", mode="MAX", random_state=5, return_mask=True)
    assert out.index.equals(frame.index) and out.index.name == "person"
    assert out.columns.equals(frame.columns) and out.attrs == {"survey": 2024}
    assert out.dtypes.tolist() == frame.dtypes.tolist()
    assert out[("place", 3)].iloc[7] is None          # a None already there stays missing
    assert "None" not in set(out[("place", 3)].dropna())
    assert out[("person", 2)].isna().iloc[[4, 5]].all()
    assert out[("time", 5)].isna().iloc[11]
    assert mask.dtype == bool and mask.shape == frame.shape
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("mechanism, mode", [("MNAR", "MAX"), ("MAR", "MIN"), ("MCAR", None)])
def test_float_and_int_columns_keep_their_bits_and_share_nothing_with_the_caller(mechanism, mode):
    rng = np.random.default_rng(6)
    floats = rng.normal(size=(40, 3))
    floats[5, 1] = struct.unpack("<d", struct.pack("<Q", 0xFFF0000000000BAD))[0]  # a NaN with a payload
    one_block = pd.DataFrame(floats, columns=["a", "b", "c"], index=np.arange(40) * 2)
    mixed = pd.DataFrame({"a": floats[:, 0], "n": rng.integers(-5, 5, 40), "b": floats[:, 1],
                          "t": rng.choice(["x", "y", "z"], 40).astype(object)})
    for frame in (one_block, mixed):
        before = frame.copy(deep=True)
        out, mask = quiet(ampute, frame, 0.3, mechanism, mode=mode, random_state=2, return_mask=True)
        pd.testing.assert_frame_equal(frame, before)
        for j, label in enumerate(frame.columns):
            if frame[label].dtype.kind not in "if":
                continue
            column = out[label].to_numpy()
            lost = frame[label].dtype.kind == "f" or mask[:, j].any()
            assert column.dtype == (np.float64 if lost else frame[label].dtype)
            assert not np.shares_memory(column, frame[label].to_numpy())
            expected = np.where(mask[:, j], np.nan, frame[label].to_numpy(dtype=np.float64))
            np.testing.assert_array_equal(column.astype(np.float64).view(np.uint64), expected.view(np.uint64))


# Every mechanism and mode of the kit, with each form of rate it takes (BLOCK and BLOB have no
# per-column form).
EVERY_MODE = [("MCAR", {}), ("MAR", {"mode": "MAX"}), ("MAR", {"mode": "MIN"}), ("MAR", {"mode": "GM"}),
              ("MAR", {"mode": "GM", "variance": 0.4}), ("MNAR", {"mode": "MAX"}),
              ("MNAR", {"mode": "MIN"}), ("MNAR", {"mode": "GM"}),
              ("MNAR", {"mode": "GM", "variance": 0.4}), ("MNAR", {"mode": "BLOCK"}),
              ("MNAR", {"mode": "BLOB", "n_blobs": 4})]
RATE_FORMS = [(mechanism, extra, form) for mechanism, extra in EVERY_MODE for form in ("scalar", "dict")
              if form == "scalar" or extra.get("mode") not in ("BLOCK", "BLOB")]


@pytest.mark.parametrize("mechanism, extra, form", RATE_FORMS,
                         ids=[f"{m}-{'-'.join(map(str, e.values()))}-{f}" for m, e, f in RATE_FORMS])
def test_cells_already_missing_keep_their_nan_bits(mechanism, extra, form):
    # A signaling NaN, R's NA (a payload) and a negative NaN, in a tenth of the cells, so that
    # a blob's neighbourhood search meets some of them.
    specials = np.array([0x7FF0000000000001, 0x7FF00000000007A2, 0xFFF8000000000000], dtype=np.uint64)
    rng = np.random.default_rng(12)
    array = rng.normal(size=(80, 5))
    bits = array.view(np.uint64)
    holes = rng.random(array.shape) < 0.1
    bits[holes] = specials[np.arange(holes.sum()) % 3]
    frame = pd.DataFrame(array.copy(), columns=list("abcde"))
    for data in (array, frame):
        names = list(frame.columns) if data is frame else list(range(5))
        rate = 0.6 if form == "scalar" else {names[0]: 0.5, names[2]: 0.3, names[4]: 0.6}
        out, mask = quiet(ampute, data, rate, mechanism, random_state=3, return_mask=True, **extra)
        assert mask.any() and not mask[holes].any()
        out_bits = np.asarray(out, dtype=np.float64).view(np.uint64)
        np.testing.assert_array_equal(out_bits[~mask], bits[~mask])
        assert np.isnan(np.asarray(out, dtype=np.float64)[mask]).all()


def test_nullable_ints_and_booleans_order_as_numbers_not_texts():
    frame = pd.DataFrame({"n": pd.array([9, 10, pd.NA, 2], dtype="Int64"),
                          "b": pd.array([True, pd.NA, False, True], dtype="boolean")})
    out = ampute(frame, {"n": 0.34, "b": 0.34}, mode="MAX", random_state=0)
    assert out["n"].isna().tolist() == [False, True, True, False]  # 10 is the largest
    assert out["b"].isna().tolist() == [True, True, False, False]
    assert set(out["b"].dropna()) == {False, True} and out["b"].dtype == "boolean"


@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.bool_])
def test_arrays_come_back_as_float_arrays(dtype):
    array = (np.arange(40).reshape(20, 2) % 3).astype(dtype)
    out = ampute(array, 0.2, "MCAR", random_state=1)
    assert out.dtype == (np.float32 if dtype == np.float32 else np.float64)
    assert np.isnan(out).sum() == 8


def test_one_dimensional_inputs():
    values = np.arange(10, dtype=float)
    out, mask = ampute(values, 0.3, "MNAR", mode="MAX", random_state=0, return_mask=True)
    assert out.shape == (10,) and mask.shape == (10,) and mask[-3:].all() and mask.sum() == 3
    series = pd.Series(values, index=list("abcdefghij"), name="v")
    out = ampute(series, 0.3, "MCAR", random_state=0)
    assert out.index.equals(series.index) and out.name == "v" and out.isna().sum() == 3


def test_polars_frames():
    pl = pytest.importorskip("polars", reason="polars is not installed in this environment")
    frame = pl.DataFrame({"x": [float(i) for i in range(10)], "n": list(range(10)),
                          "s": [f"t{i}" for i in range(10)],
                          "d": [dt.date(2020, 1, i + 1) for i in range(10)]})
    out, mask = ampute(frame, 0.2, "MNAR", mode="MAX", random_state=3, return_mask=True)
    assert isinstance(out, pl.DataFrame) and out.schema == frame.schema
    np.testing.assert_array_equal(out.select(pl.all().is_null()).to_numpy(), mask)
    assert mask.sum() == 8
