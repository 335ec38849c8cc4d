"""lacuna_kit's containers and restoration: the result keeps the caller's kind, labels, index,
attrs and dtypes, puts each column's own missing value where the mask says, and never changes
the caller's object."""

from __future__ import annotations

import copy
import datetime as dt
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

from support.kit_columns import CASES, lost_dtype, mixed_frame
from lacuna_kit._restore import apply_mask
from lacuna_kit._table import describe

try:
    import pyarrow as pa
except ImportError:
    pa = None


def restore(data, mask):
    table = describe(data)
    return apply_mask(table, np.asarray(mask, dtype=bool).reshape(table.shape))


def buffers(series):
    """The NumPy arrays that hold a Series' values (and its mask or codes)."""
    array = series.array
    found = [getattr(array, name, None) for name in ("_data", "_mask", "_ndarray", "_codes")]
    return [a for a in found if isinstance(a, np.ndarray)] + [series.to_numpy()]


def assert_restored(original, out, mask):
    """Removed cells missing, cells already missing still missing, all other cells equal."""
    for j in range(original.shape[1]):
        before, after = original.iloc[:, j], out.iloc[:, j]
        was_missing = before.isna().to_numpy()
        np.testing.assert_array_equal(after.isna().to_numpy(), was_missing | mask[:, j])
        keep = ~(was_missing | mask[:, j])
        assert list(after[keep]) == list(before[keep]), original.columns[j]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_each_dtype_gets_its_own_missing_value(case):
    series = case.make()
    series.attrs["unit"] = "kg"
    series.index = pd.Index(list("vwxyz"), name="key")
    series.name = ("a", 1)
    before = series.copy(deep=True)
    mask = np.array([True, False, False, False, True])
    out = restore(series, mask)
    assert out.dtype == lost_dtype(case)
    assert case.missing(out.iloc[0]) and case.missing(out.iloc[4]), (out.iloc[0], out.iloc[4])
    assert out.index.equals(series.index) and out.index.name == "key"
    assert out.name == ("a", 1) and out.attrs == {"unit": "kg"}
    assert_restored(series.to_frame(), out.to_frame(), mask[:, None])
    assert not any(np.shares_memory(a, b) for a in buffers(out) for b in buffers(series))
    pd.testing.assert_series_equal(series, before)
    assert series.attrs == {"unit": "kg"}
    if isinstance(series.dtype, pd.CategoricalDtype):
        assert out.dtype == series.dtype  # same categories, same order


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_a_column_that_loses_nothing_keeps_its_dtype(case):
    series = case.make()
    out = restore(series, np.zeros(5, dtype=bool))
    pd.testing.assert_series_equal(out, series)
    assert out is not series


def test_frame_round_trip_keeps_labels_index_attrs_and_caller():
    frame = mixed_frame()
    before = frame.copy(deep=True)
    attrs = copy.deepcopy(frame.attrs)
    mask = np.random.default_rng(5).random(frame.shape) < 0.4
    mask[:, 2] = True  # the int column loses every cell
    out = restore(frame, mask)
    assert out.columns.equals(frame.columns) and out.columns.names == ["group", "dtype"]
    assert out.index.equals(frame.index) and out.index.name == "id"
    assert out.attrs == attrs and out.attrs is not frame.attrs
    for j, case in enumerate(CASES):
        want = lost_dtype(case) if mask[:, j].any() else case.make().dtype
        assert out.dtypes.iloc[j] == want, case.name
    assert_restored(frame, out, mask)
    pd.testing.assert_frame_equal(frame, before)
    assert frame.attrs == attrs
    out.iloc[0, 0] = 123.0  # the result shares no memory with the caller's frame
    pd.testing.assert_frame_equal(frame, before)


@pytest.mark.parametrize("labels", [
    [0, 1, 2],
    ["x", 2.5, None],
    pd.MultiIndex.from_tuples([("a", 1), ("a", 2), ("b", 1)], names=["k", "n"]),
    pd.Index([pd.Timestamp("2020-01-01"), pd.Timestamp("2021-01-01"), pd.Timestamp("2022-01-01")],
             name="when"),
], ids=["ints", "mixed", "multiindex", "timestamps"])
def test_any_hashable_labels_stay_as_they_are(labels):
    frame = pd.DataFrame(np.arange(12).reshape(4, 3), columns=labels,
                         index=pd.MultiIndex.from_product([["p", "q"], [1, 2]], names=["s", "t"]))
    mask = np.zeros((4, 3), dtype=bool)
    mask[1, 2] = True
    out = restore(frame, mask)
    assert out.columns.equals(frame.columns) and out.columns.names == frame.columns.names
    assert out.index.equals(frame.index) and out.index.names == ["s", "t"]
    assert out.dtypes.tolist() == [np.int64, np.int64, np.float64]


def test_duplicate_row_labels_are_fine():
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4, 5, 6]}, index=[7, 7, 7])
    out = restore(frame, [[True, False], [False, True], [False, False]])
    assert out["a"].isna().tolist() == [True, False, False]
    assert out["b"].isna().tolist() == [False, True, False]


@pytest.mark.parametrize("dtype, out_dtype", [
    (np.float64, np.float64), (np.float32, np.float32), (np.float16, np.float16),
    (np.int64, np.float64), (np.uint8, np.float64), (np.bool_, np.float64),
])
@pytest.mark.parametrize("shape", [(3, 2), (3,)])
def test_arrays_keep_float_dtypes_and_turn_ints_and_bools_into_float64(dtype, out_dtype, shape):
    array = np.ones(shape, dtype=dtype)
    before = array.copy()
    mask = np.zeros(array.shape, dtype=bool).reshape(shape[0], -1)
    mask[1, 0] = True
    out = restore(array, mask)
    assert out.dtype == out_dtype and out.shape == array.shape
    assert np.isnan(out).sum() == 1 and np.isnan(out.reshape(3, -1)[1, 0])
    np.testing.assert_array_equal(array, before)
    assert not np.shares_memory(out, array)
    # The dtype of an array result does not depend on whether a cell was lost.
    assert restore(array, np.zeros_like(mask)).dtype == out_dtype


def test_object_arrays_get_none_and_keep_their_objects():
    marker = object()
    array = np.array([[marker, "a"], [2, None]], dtype=object)
    out = restore(array, [[False, True], [True, False]])
    assert out.dtype == object and out[0, 0] is marker
    assert out[0, 1] is None and out[1, 0] is None and out[1, 1] is None
    assert array[0, 1] == "a" and array[1, 0] == 2


def test_object_columns_get_none_and_keep_their_objects():
    # The column's elements themselves where the mask is clear (a strided column and mask too),
    # the caller's column untouched.
    marker, text = object(), "kept"
    cells = np.empty((6, 2), dtype=object)
    cells[:, 0] = [marker, text, None, 3, marker, float("nan")]
    frame = pd.DataFrame({"o": cells[:, 0], "f": np.arange(6.0)})
    series = pd.Series(cells[::2, 0], name="s")
    mask = np.array([[True, False], [False, True], [True, False], [False, False], [False, True], [True, True]])
    out = restore(frame, mask)["o"].to_numpy()
    assert [out[i] is v for i, v in enumerate([None, text, None, 3, marker, None])] == [True] * 6
    alone = restore(series, mask[::2, :1]).to_numpy()
    assert alone[0] is None and alone[1] is None and alone[2] is marker
    assert frame["o"].iloc[0] is marker and frame["o"].iloc[5] != frame["o"].iloc[5]


def test_fortran_and_strided_arrays():
    base = np.asfortranarray(np.arange(12, dtype=float).reshape(3, 4))
    view = base[:, ::2]
    out = restore(view, [[True, False], [False, False], [False, True]])
    assert np.isnan(out[0, 0]) and np.isnan(out[2, 1]) and out[1, 1] == 6.0
    assert not np.isnan(base).any()


@pytest.mark.parametrize("make, message", [
    (lambda: pd.DataFrame({"z": np.array([1 + 2j, 3j])}), "complex"),
    (lambda: np.array([[1 + 2j]]), "complex"),
    (lambda: pd.DataFrame({"iv": pd.arrays.IntervalArray.from_breaks([0, 1, 2])}), "interval"),
    (lambda: pd.DataFrame({"sp": pd.arrays.SparseArray([0.0, 1.0])}), "sparse"),
    (lambda: pd.DataFrame([[1, 2]], columns=["a", "a"]), "column label 'a' appears more"),
    (lambda: np.array([["a", "b"]]), "dtype <U1"),
    (lambda: np.array([np.datetime64("2020-01-01")]), "dtype datetime64"),
    (lambda: [[1.0, 2.0]], "got builtins.list"),
    (lambda: {"a": [1.0]}, "got builtins.dict"),
])
def test_unsupported_containers_and_columns_are_type_errors(make, message):
    with pytest.raises(TypeError, match=message):
        describe(make())


@pytest.mark.parametrize("array", [np.array(1.0), np.zeros((2, 2, 2))],
                         ids=["0-D", "3-D"])
def test_arrays_must_be_one_or_two_dimensional(array):
    with pytest.raises(ValueError, match=r"data must be a 1-D or 2-D array \(or a 3-D .*\); got a \d-D array"):
        describe(array)


def test_empty_frames():
    frame = pd.DataFrame({"a": pd.Series([], dtype="Int64"), "b": pd.Series([], dtype=object)})
    out = restore(frame, np.zeros((0, 2), dtype=bool))
    assert out.shape == (0, 2) and out.dtypes.tolist() == frame.dtypes.tolist()


# Hypothesis: random mixed frames and masks round trip.

def test_tall_frame_restores_every_row():
    # Taller than the row chunks in which the mask is laid out column by column, and not a
    # multiple of them.
    rows = 9_001
    frame = pd.DataFrame({"n": pd.array(np.arange(rows), dtype="Int64"),
                          "o": np.arange(rows).astype(str).astype(object)})
    mask = np.random.default_rng(2).random((rows, 2)) < 0.3
    mask[-1] = True
    assert_restored(frame, restore(frame, mask), mask)


VALUES = {
    "float64": st.one_of(st.floats(allow_nan=True, allow_infinity=True)),
    "float32": st.floats(width=32),
    "int64": st.integers(-(2**53), 2**53),  # float64 holds these exactly
    "bool": st.booleans(),
    "Int64": st.one_of(st.none(), st.integers(-(2**63), 2**63 - 1)),
    "boolean": st.one_of(st.none(), st.booleans()),
    "string": st.one_of(st.none(), st.text(max_size=4)),
    "object": st.one_of(st.none(), st.text(max_size=3), st.integers(), st.floats()),
    "category": st.one_of(st.none(), st.sampled_from(["b", "a", "c"])),
    "datetime64[ns]": st.one_of(st.none(), st.datetimes(dt.datetime(1700, 1, 1), dt.datetime(2200, 1, 1)).map(pd.Timestamp)),
}


@st.composite
def frames_and_masks(draw):
    rows = draw(st.integers(0, 6))
    names = draw(st.lists(st.sampled_from(sorted(VALUES)), max_size=6))
    data = {}
    for j, name in enumerate(names):
        values = draw(st.lists(VALUES[name], min_size=rows, max_size=rows))
        dtype = pd.CategoricalDtype(["c", "a", "b"]) if name == "category" else name
        data[(name, j)] = pd.Series(values, dtype=dtype)
    frame = pd.DataFrame(data, index=pd.RangeIndex(rows))
    frame.index = pd.Index(draw(st.lists(st.integers(-3, 3), min_size=rows, max_size=rows)),
                           dtype=np.int64)
    mask = np.array(draw(st.lists(st.lists(st.booleans(), min_size=len(names),
                                           max_size=len(names)),
                                  min_size=rows, max_size=rows)), dtype=bool)
    return frame, mask.reshape(rows, len(names))


@given(frames_and_masks())
def test_random_frames_round_trip(drawn):
    frame, mask = drawn
    before = frame.copy(deep=True)
    out = restore(frame, mask)
    assert out.columns.equals(frame.columns) and out.index.equals(frame.index)
    for j, (name, _) in enumerate(frame.columns):
        lost = mask[:, j].any()
        want = {"int64": np.float64, "bool": "boolean"}.get(name, frame.dtypes.iloc[j])
        assert out.dtypes.iloc[j] == (pd.Series([], dtype=want).dtype if lost
                                      else frame.dtypes.iloc[j])
    assert_restored(frame, out, mask)
    pd.testing.assert_frame_equal(frame, before)


def test_polars_frames_round_trip():
    pl = pytest.importorskip("polars", reason="polars is not installed in this environment")
    frame = pl.DataFrame({
        "f": [1.5, None, float("nan"), 2.0],
        "i": pl.Series([3, 1, None, 2], dtype=pl.Int32),
        "b": [True, False, None, True],
        "s": ["b", None, "a", "é"],
        "d": [dt.date(2020, 1, 1), None, dt.date(1969, 1, 1), dt.date(2000, 1, 1)],
        "t": [dt.datetime(2020, 1, 1), None, dt.datetime(1969, 1, 1), dt.datetime(2000, 1, 1)],
        "e": pl.Series(["lo", "hi", None, "mid"], dtype=pl.Enum(["lo", "mid", "hi"])),
        "c": pl.Series(["x", "y", None, "x"], dtype=pl.Categorical),
    })
    before = frame.clone()
    mask = np.zeros(frame.shape, dtype=bool)
    mask[0, :] = True
    out = restore(frame, mask)
    assert out.schema == frame.schema and out.columns == frame.columns
    assert out.row(0) == (None,) * frame.width
    assert out.slice(1).equals(frame.slice(1))
    assert frame.equals(before)


# pyarrow-backed columns: rebuilt with pyarrow, never with values moved between cells.

needs_arrow = pytest.mark.skipif(pa is None, reason="pyarrow is not installed")


BITS = {16: "uint16", 32: "uint32", 64: "uint64"}


def arrow_cells(series):
    """Each cell of a pyarrow-backed Series as a Python value (None for null), dictionaries
    decoded, floats, times and durations as their bits."""
    chunked = series.array.__arrow_array__()
    t = chunked.type
    if pa.types.is_dictionary(t):
        t = t.value_type
        chunked = chunked.cast(t)
    if (pa.types.is_floating(t) or pa.types.is_temporal(t)) and t.bit_width in BITS:
        bits = pa.type_for_alias(BITS[t.bit_width])
        return [v for chunk in chunked.chunks for v in chunk.view(bits).to_pylist()]
    return chunked.to_pylist()


FLOAT_BITS = {  # width: (numpy type, its bits, exponent all ones, quiet bit, sign bit)
    16: (np.float16, np.uint16, 0x7C00, 0x0200, 0x8000),
    32: (np.float32, np.uint32, 0x7F800000, 0x00400000, 0x80000000),
    64: (np.float64, np.uint64, 0x7FF0000000000000, 0x0008000000000000, 1 << 63),
}


def float_cells(t, nulls):
    """Six floats with their own bits: a NaN with a payload, a negative quiet NaN, -0.0 and
    infinity among them."""
    float_type, bits_type, exponent, quiet, sign = FLOAT_BITS[t.bit_width]
    bits = np.array([1.5, 0.0, -0.0, np.inf, -2.25, 0.0], dtype=float_type).view(bits_type)
    bits[1] = exponent | 0x5             # a signalling NaN with a payload
    bits[5] = sign | exponent | quiet    # a negative quiet NaN
    return pa.array(bits.view(float_type), type=t, mask=np.array(nulls))


def arrow_cells_of(t, nulls):
    """A six-cell arrow array of type ``t`` with null where ``nulls`` is True."""
    texts = ["b", "é", "c", "d", "f", "e"]
    ints = [3, 9, 1, 4, 2, 5]
    def masked(values):
        return [None if null else v for v, null in zip(values, nulls)]
    if pa.types.is_dictionary(t):
        dictionary = (pa.array(texts) if pa.types.is_string(t.value_type)
                      else pa.array([10 * i for i in range(6)], type=t.value_type))
        return pa.DictionaryArray.from_arrays(pa.array(masked([0, 1, 2, 3, 4, 5]),
                                                       type=t.index_type),
                                              dictionary, ordered=t.ordered)
    if pa.types.is_floating(t):
        return float_cells(t, nulls)
    if pa.types.is_integer(t):
        return pa.array(masked(ints), type=t)
    if pa.types.is_boolean(t):
        return pa.array(masked([True, False, True, True, False, True]), type=t)
    if pa.types.is_decimal(t):
        return pa.array(masked([Decimal(f"{i}.25") for i in ints]), type=t)
    if pa.types.is_null(t):
        return pa.nulls(6)
    if pa.types.is_string(t) or pa.types.is_large_string(t) or str(t) == "string_view":
        return pa.array(masked(texts), type=t)
    # Times, dates and durations: their integers, as wide as they are (within a day for times).
    width, scale = (pa.int32(), 1_000) if t.bit_width == 32 else (pa.int64(), 10**12)
    return pa.array(masked([scale * i - 7 for i in ints]), type=width).view(t)


def arrow_types():
    if pa is None:
        return []
    types = [pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint16(),
             pa.uint32(), pa.uint64(), pa.float16(), pa.float32(), pa.float64(), pa.bool_(),
             pa.decimal128(12, 2), pa.decimal256(50, 2),
             pa.timestamp("s"), pa.timestamp("ms"), pa.timestamp("us"), pa.timestamp("ns"),
             pa.timestamp("us", tz="UTC"), pa.timestamp("ns", tz="Europe/Oslo"),
             pa.date32(), pa.date64(), pa.time32("s"), pa.time32("ms"), pa.time64("us"),
             pa.time64("ns"), pa.duration("s"), pa.duration("ms"), pa.duration("us"),
             pa.duration("ns"), pa.string(), pa.large_string(), pa.null()]
    types += [pa.dictionary(index, pa.string())
              for index in (pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(),
                            pa.uint16(), pa.uint32(), pa.uint64())]
    types += [pa.dictionary(pa.int32(), pa.string(), ordered=True),
              pa.dictionary(pa.int16(), pa.int64()), pa.dictionary(pa.int8(), pa.float64())]
    if hasattr(pa, "decimal32"):
        types += [pa.decimal32(7, 2), pa.decimal64(15, 2)]
    if hasattr(pa, "string_view"):
        types.append(pa.string_view())
    return types


def arrow_series(chunks, index=None):
    return pd.Series(pd.arrays.ArrowExtensionArray(pa.chunked_array(chunks)), index=index)


@needs_arrow
def test_dictionary_column_with_a_null_shows_no_removed_value():
    # pandas' Series.mask put the removed "e" into the null's cell: ['b', 'e', 'c', NA, NA, NA].
    t = pa.dictionary(pa.int32(), pa.string())
    series = pd.Series(["b", None, "c", "d", "f", "e"], dtype=pd.ArrowDtype(t))
    mask = np.array([False, False, False, True, True, True])
    out = restore(series, mask)
    assert out.dtype == series.dtype
    assert out.isna().tolist() == [False, True, False, True, True, True]
    assert out.tolist()[0::2] == ["b", "c", pd.NA] and out.tolist()[1] is pd.NA
    frame_out = restore(pd.DataFrame({"d": series, "f": np.arange(6.0)}),
                        np.column_stack([mask, ~mask]))
    pd.testing.assert_series_equal(frame_out["d"], out.rename("d"))


@needs_arrow
@pytest.mark.parametrize("t", arrow_types(), ids=str)
@pytest.mark.parametrize("nulls", [False, True], ids=["complete", "with nulls"])
def test_every_accepted_arrow_type_keeps_its_cells_and_its_type(t, nulls):
    null_cells = [False, True, False, False, False, False] if nulls else [False] * 6
    if pa.types.is_null(t) and not nulls:
        pytest.skip("a null column holds nulls only")
    cells = arrow_cells_of(t, null_cells)
    layouts = {"one chunk": [cells], "sliced chunks": [cells.slice(0, 2), cells.slice(2)]}
    masks = [[False, False, False, True, True, True], [False, True, True, False, True, False],
             [True] * 6]
    for layout, chunks in layouts.items():
        series = arrow_series(chunks, index=pd.Index(list("uvwxyz")))
        assert describe(series).kinds  # accepted
        before = arrow_cells(series)
        for mask in masks:
            out = restore(series, mask)
            assert out.dtype == series.dtype, (layout, mask)
            assert out.index.equals(series.index)
            want = [None if removed else cell for cell, removed in zip(before, mask)]
            assert arrow_cells(out) == want, (layout, mask)
            assert out.isna().tolist() == [w is None for w in want], (layout, mask)
            assert arrow_cells(series) == before  # the caller's column is untouched


@needs_arrow
@pytest.mark.parametrize("t, removed", [
    ("int64", 0x0123456789ABCDEF), ("timestamp[ns]", 0x0123456789ABCDEF),
    ("duration[us]", 0x0123456789ABCDEF), ("double", 1.2345678901234567e-300),
    ("string", "removed-text"), ("large_string", "removed-text"),
])
def test_removed_values_leave_no_bytes_behind_the_null(t, removed):
    t = pa.type_for_alias(t)
    if pa.types.is_temporal(t):
        cells = pa.array([removed, 7], type=pa.int64()).view(t)
    else:
        cells = pa.array([removed, 7 if not isinstance(removed, str) else "kept"], type=t)
    out = restore(arrow_series([cells]), [True, False]).array.__arrow_array__()
    trace = (pa.array([removed], type=t).buffers()[-1].to_pybytes()
             if not isinstance(removed, str) else removed.encode())
    written = b"".join(b.to_pybytes() for chunk in out.chunks for b in chunk.buffers() if b)
    assert trace not in written


@needs_arrow
@pytest.mark.parametrize("t", ["binary", "large_binary", "fixed_size_binary", "list", "struct",
                               "map"])
def test_refused_arrow_types_say_which_are_allowed(t):
    values = {"binary": pa.array([b"a"]), "large_binary": pa.array([b"a"], pa.large_binary()),
              "fixed_size_binary": pa.array([b"ab"], pa.binary(2)),
              "list": pa.array([[1]]), "struct": pa.array([{"x": 1}]),
              "map": pa.array([[("k", 1)]], pa.map_(pa.string(), pa.int64()))}[t]
    with pytest.raises(TypeError, match=r"column 'c' has dtype .*which the kit does not "
                                        r"amputate; allowed pyarrow types: integers, floats"):
        describe(pd.DataFrame({"c": arrow_series([values])}))


def corrupted(series, cells):
    return pd.Series(cells, index=series.index, name=series.name, dtype=series.dtype)


# A column, the cells removed, and a wrong result of pandas' Series.mask: the check must turn
# it into an error.
WRONG_MASKS = {
    "removed value left in a period column": (
        lambda: pd.Series(pd.period_range("2020-01", periods=3, freq="M")),
        [False, True, False], lambda s: s.copy()),
    "kept text changed": (
        lambda: pd.Series(["a", None, "c"], dtype=pd.StringDtype("python")),
        [True, False, False], lambda s: corrupted(s, [None, None, "x"])),
    "null's cell filled": (
        lambda: pd.Series(["a", None, "c"], dtype=pd.StringDtype("python")),
        [True, False, False], lambda s: corrupted(s, [None, "c", "c"])),
    "time zone lost": (
        lambda: pd.Series(pd.date_range("2020", periods=3, tz="Europe/Oslo")),
        [True, False, False], lambda s: s.dt.tz_localize(None).where([False, True, True])),
}

if pa is not None:
    WRONG_MASKS["kept text changed, pyarrow strings"] = (
        lambda: pd.Series(["a", None, "c"], dtype="string[pyarrow]"),
        [True, False, False], lambda s: corrupted(s, [None, None, "x"]))


@pytest.mark.parametrize("case", WRONG_MASKS)
def test_a_wrongly_masked_column_is_an_internal_error(case, monkeypatch):
    make, mask, wrong = WRONG_MASKS[case]
    monkeypatch.setattr(pd.Series, "mask", lambda self, cond: wrong(self))
    with pytest.raises(RuntimeError, match="internal error in lacuna_kit"):
        restore(make(), mask)


def signalling_nan_column():
    bits = np.array([0x7FF0000000000001, 0], dtype=np.uint64)
    return arrow_series([pa.array(bits.view(np.float64))])


# The same for a wrong rebuild of a pyarrow-backed column.
WRONG_REBUILDS = {
    # What pandas' Series.mask made of a dictionary column with a null.
    "removed value moved into a null": (
        lambda: pd.Series(["b", None, "c", "d", "f", "e"],
                          dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.string()))),
        [False, False, False, True, True, True],
        lambda s: corrupted(s, ["b", "e", "c", None, None, None])),
    "kept index changed, same dictionary": (
        lambda: arrow_series([pa.DictionaryArray.from_arrays(pa.array([0, 1, 2], pa.int8()),
                                                             pa.array(["a", "b", "c"]))]),
        [True, False, False],
        lambda s: arrow_series([pa.DictionaryArray.from_arrays(
            pa.array([None, 1, 1], pa.int8()), s.array.__arrow_array__().chunk(0).dictionary)])),
    "kept NaN's bits changed": (
        signalling_nan_column, [False, True],
        lambda s: arrow_series([pa.array([np.nan, None], type=pa.float64())])),
    "length changed": (
        lambda: pd.Series(["a", "b"], dtype=pd.ArrowDtype(pa.string())), [True, False],
        lambda s: pd.Series([None, "b", "c"], dtype=s.dtype)),
    "type changed": (
        lambda: pd.Series([1, 2], dtype="int64[pyarrow]"), [True, False],
        lambda s: pd.Series([None, 2], dtype="int32[pyarrow]")),
} if pa is not None else {}


@needs_arrow
@pytest.mark.parametrize("case", WRONG_REBUILDS)
def test_a_wrongly_rebuilt_arrow_column_is_an_internal_error(case, monkeypatch):
    from lacuna_kit import _restore

    make, mask, wrong = WRONG_REBUILDS[case]
    monkeypatch.setattr(_restore, "restore_arrow_column", lambda s, m: wrong(s))
    with pytest.raises(RuntimeError, match="internal error in lacuna_kit"):
        restore(make(), mask)
