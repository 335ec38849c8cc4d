"""What a call's outcome means for the user, the same on every path (in memory, on Dask, in the
plan): the per-column count rule, the refusals that the passes' findings call for, and the
shortfall warnings."""

from __future__ import annotations

import math
import warnings
from typing import Any

import numpy as np
import numpy.typing as npt

from ._args import Settings
from ._table import Table
from ._warnings import MechanismWarning, ShortfallWarning

__all__ = ["column_counts", "counts_for", "fallback_columns", "raise_unreachable",
           "refuse_infinite_columns", "refuse_infinite_gm", "warn_column_shortfall",
           "warn_fallback", "warn_table_shortfall"]

Mask = npt.NDArray[np.bool_]

# The calls warn from a helper two frames below the public function: this stack level points
# the warning at the caller's line.
_CALLER = 4
_SHOWN_SHORT = 5


def counts_for(present: Any, rates: Any) -> npt.NDArray[np.uint64]:
    """Cells to remove per column: ``floor(n_j * rate_j + 0.5)`` in double precision, where
    ``n_j`` (``present[j]``) is the number of present cells of column j. The one count rule of
    the per-column form, in memory, on Dask and in the plan."""
    return np.array([math.floor(int(n) * float(r) + 0.5) for n, r in zip(present, rates)],
                    dtype=np.uint64)


def column_counts(image: npt.NDArray[np.float64],
                  rates: npt.NDArray[np.float64]) -> npt.NDArray[np.uint64]:
    """``counts_for`` the present (non-NaN) cells of each column of the numeric image (counted
    by one parallel native pass, in the image's own memory order)."""
    from . import _native

    return counts_for(_native.column_counts(image).present, rates)


def refuse_infinite_gm(table: Table, image: npt.NDArray[np.float64],
                        settings: Settings) -> None:
    if settings.mode == "GM":
        refuse_infinite_columns(table, np.asarray(np.isinf(image).any(axis=0), dtype=bool), settings)


def refuse_infinite_columns(table: Table, infinite: npt.NDArray[np.bool_],
                            settings: Settings) -> None:
    """GM's spread over a column holding an infinite value is NaN: refuse the columns whose
    values GM uses (``infinite``: the columns holding one)."""
    if settings.mode != "GM":
        return
    if settings.form == "table":
        used = np.ones(table.shape[1], dtype=bool)
        role = "GM uses every column's values in the table form"
    elif settings.mechanism == "MNAR":
        used = settings.listed
        role = "GM uses the values of the listed columns"
    else:
        # A column holding an infinite value has no usable correlation, so it drives only as
        # the fallback driver: the first unlisted column.
        used = np.zeros(table.shape[1], dtype=bool)
        used[int(np.argmin(settings.listed))] = True
        role = "MAR GM may use the first unlisted column as the driver"
    bad = np.flatnonzero(infinite & used)
    if bad.size:
        raise ValueError(
            f"mode 'GM' cannot use {table.label_text(int(bad[0]))}: it holds an infinite value, "
            f"so its spread would be NaN ({role}); replace the infinite values, or use mode "
            "'MAX' or 'MIN'")


def raise_unreachable(target: int, removed: int) -> None:
    raise ValueError(
        f"MAR cannot remove the {target} cells it aims at: its incomplete columns ran "
        f"out of cells to remove (they lost {removed} before the rows whose drivers "
        "order them were used up); lower missing_rate, or raise max_missing_per_column "
        "so that more columns share the cells")


def warn_table_shortfall(settings: Settings, requested: int, target: int, removed: int,
                          ended_short: bool, stacklevel: int = _CALLER) -> None:
    if removed >= requested:
        return
    reasons = []
    if target < requested:
        reasons.append(f"the cap max_missing_per_column={settings.max_missing_per_column:g} "
                       f"lowered the rate to {target} cells")
    if ended_short:
        reasons.append("no eligible cell was left")
    elif settings.mode == "BLOB" and removed < target:
        reasons.append("BLOB blobs overlapped (a cell in two blobs counts once)")
    warnings.warn(f"removed {removed} of the {requested} requested cells: "
                  + "; ".join(reasons or ["no eligible cell was left"]),
                  ShortfallWarning, stacklevel=stacklevel)


def warn_column_shortfall(table: Table, settings: Settings, counts: npt.NDArray[np.uint64],
                           removed: npt.NDArray[np.uint64], stacklevel: int = _CALLER) -> None:
    short = np.flatnonzero(removed < counts)
    if not short.size:
        return
    named = ", ".join(f"{table.label_text(int(j))} lost {int(removed[j])} of {int(counts[j])}"
                      for j in short[:_SHOWN_SHORT])
    more = f" and {short.size - _SHOWN_SHORT} more columns" if short.size > _SHOWN_SHORT else ""
    why = "no candidate cell was left"
    if settings.mechanism == "MAR":
        why += " (a row whose driver value is missing is not a candidate)"
    warnings.warn(f"removed {int(removed.sum())} of the {int(counts.sum())} requested cells: "
                  f"{why}: {named}{more}", ShortfallWarning, stacklevel=stacklevel)


def fallback_columns(incomplete: Any, unusable: npt.NDArray[np.bool_]) -> list[int]:
    """MAR's table form: the incomplete columns that the column-0 fallback drives, because no
    correlation with them is usable (the column itself, or every candidate driver, holds a
    missing value or is constant; the candidates are the columns that are not incomplete)."""
    chosen = {int(j) for j in incomplete}
    candidates = [c for c in range(len(unusable)) if c not in chosen]
    return sorted(int(j) for j in incomplete if unusable[int(j)] or all(unusable[c] for c in candidates))


def warn_fallback(table: Table, fallen: list[int], stacklevel: int = _CALLER) -> None:
    if not fallen:
        return
    named = ", ".join(table.label_text(j) for j in fallen[:_SHOWN_SHORT])
    more = f" and {len(fallen) - _SHOWN_SHORT} more" if len(fallen) > _SHOWN_SHORT else ""
    warnings.warn(
        f"MAR found no usable correlation for {named}{more} (a column holding a missing value "
        f"or a constant column has none), so {table.label_text(0)} drives them; to choose the "
        "drivers, use the per-column form with weights, e.g. "
        "ampute(data, {column: rate}, 'MAR', mode='LOGISTIC', weights={driver: 1.0})",
        MechanismWarning, stacklevel=stacklevel)
