"""lacuna_kit.ampute refuses every user mistake with ValueError or TypeError before any work,
and counts each listed column's cells exactly. None of these calls reach the native code."""

from __future__ import annotations

import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import lacuna_kit
from lacuna_kit._outcome import column_counts
from lacuna_kit._args import draw_seed

FRAME = pd.DataFrame({"a": [1.0, 2.0, np.inf], "b": [3.0, 4.0, 5.0], "c": ["x", "y", "z"]})
ARRAY = np.arange(6, dtype=float).reshape(3, 2)

ERRORS = [
    # rates
    (FRAME, dict(missing_rate=20), ValueError,
     r"missing_rate must be a fraction of cells in \[0, 1\], such as 0.2; got 20 "
     r"\(for 20% pass 0.2\)"),
    (FRAME, dict(missing_rate=-0.1), ValueError, "missing_rate must be a fraction .*; got -0.1$"),
    (FRAME, dict(missing_rate=float("nan")), ValueError, "missing_rate must be .*; got nan"),
    (FRAME, dict(missing_rate=1.5), ValueError, r"got 1.5 \(for 1.5% pass 0.015\)"),
    (FRAME, dict(missing_rate=True), TypeError, "missing_rate must be a fraction"),
    (FRAME, dict(missing_rate="0.2"), TypeError, r"missing_rate must be a fraction in \[0, 1\] "
     r"or a mapping \{column: fraction\}; got str"),
    (FRAME, dict(missing_rate={"b": 30}), ValueError, r"missing_rate\['b'\] must be .*30%"),
    # mechanisms and modes
    (FRAME, dict(mechanism="MNRA"), ValueError,
     "mechanism must be one of 'MAR', 'MNAR', 'MCAR' .any case.; got 'MNRA'"),
    (FRAME, dict(mechanism=1), TypeError, "mechanism must be one of"),
    (FRAME, dict(mode="max2"), ValueError,
     "mode must be one of 'GM', 'MAX', 'MIN', 'BLOCK', 'BLOB', 'LOGISTIC' .any case.; got 'max2'"),
    (FRAME, dict(mechanism="mar", mode="blob"), ValueError,
     "mode must be one of 'GM', 'MAX', 'MIN', 'LOGISTIC' .any case.; got 'blob'"),
    (FRAME, dict(mechanism="MCAR", mode="MAX"), ValueError, "MCAR takes no mode"),
    # parameters the mode does not take
    (FRAME, dict(mode="MAX", mean=0.3), ValueError,
     "mean is used by mode 'GM' only; this call uses MNAR mode 'MAX'"),
    (FRAME, dict(mode="BLOB", block_size=(0.5, 0.5)), ValueError,
     "block_size is used by mode 'BLOCK' only"),
    (FRAME, dict(mode="BLOCK", n_blobs=2), ValueError, "n_blobs is used by mode 'BLOB' only"),
    (FRAME, dict(mechanism="MCAR", variance=0.1), ValueError,
     "variance is a parameter of MAR and MNAR mode 'GM'; MCAR takes none"),
    # parameter values
    (FRAME.drop(columns="a"), dict(mean=1.5), ValueError,
     r"mean must be a quantile in \[0, 1\] \(0.5 is the median\); got 1.5"),
    (FRAME.drop(columns="a"), dict(variance=float("nan")), ValueError,
     "variance must be a finite number >= 0; got nan"),
    (FRAME.drop(columns="a"), dict(variance=-1), ValueError, "variance must be a finite"),
    (FRAME.drop(columns="a"), dict(mean="x"), TypeError, "mean must be a quantile"),
    (FRAME, dict(max_missing_per_column=1.2), ValueError,
     r"max_missing_per_column must be a fraction in \[0, 1\]; got 1.2"),
    (FRAME, dict(mode="BLOCK", block_size=(0, 0.5)), ValueError,
     r"block_size must be a pair \(width, height\) of fractions in \(0, 1\]; got \(0, 0.5\)"),
    (FRAME, dict(mode="BLOCK", block_size=0.5), TypeError, "block_size must be a pair"),
    (FRAME, dict(mode="BLOB", n_blobs=0), ValueError,
     "n_blobs must be an int from 1 to the table's number of cells; got 0"),
    (FRAME, dict(mode="BLOB", n_blobs=2.0), TypeError, "n_blobs must be an int"),
    # more blobs than cells: placed one by one, they would take time without end
    (FRAME, dict(mode="BLOB", n_blobs=10), ValueError,
     r"n_blobs must be an int from 1 to the table's number of cells, 9 \(3 rows x 3 columns\): "
     "more blobs than cells cannot be placed; got 10"),
    (ARRAY, dict(mode="BLOB", n_blobs=2**32), ValueError, "number of cells, 6 .*got 4294967296"),
    (ARRAY, dict(mode="BLOB", n_blobs=10**400), ValueError, "got an int of about 401 digits"),
    (ARRAY[:0], dict(mode="BLOB", n_blobs=1), ValueError,
     r"n_blobs: the table has no cells \(0 rows x 2 columns\), so no blob can be placed"),
    # numbers beyond the float range and parameters read once
    (ARRAY, dict(missing_rate=10**400), ValueError,
     "missing_rate must be a fraction .*; got an int of about 401 digits, beyond the range of a "
     "float"),
    (ARRAY, dict(missing_rate={0: -(10**400)}), ValueError, r"missing_rate\[0\] must be .*beyond"),
    (ARRAY, dict(mean=10**400), ValueError, r"mean must be a quantile in \[0, 1\]; got an int"),
    (ARRAY, dict(variance=10**400), ValueError, "variance must be a finite number >= 0; got an "
     "int of about 401 digits"),
    (ARRAY, dict(max_missing_per_column=10**400), ValueError, "max_missing_per_column .*beyond"),
    (ARRAY, dict(mode="BLOCK", block_size=(0.5, 10**400)), ValueError, "block_size .*beyond"),
    (ARRAY, dict(mode="BLOCK", block_size=iter([0.5])), TypeError, "block_size must be a pair"),
    (ARRAY, dict(mode="BLOCK", block_size=iter([0.5, 0.5, 0.5])), TypeError,
     "block_size must be a pair"),
    (ARRAY, dict(random_state=10**5000), ValueError, "random_state must be an int .*; got an int "
     "of about 5001 digits"),
    # GM on infinite values
    (FRAME, dict(), ValueError, "mode 'GM' cannot use column 'a': it holds an infinite value, "
     "so its spread would be NaN"),
    (FRAME, dict(columns=["a"]), ValueError, "mode 'GM' cannot use column 'a'"),
    (FRAME, dict(mechanism="MAR", columns=["b"]), ValueError,
     "mode 'GM' cannot use column 'a'.*first unlisted column"),
    # forms
    (FRAME[["b"]], dict(), ValueError, "needs at least two columns .this one has 1.; to remove "
     r"cells from one column pass columns=\[...\]"),
    (FRAME, dict(missing_rate={"b": 0.2}, columns=["b"]), ValueError,
     r"pass either a mapping missing_rate=\{column: rate\} or columns="),
    (FRAME, dict(columns=["b"], max_missing_per_column=0.5), ValueError,
     "leave max_missing_per_column out"),
    (FRAME, dict(columns=["b"], mode="BLOCK"), ValueError, "mode 'BLOCK' works on the whole "
     "table"),
    (FRAME, dict(missing_rate={"b": 0.1}, mode="blob"), ValueError, "mode 'BLOB' works on"),
    (FRAME, dict(mechanism="MAR", columns=["a", "b", "c"]), ValueError,
     "MAR removes cells of the listed columns by the values of an unlisted column"),
    (pd.Series([1.0, 2.0]), dict(mechanism="MAR"), ValueError, "every column is listed"),
    # labels
    (FRAME, dict(columns=["z"]), ValueError,
     r"columns: unknown column label 'z'; the columns are \['a', 'b', 'c'\]"),
    (FRAME, dict(missing_rate={"b": 0.1, "q": 0.2}), ValueError,
     "missing_rate: unknown column label 'q'"),
    (FRAME, dict(columns="b"), TypeError, "columns must be a list of column labels"),
    (FRAME, dict(columns=[["b"]]), TypeError, "a column label must be hashable"),
    (FRAME, dict(columns=["b", "b"]), ValueError, "columns lists column 'b' twice"),
    (ARRAY, dict(columns=[2]), ValueError,
     "columns: column position 2 is out of range; the array has 2 columns"),
    (ARRAY, dict(columns=["0"]), TypeError, "an array's columns are named by position"),
    (np.zeros(3), dict(columns=[0]), ValueError, "a 1-D input is one column: leave columns="),
    (np.zeros(3), dict(missing_rate={0: 0.5}), ValueError, "a 1-D input is one column"),
    # containers
    ([[1.0, 2.0]], dict(), TypeError, "data must be a 2-D or 1-D NumPy array, a pandas "
     "DataFrame or Series, or a polars DataFrame; got builtins.list"),
    (np.zeros((2, 2, 2, 2)), dict(), ValueError, "data must be a 1-D or 2-D array"),
    (pd.DataFrame([[1, 2]], columns=["a", "a"]), dict(), TypeError, "appears more than once"),
    # random_state
    (ARRAY, dict(random_state=-1), ValueError, r"random_state must be an int in \[0, 2\*\*64\)"),
    (ARRAY, dict(random_state=2**64), ValueError, "random_state must be an int"),
    (ARRAY, dict(random_state=1.0), TypeError, "random_state must be None, an int in "
     r"\[0, 2\*\*64\) or a numpy.random.Generator or RandomState; got float"),
    (ARRAY, dict(random_state=True), TypeError, "random_state must be None"),
    (ARRAY, dict(return_mask="yes"), TypeError, "return_mask must be True or False"),
]


@pytest.mark.parametrize("data, kwargs, error, message", ERRORS,
                         ids=[f"{i}-{e[2].__name__}" for i, e in enumerate(ERRORS)])
def test_mistakes_are_refused_with_a_message(data, kwargs, error, message):
    kwargs = {"missing_rate": 0.2, **kwargs}
    before = data.copy() if hasattr(data, "copy") else data
    generator = np.random.default_rng(1)
    state = generator.bit_generator.state
    with pytest.raises(error, match=message):
        lacuna_kit.ampute(data, **kwargs)
    with pytest.raises(error, match=message):
        lacuna_kit.ampute(data, **{"random_state": generator, **kwargs})
    assert generator.bit_generator.state == state  # refused before drawing a seed
    if isinstance(data, pd.DataFrame):
        pd.testing.assert_frame_equal(data, before)


def test_parameters_at_their_limits_are_taken():
    # As many blobs as cells; a block size given by an iterator, read once.
    out = lacuna_kit.ampute(ARRAY, 0.5, mode="BLOB", n_blobs=6, random_state=3)
    assert np.isnan(out).any()
    assert lacuna_kit.plan(ARRAY, 0.5, mode="BLOB", n_blobs=6, random_state=3).target > 0
    by_pair = lacuna_kit.ampute(ARRAY, 0.5, mode="BLOCK", block_size=(1.0, 0.5), random_state=3)
    by_iterator = lacuna_kit.ampute(ARRAY, 0.5, mode="BLOCK", block_size=iter((1.0, 0.5)),
                                    random_state=3)
    np.testing.assert_array_equal(by_pair, by_iterator)
    assert np.isnan(by_pair).any()


@pytest.mark.parametrize("data", [
    np.array([[Decimal("sNaN"), 1.0], [2.0, 3.0]], dtype=object),
    pd.DataFrame({"a": pd.Series([Decimal(1), Decimal("-sNaN")], dtype=object), "b": [1, 2]}),
    pd.Series(["x", Decimal("sNaN")], dtype=object),
], ids=["array", "frame", "series of texts"])
def test_a_signalling_nan_is_refused_not_raised_from_the_decimal_module(data):
    # pandas itself raises decimal.InvalidOperation when it looks for missing values in them.
    message = r"an object column holds a signalling NaN, Decimal\('sNaN'\).*replace it with None"
    kwargs = dict(columns=["b"]) if isinstance(data, pd.DataFrame) else {}
    with pytest.raises(ValueError, match=message):
        lacuna_kit.ampute(data, 0.5, **kwargs)
    with pytest.raises(ValueError, match=message):
        lacuna_kit.plan(data, 0.5, **kwargs)


@pytest.mark.parametrize("data", [np.empty((4, 0)), np.empty((4, 0), dtype=object),
                                  pd.DataFrame(index=range(4))], ids=["float", "object", "frame"])
def test_a_table_without_columns_and_no_column_listed_comes_back_unchanged(data):
    for kwargs in (dict(missing_rate={}), dict(missing_rate=0.3, columns=[])):
        out, mask = lacuna_kit.ampute(data, return_mask=True, random_state=1, **kwargs)
        assert type(out) is type(data) and out is not data and out.shape == data.shape
        assert mask.shape == (4, 0)
        if isinstance(data, np.ndarray):
            assert out.dtype == data.dtype
        else:
            pd.testing.assert_frame_equal(out, data)
        assert lacuna_kit.plan(data, random_state=1, **kwargs).cells == {}
    with pytest.raises(ValueError, match="needs at least two columns"):
        lacuna_kit.ampute(data, 0.3)


def test_mechanism_and_mode_names_ignore_case():
    # Accepted names get past every check: the only error left is the GM refusal on 'a'.
    for mechanism in ("mnar", "Mnar", "MNAR"):
        with pytest.raises(ValueError, match="mode 'GM' cannot use column 'a'"):
            lacuna_kit.ampute(FRAME, 0.2, mechanism, mode="gm")


def test_percentage_hint_only_for_numbers_that_look_like_percentages():
    with pytest.raises(ValueError) as caught:
        lacuna_kit.ampute(ARRAY, 250)
    assert "%" not in str(caught.value)


@pytest.mark.parametrize("present, rate, count", [
    (100, 0.07, 7), (5, 0.5, 3), (4, 0.125, 1), (3, 0.5, 2), (10, 0.0, 0), (7, 1.0, 7),
    (0, 0.5, 0), (1, 0.49, 0), (1, 0.5, 1), (1000, 0.0005, 1),
])
def test_column_counts_round_half_up_over_present_cells(present, rate, count):
    image = np.full((present + 3, 2), np.nan)
    image[:present, 0] = np.arange(present)
    counts = column_counts(image, np.array([rate, 0.9]))
    assert counts.dtype == np.uint64 and counts.tolist() == [count, 0]
    assert count == math.floor(present * rate + 0.5)


def test_seeds_from_each_kind_of_random_state():
    assert draw_seed(2**64 - 1) == 2**64 - 1 and draw_seed(np.uint64(5)) == 5
    rng, twin = np.random.default_rng(3), np.random.default_rng(3)
    assert draw_seed(rng) == int(twin.integers(0, 2**64, dtype=np.uint64))
    assert draw_seed(rng) == int(twin.integers(0, 2**64, dtype=np.uint64))  # one draw per call
    legacy, legacy_twin = np.random.RandomState(4), np.random.RandomState(4)
    assert draw_seed(legacy) == int(legacy_twin.randint(0, 2**64, dtype=np.uint64))
    fresh = {draw_seed(None) for _ in range(4)}
    assert len(fresh) == 4 and all(0 <= s < 2**64 for s in fresh)
