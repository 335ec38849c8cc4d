"""The smooth mechanism (``mode="LOGISTIC"``) and the weighted MAX and MIN on a table in memory.

The counts are MAX's: in the table form the native plan of MNAR or MAR MAX (its cap, its
protected cells, MAR's incomplete columns and drivers); in the per-column form
``floor(n_j * rate_j + 0.5)`` of each listed column's present cells. Which cells go is the
native selection's: each candidate keyed by ``strength * eta + logit(u)``, the largest keys
first (``_native.logistic_columns``).
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native, _plan
from ._args import Settings
from ._outcome import counts_for, fallback_columns, raise_unreachable, warn_fallback
from ._table import Table
from ._warnings import MechanismWarning

__all__ = ["Selection", "select_columns", "select_table", "quantity_columns", "warn_fallback_drivers"]

Mask = npt.NDArray[np.bool_]
Floats = npt.NDArray[np.float64]
_SHOWN = 5
_CALLER = 5


@dataclass
class Selection:
    """What a smooth or weighted selection did: the mask, the cells each column was to lose and
    lost, each listed column's driver (MAR without weights; -1 elsewhere), the columns whose
    scores were all equal, and the table form's outcome."""

    mask: Mask
    counts: npt.NDArray[np.uint64]
    removed: npt.NDArray[np.uint64]
    drivers: npt.NDArray[np.int64] | None
    constant: npt.NDArray[np.bool_]
    outcome: tuple[int, int, int, bool] | None = None
    candidates: npt.NDArray[np.uint64] | None = None  # per-column form: each column's candidates


# What pandas infers for an object column of numbers (the column is then a quantity).
NUMERIC_OBJECTS = ("integer", "floating", "mixed-integer-float", "boolean", "decimal", "empty")


def quantity_columns(table: Table, image: Floats) -> npt.NDArray[np.bool_]:
    """The columns whose image is a quantity: numbers, booleans, datetimes, timedeltas, periods,
    ordered categories and object columns of numbers; never texts or unordered categories,
    whose image is only an order of labels."""
    import pandas as pd

    out = np.ones(table.shape[1], dtype=bool)
    for j, kind in enumerate(table.kinds):
        if kind == "text" or kind == "null":
            out[j] = False
        elif kind == "category":
            dtype = table.data.dtypes.iloc[j] if table.kind == "frame" else (
                table.data.dtype if table.kind == "series" else None)
            out[j] = bool(getattr(dtype, "ordered", False))
        elif kind == "object":
            values = (table.data.iloc[:, j].to_numpy(dtype=object) if table.kind == "frame"
                      else table.data.to_numpy(dtype=object) if table.kind == "series"
                      else np.asarray(table.data).reshape(table.shape[0], -1)[:, j])
            out[j] = pd.api.types.infer_dtype(values, skipna=True) in NUMERIC_OBJECTS
    return out


def _infinite(image: Floats) -> npt.NDArray[np.bool_]:
    """The columns holding an infinite value (one native pass over the image)."""
    return _plan.infinite_columns(tuple(_native.column_counts(image)))


def _refuse_infinite(table: Table, image: Floats, columns: Any, role: str,
                     infinite: npt.NDArray[np.bool_] | None = None) -> None:
    columns = [int(c) for c in columns]
    if not columns:
        return
    if infinite is None:
        infinite = _infinite(image)
    for c in columns:
        if infinite[c]:
            raise ValueError(
                f"mode 'LOGISTIC' cannot use {table.label_text(int(c))}: it holds an infinite "
                f"value, which cannot be standardised ({role}); replace the infinite values, or "
                "use mode 'MAX' or 'MIN'")


def warn_constant(table: Table, constant: npt.NDArray[np.bool_], stacklevel: int = _CALLER) -> None:
    bad = np.flatnonzero(constant)
    if not bad.size:
        return
    named = ", ".join(table.label_text(int(j)) for j in bad[:_SHOWN])
    more = f" and {bad.size - _SHOWN} more" if bad.size > _SHOWN else ""
    warnings.warn(f"the scores of {named}{more} are all equal, so nothing orders their cells: "
                  "they lose cells completely at random (MCAR)", MechanismWarning,
                  stacklevel=stacklevel)


def warn_fallback_drivers(table: Table, image: Floats, seed: int, settings: Settings,
                          stacklevel: int = _CALLER,
                          uncorrelated: npt.NDArray[np.bool_] | None = None) -> None:
    """MAR's table form drives a column by column 0 when no candidate driver has a usable
    correlation with it: say which columns that befell. A column holding a missing value or
    whose values are all equal has none: ``uncorrelated`` when the call has told it, else one
    native pass of the sums the driver choice runs."""
    rows, cols = image.shape
    if rows == 0 or cols < 2:
        return
    start = _native.mar_columns(cols, settings.max_missing_per_column, settings.rate, seed)
    if uncorrelated is None:
        sums = _native.column_sums(image)
        uncorrelated = (np.asarray(sums.nans) > 0) | (np.asarray(sums.unlike_first) == 0)
    warn_fallback(table, fallback_columns(start.incomplete, uncorrelated), stacklevel + 1)


def _selected(image: Floats, score_of: npt.NDArray[np.int64], picks: npt.NDArray[np.uint64],
              settings: Settings, seed: int, scores: Floats | None = None,
              protected: npt.NDArray[np.uint64] | None = None, nan_last: bool = False) -> Any:
    return _native.logistic_columns(image, score_of, picks, settings.shape, settings.strength, seed,
                                    scores=scores, protected=protected, nan_last=nan_last)


def select_table(table: Table, image: Floats, settings: Settings, seed: int) -> Selection:
    """The table form: MAX's plan, then the smooth selection of each column's picks."""
    rows, cols = image.shape
    source = _plan.Blocks([image])
    protected = None
    drivers = None
    if settings.mechanism == "MNAR":
        # MNAR MAX's plan on one block: each row's protected cell, the eligible counts, the
        # native plan (what _plan.table_layout does over blocks, with the protected cells kept).
        drawn = _native.protected_columns(seed, cols, 0, rows, 0)
        protected = np.asarray(drawn.columns, dtype=np.uint64)
        counted = tuple(_native.column_counts(image, protected))
        planned = _native.plan_table("MNAR", "MAX", rows, cols, counted[1],
                                     settings.max_missing_per_column, settings.rate, seed, drawn.extra)
        _refuse_infinite(table, image, range(cols), "MNAR scores every column's own values",
                         _plan.infinite_columns(counted))
        picks = np.asarray(planned.picks, dtype=np.uint64)
        score_of = np.arange(cols, dtype=np.int64)
        outcome = (int(planned.requested), int(planned.target), bool(planned.ended_short))
    else:
        try:
            layout = _plan.table_layout(source, "MAR", "MAX", max_missing_per_column=settings.max_missing_per_column,
                                        missing_rate=settings.rate, seed=seed, marking=False)
            picks = np.asarray(layout.picks, dtype=np.uint64)
        except _plan.Replayed as replayed:
            # Column 0 both loses cells and drives another: MAX's counts follow its run.
            assert replayed.layout is not None
            layout = replayed.layout
            run = _native.amputate_table(image, "MAR", "MAX", 0.5, 0.0, 0.5, 0.5, 3,
                                         settings.max_missing_per_column, settings.rate, seed)
            picks = np.asarray(run.mask, dtype=bool).sum(axis=0).astype(np.uint64)
        assert layout.outcome is not None and layout.drivers is not None
        if layout.outcome[4]:
            raise_unreachable(layout.outcome[1], layout.outcome[2])
        drivers = layout.drivers
        score_of = np.where(picks > 0, drivers, -1).astype(np.int64)
        _refuse_infinite(table, image, sorted({int(d) for d in score_of if d >= 0}),
                         "MAR scores each incomplete column by its driver's values")
        outcome = (int(layout.outcome[0]), int(layout.outcome[1]), False)
    done = _selected(image, score_of, picks, settings, seed, protected=protected, nan_last=True)
    removed = np.asarray(done.removed, dtype=np.uint64)
    requested, target, ended_short = outcome
    return Selection(np.asarray(done.mask, dtype=bool), picks, removed, drivers,
                     np.asarray(done.constant, dtype=bool) & (picks > 0),
                     (requested, target, int(removed.sum()), ended_short))


def select_columns(table: Table, image: Floats, settings: Settings, seed: int) -> Selection:
    """The per-column form: each listed column's count of its present cells, taken by the
    smooth keys (LOGISTIC) or by the weighted scores' order (MAX, MIN)."""
    from ._smooth import weighted_scores

    cols = image.shape[1]
    # One native count of the columns: the per-column counts, the columns holding a missing
    # value and those holding an infinite one.
    counted = tuple(_native.column_counts(image))
    present = np.asarray(counted[0], dtype=np.uint64)
    infinite = _plan.infinite_columns(counted)
    counts = counts_for(present, settings.rates)
    targets = [int(j) for j in np.flatnonzero(settings.listed)]
    smooth = settings.smooth
    scores = None
    drivers = None
    if smooth.weights is not None:
        used = sorted({key for j in targets for (kind, key), w in smooth.weights[j]
                       if kind == "column" and w != 0.0})
        _refuse_infinite(table, image, used, "its values drive a listed column", infinite)
        scores, score_of = weighted_scores(image, smooth, targets, present)
    elif settings.mechanism == "MNAR":
        _refuse_infinite(table, image, targets, "MNAR scores each listed column's own values", infinite)
        score_of = np.where(settings.listed, np.arange(cols), -1).astype(np.int64)
    else:
        chosen = automatic_drivers(table, image, settings)
        drivers = np.where(settings.listed, chosen.astype(np.int64), -1)
        _refuse_infinite(table, image, sorted({int(drivers[j]) for j in targets}),
                         "its values drive a listed column", infinite)
        score_of = drivers.copy()
    if settings.mode == "LOGISTIC":
        done = _selected(image, score_of, counts, settings, seed, scores=scores)
        return Selection(np.asarray(done.mask, dtype=bool), counts,
                         np.asarray(done.removed, dtype=np.uint64), drivers,
                         np.asarray(done.constant, dtype=bool) & settings.listed,
                         candidates=np.asarray(done.candidates, dtype=np.uint64))
    # The weighted MAX and MIN: each listed column ordered by its score, as MAR orders a column
    # by its driver's values (candidates: the rows whose score is a number).
    assert scores is not None
    stacked = np.column_stack([image, scores])
    by = np.where(settings.listed, score_of, 0).astype(np.uint64)
    listed = np.concatenate([settings.listed, np.zeros(scores.shape[1], dtype=bool)])
    done = _native.amputate_columns(stacked, "MAR", settings.mode, listed,
                                    np.concatenate([counts, np.zeros(scores.shape[1], np.uint64)]),
                                    0.5, 0.0, seed,
                                    drivers=np.concatenate([by, np.zeros(scores.shape[1], np.uint64)]))
    mask = np.asarray(done.mask, dtype=bool)[:, :cols]
    candidates = np.zeros(cols, dtype=np.uint64)
    for j in targets:
        candidates[j] = np.count_nonzero(~np.isnan(scores[:, int(score_of[j]) - cols]))
    return Selection(np.ascontiguousarray(mask), counts,
                     np.asarray(done.removed, dtype=np.uint64)[:cols], None,
                     np.zeros(cols, dtype=bool), candidates=candidates)


def automatic_drivers(table: Table, image: Floats, settings: Settings,
                      stacklevel: int = _CALLER) -> npt.NDArray[np.uint64]:
    """The per-column form's MAR drivers: for each listed column the unlisted quantity column
    with the largest absolute correlation (texts and unordered categories drive only when named
    in ``weights``); a warning names the columns for which none was usable."""
    allowed = driver_columns(quantity_columns(table, image), settings.listed)
    chosen = _native.choose_drivers(image, settings.listed, allowed)
    warn_uncorrelated(table, np.asarray(chosen.fallback, dtype=bool) & settings.listed, allowed,
                      stacklevel + 1)
    return np.asarray(chosen.drivers, dtype=np.uint64)


def driver_columns(quantities: npt.NDArray[np.bool_],
                   listed: npt.NDArray[np.bool_]) -> npt.NDArray[np.bool_]:
    """The columns that may drive the listed ones (unlisted quantities), or MAR's refusal."""
    allowed = quantities & ~listed
    if not allowed.any():
        raise ValueError(
            "MAR needs an unlisted column holding quantities (numbers, booleans, datetimes, "
            "timedeltas or ordered categories) to drive the listed columns, and every unlisted "
            "column holds texts or unordered categories; name the driver with weights={column: "
            "1.0}, or use MNAR or MCAR")
    return allowed


def warn_uncorrelated(table: Table, fallback: npt.NDArray[np.bool_], allowed: npt.NDArray[np.bool_],
                      stacklevel: int = _CALLER) -> None:
    """Name the listed columns that no allowed column correlates with (the first drives them)."""
    if fallback.any():
        bad = np.flatnonzero(fallback)
        named = ", ".join(table.label_text(int(j)) for j in bad[:_SHOWN])
        more = f" and {bad.size - _SHOWN} more" if bad.size > _SHOWN else ""
        first = table.label_text(int(np.flatnonzero(allowed)[0]))
        warnings.warn(
            f"MAR found no usable correlation for {named}{more} with any unlisted quantity "
            f"column, so {first} drives them; name the drivers with weights={{column: 1.0}}",
            MechanismWarning, stacklevel=stacklevel)
