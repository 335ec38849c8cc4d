"""The smooth mechanism's arguments and scores: ``shape``, ``strength``, ``weights`` and outside
``drivers``, checked before any work, and each listed column's score built from them.

A column's score is its own value (MNAR), its driver's value (MAR) or, with ``weights`` or
``drivers=``, the weighted sum of the drivers' standardised values; the native selection then
standardises the score over the column's candidates and keys each cell by
``strength * eta + logit(u)``. Means and standard deviations come from exactly rounded sums
(``_native.exact_sum``), so that they are the same bits however the table is held.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Hashable, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from ._table import Table

__all__ = ["SHAPES", "Smooth", "check_outside", "check_smooth", "outside_values", "weighted_scores"]

SHAPES = ("RIGHT", "LEFT", "MID", "TAIL")
# The modes that take weights and outside drivers (per-column form only).
WEIGHTED_MODES = ("LOGISTIC", "MAX", "MIN")
Floats = npt.NDArray[np.float64]

# A driver: ("column", position) of the table, or ("outside", name) of ``drivers=``.
Driver = tuple[str, Any]


@dataclass(frozen=True)
class Smooth:
    """Checked smooth-mechanism arguments of one call.

    ``weights`` maps each listed column (by position) to its drivers and their weights, in the
    order given; None when the drivers are the usual ones (the column itself for MNAR, the
    automatic driver for MAR). ``outside`` holds the numeric values of ``drivers=``, by name.
    """

    shape: str = "RIGHT"
    strength: float = 1.0
    weights: dict[int, list[tuple[Driver, float]]] | None = None
    outside: dict[str, Floats] = field(default_factory=dict)

    def driver_label(self, table: Table, driver: Driver) -> Hashable:
        kind, key = driver
        return table.labels[key] if kind == "column" else key


def _is_real(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def _strength(value: Any) -> float:
    allowed = "a finite number >= 0 (0 is MCAR; larger values follow the scores more closely)"
    if not _is_real(value):
        raise TypeError(f"strength must be {allowed}; got {type(value).__name__} {value!r}")
    try:
        strength = float(value)
    except OverflowError:
        raise ValueError(f"strength must be {allowed}; got a number beyond the range of a float") from None
    if not (math.isfinite(strength) and strength >= 0.0):
        raise ValueError(f"strength must be {allowed}; got {value!r}")
    return strength


def _shape(value: Any) -> str:
    listed = ", ".join(repr(s) for s in SHAPES)
    if not isinstance(value, str):
        raise TypeError(f"shape must be one of {listed} (any case); got {type(value).__name__} {value!r}")
    if value.upper() not in SHAPES:
        raise ValueError(f"shape must be one of {listed} (any case): RIGHT removes large scores "
                         f"first, LEFT small ones, MID central ones, TAIL both extremes; got {value!r}")
    return value.upper()


def _outside_values(table: Table, name: Hashable, values: Any) -> Floats:
    """One outside driver as float64 of the table's length: a 1-D array (by position) or a
    Series (aligned on the frame's index)."""
    return outside_values(table.shape[0], getattr(table.data, "index", None), name, values)


def outside_values(rows: int | None, index: Any, name: Hashable, values: Any) -> Floats:
    """One outside driver as float64 of ``rows`` values, a Series aligned on ``index`` (None:
    by position). ``rows`` None (a table whose length is not known yet) checks everything but
    the length and the alignment, and takes a Series by position."""
    where = f"drivers[{name!r}]"
    length = "with one value per row" if rows is None else f"of length {rows}"
    if isinstance(values, pd.DataFrame) or (isinstance(values, np.ndarray) and values.ndim != 1):
        raise ValueError(f"{where} must be one value per row: a 1-D array {length} or a "
                         "Series aligned on the table's index")
    if isinstance(values, pd.Series):
        if rows is not None and index is not None and not values.index.equals(index):
            if not (values.index.is_unique and index.is_unique and len(values) == rows
                    and values.index.isin(index).all()):
                raise ValueError(f"{where}: the Series' index does not match the table's index "
                                 "(align it first, e.g. y.reindex(df.index), or pass its values)")
            values = values.reindex(index)
        series = values
    else:
        try:
            array = np.asarray(values)
        except Exception as error:  # noqa: BLE001 -- any failure to read the values
            raise TypeError(f"{where} must be a 1-D array or a Series; got "
                            f"{type(values).__name__}") from error
        if array.ndim != 1:
            raise ValueError(f"{where} must be a 1-D array {length} or a Series; got "
                             f"shape {array.shape}")
        series = pd.Series(array, copy=False)
    if rows is not None and len(series) != rows:
        raise ValueError(f"{where} has {len(series)} values; the table has {rows} rows: give "
                         "one value per row")
    from ._image import pandas_column_image
    from ._table import pandas_column_kind

    kind = pandas_column_kind(series.dtype, where)
    if kind in ("text", "category", "object", "period", "null"):
        if kind == "object" and pd.api.types.infer_dtype(series, skipna=True) in (
                "integer", "floating", "mixed-integer-float", "boolean", "decimal"):
            kind = "object"
        else:
            raise TypeError(f"{where} must hold numbers, booleans, datetimes or timedeltas; got "
                            f"dtype {series.dtype}")
    out = np.array(pandas_column_image(series, kind), dtype=np.float64)
    if np.isinf(out).any():
        raise ValueError(f"{where} holds an infinite value, which cannot be standardised; "
                         "replace it")
    return out


def _weight(value: Any, where: str) -> float:
    if not _is_real(value) or not math.isfinite(float(value)):
        raise ValueError(f"{where} must be a finite number (a driver's weight); got {value!r}")
    return float(value)


def check_outside(table: Table, drivers: Any,
                  where: tuple[int | None, Any] | None = None) -> dict[Any, Floats]:
    """``drivers=``: a non-empty mapping of names that are not columns of the table to one value
    per row each (see ``outside_values``); empty when None. ``where`` gives the rows and row
    index to check them against instead of the table's (the rows None: not known yet)."""
    outside: dict[Any, Floats] = {}
    if drivers is None:
        return outside
    if not isinstance(drivers, Mapping) or not drivers:
        raise TypeError("drivers must be a non-empty mapping {name: values}, such as "
                        "{'y': y}, with one value per row")
    for name, values in drivers.items():
        if table.kind not in ("array", "array1d") and name in table.positions:
            raise ValueError(f"drivers: the name {name!r} is also a column of the table; "
                             "give the outside driver another name")
        outside[name] = (_outside_values(table, name, values) if where is None
                         else outside_values(where[0], where[1], name, values))
    return outside


def check_smooth(table: Table, mechanism: str, mode: str, form: str, listed: npt.NDArray[np.bool_],
                 shape: Any, strength: Any, weights: Any, drivers: Any,
                 position: Any) -> Smooth:
    """Check the smooth-mechanism arguments; ``position(label, name)`` finds a column."""
    if mode != "LOGISTIC":
        for name, value in (("shape", shape), ("strength", strength)):
            if value is not None:
                what = f"{mechanism} mode {mode!r}" if mechanism != "MCAR" else "MCAR"
                raise ValueError(f"{name} is a parameter of mode 'LOGISTIC' only; this call uses "
                                 f"{what} (pass mode='LOGISTIC' for a smooth dependence)")
    smooth_shape = "RIGHT" if shape is None else _shape(shape)
    smooth_strength = 1.0 if strength is None else _strength(strength)
    if weights is None and drivers is None:
        return Smooth(smooth_shape, smooth_strength)
    given = "weights" if weights is not None else "drivers"
    if form == "table":
        raise ValueError(f"{given} applies to the per-column form: pass a mapping "
                         "missing_rate={column: rate} or columns=[...]; a scalar rate over the "
                         "whole table keeps the generators' own drivers")
    if mechanism == "MCAR" or mode not in WEIGHTED_MODES:
        what = "MCAR" if mechanism == "MCAR" else f"mode {mode!r}"
        raise ValueError(f"{given} is taken by MAR and MNAR with mode 'LOGISTIC', 'MAX' or 'MIN'; "
                         f"this call uses {what}")
    outside = check_outside(table, drivers)
    targets = [int(j) for j in np.flatnonzero(listed)]

    def resolve(label: Hashable, where: str) -> Driver:
        if label in outside:
            return ("outside", label)
        return ("column", position(label, where))

    resolved: dict[int, list[tuple[Driver, float]]] = {}
    if weights is None:
        # Outside drivers alone: each drives every listed column with weight 1.
        for j in targets:
            resolved[j] = [(("outside", name), 1.0) for name in outside]
    else:
        if not isinstance(weights, Mapping) or not weights:
            raise ValueError("weights must be a non-empty mapping {driver: weight}, or "
                             "{column: {driver: weight}} to give each listed column its own")
        nested = [isinstance(v, Mapping) for v in weights.values()]
        if any(nested) and not all(nested):
            raise TypeError("weights must map drivers to numbers, {driver: weight}, or every "
                            "listed column to its own mapping, {column: {driver: weight}}; "
                            "not a mix of both")
        if all(nested):
            for target, own in weights.items():
                j = position(target, "weights")
                if not listed[j]:
                    raise ValueError(f"weights names {table.label_text(j)}, which loses no "
                                     "cells: list it in missing_rate or columns=, or leave it "
                                     "out of weights")
                if not own:
                    raise ValueError(f"weights[{target!r}] names no driver")
                resolved[j] = [(resolve(d, f"weights[{target!r}]"), _weight(w, f"weights[{target!r}][{d!r}]"))
                               for d, w in own.items()]
            for j in targets:
                if j not in resolved:
                    raise ValueError(f"weights gives no drivers for {table.label_text(j)}, which "
                                     "loses cells: give every listed column its drivers, or one "
                                     "mapping {driver: weight} for all")
        else:
            shared = [(resolve(d, "weights"), _weight(w, f"weights[{d!r}]")) for d, w in weights.items()]
            for j in targets:
                resolved[j] = list(shared)
    for j, pairs in resolved.items():
        if all(w == 0.0 for _, w in pairs):
            raise ValueError(f"the weights of {table.label_text(j)} are all zero, so nothing "
                             "would drive it: give at least one driver a non-zero weight")
        if mechanism == "MAR":
            for (kind, key), w in pairs:
                if kind == "column" and listed[key] and w != 0.0:
                    raise ValueError(
                        f"MAR cannot be driven by {table.label_text(key)}, which loses cells "
                        "itself (its missing values would then depend on unobserved values, "
                        "which is MNAR): leave it out of weights, or use mechanism='MNAR'")
    return Smooth(smooth_shape, smooth_strength, resolved, outside)


def _standardised(values: Floats, where: npt.NDArray[np.bool_]) -> Floats:
    """(x - mean) / sd over the rows ``where``, with mean and population sd from exactly rounded
    sums; zeros when the values there are all equal (such a driver orders nothing)."""
    from . import _native

    n = int(where.sum())
    if n == 0:
        return np.zeros_like(values)
    mean = _native.exact_sum_value(_native.exact_sum(values, where=where)) / n
    sd = math.sqrt(_native.exact_sum_value(_native.exact_sum(values, where=where, center=mean)) / n)
    if not (sd > 0.0 and math.isfinite(sd) and math.isfinite(mean)):  # equal, or beyond float range
        return np.zeros_like(values)
    return np.asarray((values - mean) / sd, dtype=np.float64)


def weighted_scores(image: Floats, smooth: Smooth, targets: list[int],
                    present: npt.NDArray[np.uint64]) -> tuple[Floats | None, npt.NDArray[np.int64]]:
    """Each listed column's score: (scores, score_of) for ``_native.logistic_columns`` and the
    weighted MAX and MIN. ``score_of[j]`` is -1 for a column that loses nothing, or ``cols + i``
    for column i of ``scores`` (the weighted sums of the drivers' standardised values over the
    rows where the column and all its drivers hold a value; NaN in the other rows, which are not
    candidates). ``present`` holds each column's present cells.

    Columns whose rows and drivers are the same share one score column: a listed column without
    a missing value has the rows of its drivers alone, so that (the usual case) one set of
    weights over complete columns costs one standardisation per driver, whatever the number of
    listed columns."""
    rows, cols = image.shape
    score_of = np.full(cols, -1, dtype=np.int64)
    assert smooth.weights is not None
    columns: list[Floats] = []
    made: dict[Any, int] = {}
    standardised: dict[Any, Floats] = {}
    gaps = {j: bool(present[j] < rows) for j in targets}
    contiguous: dict[Driver, Floats] = {}

    def values_of(driver: Driver) -> Floats:
        # Each driver's column read once into contiguous memory (a column of a C-ordered image
        # is strided), then scanned as often as needed.
        kind, key = driver
        if driver not in contiguous:
            contiguous[driver] = np.ascontiguousarray(image[:, key] if kind == "column"
                                                      else smooth.outside[key])
        return contiguous[driver]

    for j in targets:
        used = tuple((d, w) for d, w in smooth.weights[j] if w != 0.0)
        rows_of = (j if gaps[j] else None, tuple(sorted({d for d, _ in used}, key=repr)))
        if (used, rows_of) in made:
            score_of[j] = cols + made[(used, rows_of)]
            continue
        where = ~np.isnan(image[:, j]) if gaps[j] else np.ones(rows, dtype=bool)
        for d, _ in used:
            where &= ~np.isnan(values_of(d))
        total = np.zeros(rows)
        for d, w in used:
            if (d, rows_of) not in standardised:
                standardised[(d, rows_of)] = _standardised(values_of(d), where)
            total = total + w * standardised[(d, rows_of)]
        total[~where] = np.nan
        made[(used, rows_of)] = len(columns)
        score_of[j] = cols + len(columns)
        columns.append(total)
    scores = np.column_stack(columns) if columns else None
    return scores, score_of
