"""The numeric image: every column of the caller's table as float64, made once, here.

Missing values (NaN, None, ``pd.NA``, NaT, polars null) become the positive quiet NaN and never
become data. Present values become numbers that keep their order:

- numbers their values (integers beyond 2**53, and long doubles, round to the nearest float64,
  so nearby values may tie); booleans 0 and 1;
- datetimes seconds since the epoch (time zone aware ones in UTC), dates and times of day
  likewise, timedeltas seconds, periods their ordinal; times closer than a float64 can tell
  apart tie (ties go to the earlier row);
- categories their position in the category order (also for unordered categoricals);
- texts their rank by the byte order of their UTF-8 encoding (0 for the first); the texts
  "nan", "NaN", "<NA>" and "None" are ordinary texts;
- an object column is numbers when every present value is a number (bool, int, float,
  ``Decimal``, NumPy integer or float scalar), otherwise texts by ``str()``.

A float64 array is used as it is (no copy, NaN bits included); a float64 column is copied as
it is. MAX, MIN, GM and MAR's correlations all work on this image.
"""

from __future__ import annotations

from decimal import Decimal, InvalidOperation
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from . import _native
from ._table import ColumnKind, Table

__all__ = ["numeric_image", "pandas_column_image", "object_image", "text_image"]

Floats = npt.NDArray[np.float64]

_NUMBERS = (int, float, Decimal, np.integer, np.floating)
_PER_SECOND = {"s": 1.0, "ms": 1e3, "us": 1e6, "ns": 1e9}
_SECONDS_PER = {"W": 604800.0, "D": 86400.0, "h": 3600.0, "m": 60.0}


def _ranks_of_texts(uniques: list[str]) -> Floats:
    """The rank of each distinct text by the byte order of its UTF-8 encoding."""
    keys = [text.encode("utf-8", "surrogatepass") for text in uniques]
    order = sorted(range(len(keys)), key=keys.__getitem__)
    ranks = np.empty(len(keys), dtype=np.float64)
    ranks[order] = np.arange(len(keys), dtype=np.float64)
    return ranks


def _from_codes(codes: npt.NDArray[Any], values_of_codes: Floats,
                out: Floats | None = None) -> Floats:
    """The value of each code; NaN for the code -1 (the last entry of the table looked up).
    Written into ``out`` when given."""
    table = np.append(np.asarray(values_of_codes, dtype=np.float64), np.nan)
    return table.take(np.asarray(codes, dtype=np.intp), out=out)


def _into(values: Floats, out: Floats | None) -> Floats:
    if out is None:
        return values
    out[...] = values
    return out


def _python_texts(values: Any) -> npt.NDArray[np.object_] | None:
    """The texts as an object array when pandas would hash them as C strings (object arrays and
    python-backed string arrays), else None."""
    if isinstance(values, np.ndarray):
        return values
    if getattr(values.dtype, "storage", None) == "python":
        return np.asarray(values, dtype=object)
    return None


def _distinct_objects(values: npt.NDArray[np.object_]) -> tuple[npt.NDArray[np.intp],
                                                                   npt.NDArray[np.object_]] | None:
    """The distinct objects of a 1-D object array (by identity, in order of first appearance)
    and the place of each element's object among them; None when no object appears twice.

    A column of few distinct values often holds the same objects again and again: its image is
    then the image of those objects, each looked at once, taken by these codes (the image of a
    cell depends only on its object and on the set of the column's values)."""
    codes, firsts = _native.object_codes(values)
    if len(firsts) == len(values):
        return None
    return codes, values[firsts]


def _taken(image: Floats, codes: npt.NDArray[np.intp], out: Floats | None) -> Floats:
    return image.take(codes) if out is None else image.take(codes, out=out)


def text_image(values: Any, complete: bool = False, out: Floats | None = None) -> Floats:
    """Ranks of texts (any array-like of ``str`` with missing values) by their UTF-8 bytes;
    ``complete`` says that no value is missing. Written into ``out`` when given."""
    texts = _python_texts(values)
    shared = None if texts is None else _distinct_objects(texts)
    if shared is not None:
        codes, distinct = shared
        return _taken(_text_ranks(distinct, complete), codes, out)
    return _text_ranks(values, complete, out)


def _text_ranks(values: Any, complete: bool = False, out: Floats | None = None) -> Floats:
    """``text_image`` on each element as it comes."""
    texts = _python_texts(values)
    if texts is not None:
        present = texts if complete else texts[~np.asarray(pd.isna(texts), dtype=bool)]
        if "\x00" in "".join(present):
            # pandas hashes such texts as C strings, up to the first NUL, so "a" and "a\0b"
            # would be one text; sorting Python strings tells them apart (code point order is
            # the byte order of the UTF-8 encoding).
            ranks = np.full(len(texts), np.nan)
            _, inverse = np.unique(present, return_inverse=True)
            ranks[~np.asarray(pd.isna(texts), dtype=bool)] = inverse
            return _into(ranks, out)
    codes, uniques = pd.factorize(values, use_na_sentinel=True)
    return _from_codes(np.asarray(codes), _ranks_of_texts([str(u) for u in uniques]), out)


def _number(value: Any) -> float:
    try:
        return float(value)
    except OverflowError:  # an int beyond the float64 range
        return float("inf") if value > 0 else float("-inf")


def object_image(values: npt.NDArray[np.object_], out: Floats | None = None) -> Floats:
    """An object column: numbers when all its present values are numbers, else texts. Written
    into ``out`` when given."""
    shared = _distinct_objects(values)
    if shared is not None:
        codes, distinct = shared
        return _taken(_object_image(distinct), codes, out)
    return _object_image(values, out)


def _object_image(values: npt.NDArray[np.object_], out: Floats | None = None) -> Floats:
    """``object_image`` on each element as it comes."""
    if set(map(type, values)) <= {str}:  # texts only, none missing: they are their own str()
        return _text_ranks(values, complete=True, out=out)
    try:
        missing = np.asarray(pd.isna(values), dtype=bool)
    except InvalidOperation:  # pandas compares Decimals with themselves to find their NaNs
        raise ValueError(
            "an object column holds a signalling NaN, Decimal('sNaN'), which can be neither "
            "compared nor converted to a float; replace it with None or Decimal('NaN') (a "
            "missing value) first") from None
    present = values[~missing]
    if out is None:
        out = np.empty(len(values))
    out[...] = np.nan
    if all(isinstance(v, _NUMBERS) for v in present):
        out[~missing] = np.fromiter((_number(v) for v in present), dtype=np.float64,
                                    count=len(present))
        return out
    texts = np.empty(len(present), dtype=object)
    texts[:] = [v if type(v) is str else str(v) for v in present]
    out[~missing] = _text_ranks(texts)
    return out


def _integers_as_seconds(ints: npt.NDArray[np.int64], missing: npt.NDArray[np.bool_],
                         unit: str) -> Floats:
    if unit in _PER_SECOND:
        out = ints.astype(np.float64) / _PER_SECOND[unit]
    else:
        out = ints.astype(np.float64) * _SECONDS_PER[unit]
    out[missing] = np.nan
    return out


def _numpy_times(values: npt.NDArray[Any]) -> Floats:
    unit, count = np.datetime_data(values.dtype)
    out = _integers_as_seconds(values.view(np.int64), np.isnat(values), unit)
    return out * count if count != 1 else out


def _arrow_times(series: pd.Series) -> Floats:
    import pyarrow as pa
    import pyarrow.compute as pc

    t = series.dtype.pyarrow_dtype
    arrow = pa.array(series.array)  # through the array's __arrow_array__
    if pa.types.is_date32(t):
        unit, width = "D", pa.int32()
    elif pa.types.is_date64(t):
        unit, width = "ms", pa.int64()
    else:
        unit, width = t.unit, pa.int32() if pa.types.is_time32(t) else pa.int64()
    ints = pc.cast(arrow, width).to_numpy(zero_copy_only=False)
    missing = np.asarray(pc.is_null(arrow).to_numpy(zero_copy_only=False), dtype=bool)
    ints = np.where(missing, 0, ints).astype(np.int64)
    return _integers_as_seconds(ints, missing, unit)


def pandas_column_image(series: pd.Series, kind: ColumnKind,
                        out: Floats | None = None) -> Floats:
    """One pandas column as float64 (a new array, or the column's own float64 values), or
    written into ``out`` when given (without a temporary array for numpy numbers, categories
    and texts)."""
    dtype = series.dtype
    if out is not None:
        if kind == "number" and isinstance(dtype, np.dtype):
            out[...] = series.to_numpy()
            return out
        if kind == "category":
            return _from_codes(series.cat.codes.to_numpy(),
                               np.arange(len(dtype.categories), dtype=np.float64), out)
        if kind == "text":
            return text_image(series.array, out=out)
        if kind == "object":
            return object_image(series.to_numpy(dtype=object), out=out)
        return _into(pandas_column_image(series, kind), out)
    if kind == "float":
        return np.asarray(series.to_numpy(), dtype=np.float64)
    if kind == "number":
        if isinstance(dtype, np.dtype):
            return np.asarray(series.to_numpy(), dtype=np.float64)
        return np.asarray(series.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64)
    if kind in ("datetime", "timedelta"):
        if isinstance(dtype, pd.ArrowDtype):
            return _arrow_times(series)
        if isinstance(dtype, pd.DatetimeTZDtype):
            series = series.dt.tz_convert(None)
        return _numpy_times(series.to_numpy())
    if kind == "period":
        ordinals = np.asarray(series.array.asi8, dtype=np.int64)
        out = ordinals.astype(np.float64)
        out[np.asarray(series.isna())] = np.nan
        return out
    if kind == "category":
        codes = series.cat.codes.to_numpy()
        return _from_codes(codes, np.arange(len(dtype.categories), dtype=np.float64))
    if kind == "text":
        return text_image(series.array)
    if kind == "null":
        return np.full(len(series), np.nan)
    return object_image(series.to_numpy(dtype=object))


def _polars_column_image(column: Any, kind: ColumnKind) -> Floats:
    import polars as pl

    if kind in ("float", "number"):
        return np.asarray(column.cast(pl.Float64).to_numpy(), dtype=np.float64)
    if kind in ("datetime", "timedelta"):
        dtype = column.dtype
        if dtype == pl.Date:
            unit = "D"
        elif dtype == pl.Time:
            unit = "ns"
        else:
            unit = dtype.time_unit
        missing = column.is_null().to_numpy()
        ints = column.to_physical().cast(pl.Int64).fill_null(0).to_numpy()
        return _integers_as_seconds(np.asarray(ints, dtype=np.int64), missing, unit)
    if kind == "category":  # an Enum: its fixed order of categories
        codes = column.to_physical().cast(pl.Int64).fill_null(-1).to_numpy()
        return _from_codes(codes, np.arange(len(column.dtype.categories), dtype=np.float64))
    if kind == "text":
        texts = np.asarray(column.cast(pl.String).to_list(), dtype=object)
        return text_image(texts)
    return np.full(len(column), np.nan)  # Null


def numeric_image(table: Table) -> Floats:
    """The float64 image of ``table``: shape ``(rows, cols)``, possibly a view of the caller's
    data, which the kit never writes to. A float64 array is returned itself, a DataFrame of
    float64 columns as its values (a view when pandas holds them in one block); everything else
    is a new Fortran-ordered array, filled column by column."""
    data = table.data
    rows, cols = table.shape
    if table.kind in ("array", "array1d"):
        matrix = data if table.kind == "array" else data.reshape(rows, 1)
        if data.dtype.kind == "O":
            out = np.empty((rows, cols), dtype=np.float64, order="F")
            for j in range(cols):
                out[:, j] = object_image(matrix[:, j])
            return out
        return np.asarray(matrix, dtype=np.float64)
    if table.kind == "frame" and all(kind == "float" for kind in table.kinds):
        return np.asarray(data.to_numpy(dtype=np.float64, copy=False), dtype=np.float64)
    out = np.empty((rows, cols), dtype=np.float64, order="F")
    if table.kind == "series":
        out[:, 0] = pandas_column_image(data, table.kinds[0])
    elif table.kind == "frame":
        for j, kind in enumerate(table.kinds):
            pandas_column_image(data.iloc[:, j], kind, out[:, j])
    else:
        for j, kind in enumerate(table.kinds):
            out[:, j] = _polars_column_image(data.to_series(j), kind)
    return out
