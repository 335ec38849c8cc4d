"""The dtype matrix shared by the lacuna_kit tests: one five-row column per dtype, its values
in a known order, and what the column becomes when it loses a cell."""

from __future__ import annotations

from dataclasses import dataclass
from decimal import Decimal
from typing import Any, Callable

import numpy as np
import pandas as pd

try:
    import pyarrow  # noqa: F401
    HAVE_ARROW = True
except ImportError:
    HAVE_ARROW = False

NAN = float("nan")


@dataclass(frozen=True)
class Case:
    """``make()`` gives a five-row Series; ``ranks`` is the dense rank of each row's value in
    the column's order (NaN for a missing cell); ``lost_dtype`` the dtype after losing a cell;
    ``missing`` checks the value put into a removed cell."""

    name: str
    make: Callable[[], pd.Series]
    ranks: list[float]
    lost_dtype: Any
    missing: Callable[[Any], bool]


def is_nan(v: Any) -> bool:
    return isinstance(v, (float, np.floating)) and v != v


def is_na(v: Any) -> bool:
    return v is pd.NA


def is_nat(v: Any) -> bool:
    return v is pd.NaT


def is_none(v: Any) -> bool:
    return v is None


STANDARD = [2, 0, NAN, 3, 1]


def _s(values: Any, dtype: Any = None) -> Callable[[], pd.Series]:
    return lambda: pd.Series(values, dtype=dtype)


def _string_nan_dtype() -> Any:
    try:
        return pd.StringDtype("python", na_value=np.nan)
    except TypeError:  # pandas without the NaN-variant string dtype
        return None


CASES = [
    Case("float64", _s([2.5, -1.0, NAN, 7.0, 0.0]), STANDARD, np.float64, is_nan),
    Case("float32", _s([2.5, -1.0, NAN, 7.0, 0.0], np.float32), STANDARD, np.float32, is_nan),
    Case("int64", _s([20, -5, 99, 30, 0]), [2, 0, 4, 3, 1], np.float64, is_nan),
    Case("uint8", _s([2, 0, 255, 3, 1], np.uint8), [2, 0, 4, 3, 1], np.float64, is_nan),
    Case("bool", _s([True, False, True, True, False]), [1, 0, 1, 1, 0], "boolean", is_na),
    Case("Int64", _s([10, -3, None, 11, 9], "Int64"), STANDARD, "Int64", is_na),
    Case("UInt16", _s([10, 0, None, 11, 9], "UInt16"), STANDARD, "UInt16", is_na),
    Case("Float32", _s([0.5, -2.0, None, 3.0, 0.0], "Float32"), STANDARD, "Float32", is_na),
    Case("boolean", _s([True, False, None, True, False], "boolean"), [1, 0, NAN, 1, 0],
         "boolean", is_na),
    Case("datetime64[ns]",
         _s(pd.to_datetime(["2020-03-01", "1969-12-31", None, "2031-01-01", "2000-01-01"])),
         STANDARD, None, is_nat),
    Case("datetime64[s]",
         _s(pd.to_datetime(["2020-03-01", "1969-12-31", None, "2031-01-01", "2000-01-01"])
            .as_unit("s")), STANDARD, None, is_nat),
    Case("datetime tz",
         _s(pd.DatetimeIndex(["2021-03-28 03:30", "2021-03-28 01:30", None, "2021-03-28 04:00",
                              "2021-03-28 03:10"]).tz_localize("Europe/Oslo")),
         STANDARD, None, is_nat),
    Case("timedelta", _s(pd.to_timedelta([2.5, -1, None, 300, 0], unit="s")), STANDARD,
         None, is_nat),
    Case("period", _s(pd.PeriodIndex(["2020-03", "1969-01", None, "2031-05", "2000-01"],
                                     freq="M")), STANDARD, "period[M]", is_nat),
    Case("category ordered",
         _s(pd.Categorical(["high", "low", None, "top", "mid"],
                           categories=["low", "mid", "high", "top"], ordered=True)),
         STANDARD, None, is_nan),
    Case("category unordered",
         _s(pd.Categorical(["b", "z", None, "a", "y"], categories=["z", "y", "b", "a"])),
         STANDARD, None, is_nan),
    Case("string", _s(["b", "B", None, "é", "a"], "string"), STANDARD, "string", is_na),
    Case("object texts", _s(["nan", "NaN", None, "x", "<NA>"], object), [2, 1, NAN, 3, 0],
         object, is_none),
    Case("object numbers", _s([Decimal("2.5"), np.int8(-1), None, 10**30, False], object),
         STANDARD, object, is_none),
    Case("object mixed", _s([10, "9", None, "a", 1.5], object), [1, 2, NAN, 3, 0], object,
         is_none),
    Case("object missing kinds", _s([3.0, pd.NaT, pd.NA, 4.0, np.nan], object),
         [0, NAN, NAN, 1, NAN], object, is_none),
]

if _string_nan_dtype() is not None:
    CASES.append(Case("str (NaN variant)", _s(["b", "B", None, "é", "a"], _string_nan_dtype()),
                      STANDARD, _string_nan_dtype(), is_nan))

if HAVE_ARROW:
    CASES += [
        Case("int64[pyarrow]", _s([10, -3, None, 11, 9], "int64[pyarrow]"), STANDARD,
             "int64[pyarrow]", is_na),
        Case("bool[pyarrow]", _s([True, False, None, True, False], "bool[pyarrow]"),
             [1, 0, NAN, 1, 0], "bool[pyarrow]", is_na),
        Case("string[pyarrow]", _s(["b", "B", None, "é", "a"], "string[pyarrow]"), STANDARD,
             "string[pyarrow]", is_na),
        Case("large_string arrow", _s(["b", "B", None, "é", "a"],
                                      pd.ArrowDtype(pyarrow.large_string())),
             STANDARD, pd.ArrowDtype(pyarrow.large_string()), is_na),
        Case("timestamp[us][pyarrow]",
             _s(pd.to_datetime(["2020-03-01", "1969-12-31", None, "2031-01-01", "2000-01-01"]),
                "timestamp[us][pyarrow]"), STANDARD, "timestamp[us][pyarrow]", is_na),
        Case("date32[pyarrow]",
             _s(pd.to_datetime(["2020-03-01", "1969-12-31", None, "2031-01-01", "2000-01-01"]),
                "date32[pyarrow]"), STANDARD, "date32[pyarrow]", is_na),
        Case("duration[ms][pyarrow]", _s(pd.to_timedelta([2.5, -1, None, 300, 0], unit="s"),
                                         "duration[ms][pyarrow]"),
             STANDARD, "duration[ms][pyarrow]", is_na),
    ]


def lost_dtype(case: Case) -> Any:
    """The dtype of the case's column after it lost a cell."""
    if case.lost_dtype is None:
        return case.make().dtype
    return pd.Series([], dtype=case.lost_dtype).dtype


def dense_ranks(values: np.ndarray) -> np.ndarray:
    """Dense ranks of the non-NaN values (0 for the smallest), NaN where NaN."""
    out = np.full(len(values), np.nan)
    present = ~np.isnan(values)
    _, inverse = np.unique(values[present], return_inverse=True)
    out[present] = inverse
    return out


def mixed_frame() -> pd.DataFrame:
    """Every case of the matrix as one column, under MultiIndex labels, with a named index that
    is not the default one and attrs."""
    frame = pd.DataFrame({("matrix", case.name): case.make() for case in CASES})
    frame.index = pd.Index([50, 10, 40, 20, 30], name="id")
    frame.columns.names = ["group", "dtype"]
    frame.attrs["source"] = {"unit": "test"}
    return frame
