"""lacuna_kit's numeric image: missing values stay missing, present values keep their order."""

from __future__ import annotations

import struct
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

from support.kit_columns import CASES, dense_ranks, mixed_frame
from lacuna_kit import _native
from lacuna_kit._image import numeric_image
from lacuna_kit._table import describe


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_each_dtype_ranks_in_its_own_order(case):
    image = numeric_image(describe(case.make()))
    assert image.shape == (5, 1) and image.dtype == np.float64
    np.testing.assert_array_equal(dense_ranks(image[:, 0]), case.ranks)


def test_a_frame_is_imaged_column_by_column():
    frame = mixed_frame()
    image = numeric_image(describe(frame))
    assert image.shape == frame.shape and image.flags.f_contiguous
    for j, case in enumerate(CASES):
        np.testing.assert_array_equal(dense_ranks(image[:, j]), case.ranks, err_msg=case.name)


def test_times_are_seconds_since_the_epoch_whatever_the_unit_or_zone():
    moments = ["1970-01-01 00:00:01.5", "1969-12-31 23:59:59", "2001-09-09 01:46:40"]
    seconds = [1.5, -1.0, 1e9]
    naive = pd.Series(pd.to_datetime(moments, format="ISO8601"))
    frame = pd.DataFrame({
        "ns": naive, "ms": naive.dt.as_unit("ms"),
        "utc": naive.dt.tz_localize("UTC"),
        "tokyo": naive.dt.tz_localize("UTC").dt.tz_convert("Asia/Tokyo"),
        "delta": naive - pd.Timestamp(0),
    })
    image = numeric_image(describe(frame))
    for j in range(frame.shape[1]):
        np.testing.assert_array_equal(image[:, j], seconds, err_msg=frame.columns[j])


def test_arrays_of_every_real_dtype():
    ints = np.array([[3, -1], [0, 7]], dtype=np.int16)
    assert numeric_image(describe(ints)).tolist() == [[3.0, -1.0], [0.0, 7.0]]
    assert numeric_image(describe(np.array([True, False]))).tolist() == [[1.0], [0.0]]
    halves = np.array([[np.nan, 0.5]], dtype=np.float16)
    assert np.isnan(numeric_image(describe(halves))[0, 0])


def test_a_float64_array_is_used_as_it_is():
    negative_nan = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000001))[0]
    array = np.array([[1.0, negative_nan], [np.inf, 2.0]], order="F")
    assert numeric_image(describe(array)) is array
    column = np.array([1.0, 2.0, 3.0])
    assert np.shares_memory(numeric_image(describe(column)), column)


def test_object_arrays_decide_per_column():
    array = np.array([[1, "b", None], [Decimal("0.5"), "a", np.nan], [None, 3, pd.NA]],
                     dtype=object)
    image = numeric_image(describe(array))
    np.testing.assert_array_equal(image[:, 0], [1.0, 0.5, np.nan])   # numbers
    np.testing.assert_array_equal(image[:, 1], [2.0, 1.0, 0.0])      # texts: "3" < "a" < "b"
    assert np.isnan(image[:, 2]).all()                               # only missing values


def test_missing_values_are_quiet_positive_nan_and_never_data():
    frame = pd.DataFrame({
        "o": pd.Series([None, "None", pd.NA, "<NA>"], dtype=object),
        "i": pd.array([pd.NA, 1, pd.NA, 2], dtype="Int64"),
        "t": pd.to_datetime([None, "2020-01-01", None, "2021-01-01"]),
    })
    image = numeric_image(describe(frame))
    assert np.isnan(image[[0, 2]]).all() and not np.isnan(image[[1, 3]]).any()
    bits = image[[0, 2]].view(np.uint64)
    assert (bits == np.uint64(0x7FF8000000000000)).all()


@pytest.mark.parametrize("dtype", [object, "string"])
def test_texts_with_nul_characters_stay_apart(dtype):
    column = pd.Series(["a\x00b", "", "a", "\x00", None, "a\x00a"], dtype=dtype)
    image = numeric_image(describe(column))[:, 0]
    np.testing.assert_array_equal(image, [4, 0, 2, 1, np.nan, 3])


@pytest.mark.parametrize("dtype", [object, "string"])
def test_repeated_objects_are_imaged_like_equal_fresh_ones(dtype):
    # Cells are grouped by object before their values are compared: a column repeating a few
    # objects must give what equal values, each in an object of its own, give.
    words = ["pear", "apple", "fig\x00s", "fig", None]
    picks = np.random.default_rng(5).integers(0, len(words), size=300)
    shared = [words[k] for k in picks]
    fresh = [None if w is None else "".join(list(w)) for w in shared]
    expected = np.array([[3.0, 0.0, 2.0, 1.0, np.nan][k] for k in picks])
    for values in (shared, fresh, shared[:150] + fresh[150:]):
        image = numeric_image(describe(pd.Series(values, dtype=dtype)))[:, 0]
        np.testing.assert_array_equal(image, expected)


def test_objects_are_grouped_by_identity_however_many():
    # More distinct objects than the identity table first holds (it grows as it fills), and
    # equal texts in objects of their own, which are distinct objects.
    words = [f"w{k:05d}" for k in range(3000)]
    picks = np.random.default_rng(7).integers(0, len(words), size=20_000)
    values = np.array([words[k] for k in picks] + ["".join(list("w00001"))], dtype=object)
    codes, firsts = _native.object_codes(values)
    assert np.all(np.diff(firsts) > 0) and codes[firsts].tolist() == list(range(len(firsts)))
    assert all(a is b for a, b in zip(values[firsts][codes], values))
    assert len(firsts) == len(np.unique(picks)) + 1
    ranks = np.unique(np.append(picks, 1), return_inverse=True)[1]
    np.testing.assert_array_equal(numeric_image(describe(values))[:, 0], ranks)


def test_repeated_number_objects_are_imaged_like_fresh_ones():
    numbers = [Decimal("2.5"), 10**6, 1.25, None]
    picks = np.random.default_rng(6).integers(0, len(numbers), size=300)
    shared = np.array([numbers[k] for k in picks], dtype=object)
    fresh = np.array([None if v is None else type(v)(str(v)) for v in shared], dtype=object)
    expected = np.array([[2.5, 1e6, 1.25, np.nan][k] for k in picks])
    for values in (shared, fresh):
        np.testing.assert_array_equal(numeric_image(describe(values))[:, 0], expected)


def test_large_integers_round_and_may_tie():
    big = 2**53
    column = pd.Series([big + 1, big], dtype=object)
    image = numeric_image(describe(column))[:, 0]
    assert image[0] == image[1] == float(big)
    huge = numeric_image(describe(pd.Series([10**400, -(10**400)], dtype=object)))[:, 0]
    assert huge.tolist() == [np.inf, -np.inf]


# Hypothesis: random mixed frames; the image is NaN exactly at missing cells and, within each
# column, orders any two present cells as the column's values are ordered.

TEXTS = st.text(alphabet=st.sampled_from("aAbZ9é€ \x00"), max_size=3)
KINDS = {
    "float": (st.one_of(st.floats(-1e6, 1e6), st.just(float("nan"))), "float64",
              lambda v: v),
    "int": (st.integers(-(2**40), 2**40), "int64", lambda v: v),
    "Int64": (st.one_of(st.integers(-100, 100), st.none()), "Int64", lambda v: v),
    "string": (st.one_of(TEXTS, st.none()), "string", lambda v: v.encode("utf-8")),
    "object": (st.one_of(TEXTS, st.none(), st.integers(-5, 5)), object,
               lambda v: str(v).encode("utf-8")),
    "category": (st.one_of(st.sampled_from(["lo", "mid", "hi"]), st.none()),
                 pd.CategoricalDtype(["lo", "mid", "hi"], ordered=True),
                 ["lo", "mid", "hi"].index),
    "datetime": (st.one_of(st.integers(-(10**11), 10**11), st.none()), "datetime64[s]",
                 lambda v: v),
}


@st.composite
def mixed_frames(draw):
    rows = draw(st.integers(0, 7))
    names = draw(st.lists(st.sampled_from(sorted(KINDS)), min_size=1, max_size=6))
    columns, keys = {}, []
    for j, name in enumerate(names):
        values_of, dtype, key = KINDS[name]
        values = draw(st.lists(values_of, min_size=rows, max_size=rows))
        if name == "datetime":
            values = [None if v is None else np.datetime64(v, "s") for v in values]
        columns[j] = pd.Series(values, dtype=dtype)
        keys.append((name, key, values))
    return pd.DataFrame(columns), keys


@given(mixed_frames())
def test_image_keeps_missing_cells_and_order(drawn):
    frame, keys = drawn
    image = numeric_image(describe(frame))
    for j, (name, key, values) in enumerate(keys):
        missing = frame.iloc[:, j].isna().to_numpy()
        np.testing.assert_array_equal(np.isnan(image[:, j]), missing)
        present = [r for r in range(len(values)) if not missing[r]]
        if name == "object" and all(isinstance(values[r], int) for r in present):
            key = lambda v: v  # noqa: E731 - an all-number object column orders as numbers
        if name == "datetime":
            key = lambda v: v.astype(np.int64)  # noqa: E731
        for a in present:
            for b in present:
                want = int(key(values[a]) > key(values[b])) - int(key(values[a]) < key(values[b]))
                got = int(image[a, j] > image[b, j]) - int(image[a, j] < image[b, j])
                assert got == want, (name, values[a], values[b])
