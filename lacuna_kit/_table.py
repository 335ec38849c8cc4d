"""What the kit accepts as a table: the container kinds, and the kind of every column.

``describe`` looks at the caller's object without copying or converting it, and refuses what
the kit cannot amputate (with ``TypeError`` for a wrong kind or dtype, ``ValueError`` for a
wrong dimension) before any work is done.
"""

from __future__ import annotations

import sys
from collections.abc import Hashable
from dataclasses import dataclass
from functools import cached_property
from typing import Any, Literal

import numpy as np
import pandas as pd

__all__ = ["ColumnKind", "ContainerKind", "Table", "describe", "pandas_column_kind",
           "polars_column_kind"]

ContainerKind = Literal["array", "array1d", "series", "frame", "polars"]

# How a column becomes numbers (see ``_image``):
#   "float"     already float64 values (a float64 array or column)
#   "number"    other real numbers: numpy ints, uints, bools, floats; nullable and pyarrow numbers
#   "datetime"  seconds since the epoch      "timedelta"  seconds      "period"  ordinals
#   "category"  position in the category order
#   "text"      rank of the UTF-8 bytes      "object"     numbers if all present values are
#   numbers, else texts by str()             "null"       every cell missing
ColumnKind = Literal["float", "number", "datetime", "timedelta", "period", "category", "text",
                     "object", "null"]

SUPPORTED_CONTAINERS = ("a 2-D or 1-D NumPy array, a pandas DataFrame or Series, "
                        "or a polars DataFrame")


@dataclass(frozen=True, eq=False)
class Table:
    """The caller's object as the kit sees it: never copied, never changed.

    Attributes
    ----------
    data : object
        The caller's object.
    kind : ContainerKind
        ``"array"`` (2-D ndarray), ``"array1d"``, ``"series"``, ``"frame"`` or ``"polars"``.
    labels : list of hashable
        Column labels: the DataFrame's labels (tuples for a MultiIndex), the polars names, or the
        positions ``0 .. cols-1`` for arrays.
    kinds : list of ColumnKind
        How each column becomes numbers.
    shape : tuple of int
        ``(rows, cols)`` of the table; a 1-D input is one column.
    """

    data: Any
    kind: ContainerKind
    labels: list[Hashable]
    kinds: list[ColumnKind]
    shape: tuple[int, int]

    @cached_property
    def positions(self) -> dict[Hashable, int]:
        """Column position by label."""
        return {label: j for j, label in enumerate(self.labels)}

    @property
    def one_dimensional(self) -> bool:
        return self.kind in ("array1d", "series")

    def label_text(self, position: int) -> str:
        """How messages name a column."""
        label = self.labels[position]
        if self.kind in ("array", "array1d"):
            return f"column {label}"
        return f"column {label!r}"


def _numpy_kind(dtype: np.dtype[Any], where: str) -> ColumnKind:
    if dtype == np.float64:
        return "float"
    if dtype.kind in "biuf":
        return "number"
    if dtype.kind == "O":
        return "object"
    if dtype.kind == "c":
        raise TypeError(f"{where} is complex ({dtype}): complex values have no order to "
                        "amputate by; pass the real or imaginary part, or their magnitude")
    raise TypeError(f"{where} has dtype {dtype}, which the kit does not amputate; allowed: "
                    "real numbers (bool, int, uint, float) and object")


def pandas_column_kind(dtype: Any, where: str) -> ColumnKind:
    """The kind of a pandas column of ``dtype``; ``where`` names it in the message of the
    ``TypeError`` raised for complex, interval, sparse and unknown dtypes."""
    if isinstance(dtype, pd.SparseDtype):
        raise TypeError(f"{where} is sparse ({dtype}); convert it with .sparse.to_dense() first")
    if isinstance(dtype, pd.IntervalDtype):
        raise TypeError(f"{where} holds intervals ({dtype}), which have no single value to "
                        "amputate by; pass their left or right ends or their midpoints")
    if isinstance(dtype, pd.CategoricalDtype):
        return "category"
    if isinstance(dtype, pd.PeriodDtype):
        return "period"
    if isinstance(dtype, pd.DatetimeTZDtype):
        return "datetime"
    if isinstance(dtype, pd.StringDtype):
        return "text"
    if isinstance(dtype, pd.ArrowDtype):
        return _arrow_kind(dtype, where)
    if isinstance(dtype, np.dtype):
        if dtype.kind == "M":
            return "datetime"
        if dtype.kind == "m":
            return "timedelta"
        return _numpy_kind(dtype, where)
    # Nullable numbers and booleans (Int64, UInt8, Float32, boolean, ...).
    if isinstance(dtype, pd.api.extensions.ExtensionDtype) and dtype.kind in "biuf":
        return "number"
    raise TypeError(f"{where} has dtype {dtype}, which the kit does not amputate; allowed: "
                    "numbers (numpy and nullable), booleans, datetimes, timedeltas, periods, "
                    "categories, strings and object columns, also pyarrow-backed")


def _arrow_kind(dtype: Any, where: str) -> ColumnKind:
    import pyarrow as pa  # present whenever an ArrowDtype exists

    t = dtype.pyarrow_dtype
    if pa.types.is_dictionary(t):
        return "object"
    if pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_boolean(t) \
            or pa.types.is_decimal(t):
        return "number"
    if pa.types.is_timestamp(t) or pa.types.is_date(t) or pa.types.is_time(t):
        return "datetime"
    if pa.types.is_duration(t):
        return "timedelta"
    if pa.types.is_string(t) or pa.types.is_large_string(t) or \
            (hasattr(pa.types, "is_string_view") and pa.types.is_string_view(t)):
        return "text"
    if pa.types.is_null(t):
        return "null"
    raise TypeError(f"{where} has dtype {dtype}, which the kit does not amputate; allowed "
                    "pyarrow types: integers, floats, booleans, decimals, timestamps, dates, "
                    "times, durations, strings and dictionaries")


def polars_column_kind(dtype: Any, where: str) -> ColumnKind:
    """The kind of a polars column of ``dtype``."""
    import polars as pl

    if dtype.is_integer() or dtype.is_decimal() or dtype == pl.Boolean:
        return "number"
    if dtype.is_float():
        return "float" if dtype == pl.Float64 else "number"
    if dtype in (pl.Date, pl.Time) or isinstance(dtype, pl.Datetime):
        return "datetime"
    if isinstance(dtype, pl.Duration):
        return "timedelta"
    if isinstance(dtype, pl.Enum):
        return "category"
    if dtype in (pl.String, pl.Categorical) or isinstance(dtype, pl.Categorical):
        return "text"
    if dtype == pl.Null:
        return "null"
    raise TypeError(f"{where} has dtype {dtype}, which the kit does not amputate; allowed polars "
                    "types: integers, floats, decimals, booleans, dates, datetimes, times, "
                    "durations, strings, categoricals and enums")


def _check_unique(labels: list[Hashable]) -> None:
    seen: set[Hashable] = set()
    for label in labels:
        if label in seen:
            raise TypeError(f"the column label {label!r} appears more than once; column labels "
                            "must be unique (rename the columns first)")
        seen.add(label)


def describe(data: Any) -> Table:
    """Describe the caller's ``data`` without copying it.

    Raises
    ------
    TypeError
        For a container of another kind, complex, interval, sparse or unsupported columns and
        duplicate column labels.
    ValueError
        For an array that is neither 1-D nor 2-D.
    """
    if isinstance(data, np.ndarray):
        if data.ndim not in (1, 2):
            raise ValueError(f"data must be a 1-D or 2-D array (or a 3-D array [samples, "
                             f"steps, features] of time series); got a {data.ndim}-D array of "
                             f"shape {data.shape}")
        _numpy_kind(data.dtype, "the array")
        if data.ndim == 1:
            return Table(data, "array1d", [0], [_numpy_kind(data.dtype, "the array")],
                         (data.shape[0], 1))
        rows, cols = data.shape
        kind = _numpy_kind(data.dtype, "the array")
        return Table(data, "array", list(range(cols)), [kind] * cols, (rows, cols))
    if isinstance(data, pd.DataFrame):
        labels = list(data.columns)
        _check_unique(labels)
        kinds = [pandas_column_kind(dtype, f"column {label!r}")
                 for label, dtype in zip(labels, data.dtypes)]
        return Table(data, "frame", labels, kinds, (len(data.index), len(labels)))
    if isinstance(data, pd.Series):
        kind = pandas_column_kind(data.dtype, "the Series")
        return Table(data, "series", [data.name], [kind], (len(data), 1))
    polars = sys.modules.get("polars")  # a polars frame means polars is already imported
    if polars is not None and isinstance(data, polars.DataFrame):
        labels = list(data.columns)
        kinds = [polars_column_kind(dtype, f"column {label!r}")
                 for label, dtype in zip(labels, data.dtypes)]
        return Table(data, "polars", labels, kinds, (data.height, data.width))
    raise TypeError(f"data must be {SUPPORTED_CONTAINERS}; got {type(data).__module__}."
                    f"{type(data).__qualname__}")


def is_dask_collection(data: Any) -> bool:
    """Whether ``data`` is a Dask collection (told by its class's module, without importing
    dask)."""
    return any(cls.__module__.split(".")[0] == "dask" for cls in type(data).__mro__)
