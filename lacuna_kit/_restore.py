"""Putting each column's own missing value where a mask is True, in a new container of the
caller's kind.

The result has the caller's shape, row index, column labels, axis names, ``attrs`` and, wherever
a dtype can hold a missing value, the caller's dtypes: float columns get NaN, nullable and
pyarrow-backed columns ``pd.NA`` (null), datetimes, timedeltas and periods NaT, categoricals
NaN within the same categories and order, strings their dtype's own missing value, object
columns and object arrays None, polars columns null. A numpy int column that lost a cell becomes
float64 (integers beyond 2**53 round to the nearest float64), a numpy bool column that lost a cell nullable ``"boolean"``; columns that lost nothing
keep their dtype. Integer and bool arrays (1-D and 2-D) always come back as float64, so that the
dtype of an array result does not depend on the draw.

pyarrow-backed columns are rebuilt with pyarrow (``_restore_arrow``); they, and the columns
that pandas' ``Series.mask`` restores, are checked before they are returned.
"""

from __future__ import annotations

import copy
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from . import _native
from ._restore_arrow import arrow_restored_as_asked, restore_arrow_column
from ._table import Table

__all__ = ["apply_mask", "restore_column", "takes_amputated"]

Mask = npt.NDArray[np.bool_]
Floats = npt.NDArray[np.float64]

_MASKED = (pd.arrays.IntegerArray, pd.arrays.FloatingArray, pd.arrays.BooleanArray)


def restore_column(series: pd.Series, mask: Mask) -> pd.Series:
    """A new Series: ``series`` with its own missing value where ``mask`` is True."""
    if not mask.any():
        return series.copy(deep=True)
    dtype = series.dtype
    if isinstance(dtype, np.dtype):
        if dtype.kind in "iu":
            values: Any = series.to_numpy(dtype=np.float64)
            values[mask] = np.nan
            return pd.Series(values, index=series.index, name=series.name, copy=False)
        if dtype.kind == "b":
            series = series.astype("boolean")
        elif dtype.kind == "O":
            # One native pass: each element, or None where the mask is set.
            values = _native.masked_objects(series.to_numpy(dtype=object), mask)
            return pd.Series(values, index=series.index, name=series.name, dtype=object,
                             copy=False)
        elif dtype.kind in "mM":
            values = series.to_numpy(copy=True)
            np.putmask(values.view(np.int64), mask, np.iinfo(np.int64).min)  # NaT
            return pd.Series(values, index=series.index, name=series.name, copy=False)
    elif isinstance(dtype, pd.CategoricalDtype):
        codes = series.cat.codes.to_numpy(copy=True)
        np.putmask(codes, mask, -1)
        return pd.Series(pd.Categorical.from_codes(codes, dtype=dtype), index=series.index,
                         name=series.name, copy=False)
    if isinstance(series.array, _MASKED):
        # A nullable column straight from its values and its mask with the new cells added.
        array = series.array
        restored = type(array)(array._data.copy(), array._mask | mask)
        return pd.Series(restored, index=series.index, name=series.name, copy=False)
    if isinstance(dtype, pd.ArrowDtype):
        restored = restore_arrow_column(series, mask)
        _check_restored(series, restored, mask, arrow_restored_as_asked)
        return restored
    # Series.mask puts the dtype's own missing value and keeps the dtype (strings, time zone
    # aware datetimes, periods, ...). It is checked: pandas has been seen to move values between
    # cells in some dtypes, and a restored column must never show a removed value.
    restored = series.mask(mask)
    # Strings kept by pyarrow are compared by pyarrow, a few times faster than through pandas.
    arrow_strings = isinstance(series.array, pd.arrays.ArrowStringArray)
    _check_restored(series, restored, mask,
                    arrow_restored_as_asked if arrow_strings else _restored_as_asked)
    return restored


def _restored_as_asked(before: pd.Series, after: pd.Series, mask: Mask) -> bool:
    """Whether ``after`` has ``before``'s dtype, its missing value in every cell of ``mask`` and
    in every cell that was missing, and ``before``'s values in all other cells."""
    if after.dtype != before.dtype or len(after) != len(before):
        return False
    missing = np.asarray(after.isna(), dtype=bool)
    if not np.array_equal(missing, np.asarray(before.isna(), dtype=bool) | mask):
        return False
    kept = ~missing
    return bool(after.array[kept].equals(before.array[kept]))


def _check_restored(before: pd.Series, after: pd.Series, mask: Mask,
                    restored_as_asked: Callable[[pd.Series, pd.Series, Mask], bool]) -> None:
    """Raises rather than let a wrongly restored column out: in a benchmark of imputation, a
    removed value left in sight, or a kept value changed, would silently spoil the results."""
    if not restored_as_asked(before, after, mask):
        raise RuntimeError(
            f"internal error in lacuna_kit: restoring a column of dtype {before.dtype} did not "
            "give its values with the missing value in exactly the removed and the already "
            f"missing cells (pandas {pd.__version__}); no result was returned. Please report "
            "this with the dtype and the versions of pandas and pyarrow")


def takes_amputated(table: Table) -> bool:
    """Whether ``apply_mask`` can use the amputated image of ``table``: some of its columns come
    back as their image columns with NaN in the removed cells (float64 columns, whose image is
    their values bit for bit, and numpy int columns, which become float64 when they lose a cell;
    a float64, int or bool array as a whole)."""
    if table.kind == "array":
        return table.data.dtype == np.float64 or table.data.dtype.kind in "biu"
    if table.kind == "frame":
        return any(isinstance(dtype, np.dtype) and (dtype == np.float64 or dtype.kind in "iu")
                   for dtype in table.data.dtypes)
    return False


def _from_amputated(series: pd.Series, mask: Mask, amputated: Floats) -> pd.Series | None:
    """The restored column taken from the amputated image column, when that is what it is."""
    dtype = series.dtype
    if not isinstance(dtype, np.dtype) or not (dtype == np.float64 or
                                                (dtype.kind in "iu" and mask.any())):
        return None
    return pd.Series(amputated, index=series.index, name=series.name, copy=False)


def _restore_array(data: npt.NDArray[Any], mask: Mask,
                   amputated: Floats | None = None) -> npt.NDArray[Any]:
    if amputated is not None:
        # The layout of the copy below: C order for float64, the caller's order otherwise.
        return np.asarray(amputated, order="C" if data.dtype == np.float64 else "K")
    if data.dtype.kind in "biu":
        out = data.astype(np.float64)
    else:
        out = data.copy()
    out[mask] = None if out.dtype.kind == "O" else np.nan
    return out


def _restore_polars(frame: Any, mask: Mask) -> Any:
    import polars as pl

    changed = []
    for j, name in enumerate(frame.columns):
        column_mask = mask[:, j]
        if column_mask.any():
            dtype = frame.schema[name]
            changed.append(pl.when(pl.Series(column_mask)).then(pl.lit(None, dtype=dtype))
                           .otherwise(pl.col(name)).alias(name))
    return frame.with_columns(changed) if changed else frame.clone()


def _columns_contiguous(mask: Mask) -> Mask:
    """``mask`` in Fortran order, so that each column's cells are contiguous; copied a few
    thousand rows at a time, which keeps the transposition in cache (several times faster than
    ``np.asfortranarray`` on a tall mask)."""
    if mask.flags.f_contiguous:
        return mask
    out = np.empty(mask.shape, dtype=bool, order="F")
    for start in range(0, mask.shape[0], 4096):
        out[start:start + 4096] = mask[start:start + 4096]
    return out


def _restore_frame(data: pd.DataFrame, mask: Mask, amputated: Floats | None) -> pd.DataFrame:
    if amputated is not None and all(dtype == np.float64 for dtype in data.dtypes):
        # One block over the amputated image, taken as it is.
        return pd.DataFrame(amputated, index=data.index.copy(), columns=data.columns.copy(),
                            copy=False)
    # One new frame from the restored columns (each a new Series on the caller's index);
    # replacing columns of a copy one by one would split its blocks again and again.
    mask = _columns_contiguous(mask)
    columns = {}
    for j in range(mask.shape[1]):
        series = data.iloc[:, j]
        restored = None if amputated is None else _from_amputated(series, mask[:, j],
                                                                  amputated[:, j])
        columns[j] = restore_column(series, mask[:, j]) if restored is None else restored
    out = pd.DataFrame(columns, index=data.index.copy(), copy=False) if columns \
        else data.copy(deep=True)
    out.columns = data.columns.copy()
    return out


def apply_mask(table: Table, mask: Mask, amputated: Floats | None = None) -> Any:
    """A new container like ``table.data`` with each column's missing value where ``mask``
    (shape ``(rows, cols)``) is True. The caller's object is not changed.

    ``amputated``, when given (only where ``takes_amputated(table)``), is the numeric image with
    NaN exactly in the cells of ``mask`` and every other cell as it was, bit for bit; the columns
    whose result is just that are taken from it without another copy."""
    data = table.data
    if table.kind == "array":
        return _restore_array(data, mask, amputated)
    if table.kind == "array1d":
        return _restore_array(data, mask[:, 0])
    if table.kind == "polars":
        return _restore_polars(data, mask)
    attrs = copy.deepcopy(data.attrs)
    if table.kind == "series":
        out = restore_column(data, mask[:, 0])
    else:
        out = _restore_frame(data, mask, amputated)
    out.attrs = attrs
    return out
