"""``plan``: what ``ampute`` would remove, without removing anything (a dry run).

The counts come from the block driver (``_plan``) over a source: one block, the numeric image,
for in-memory data; the partitions for a Dask collection (see ``_dask``). Both run the same
passes, so a plan of the same table and seed says the same whatever holds the table, and
``ampute`` with ``random_state=plan.seed`` removes exactly the cells it counts.
"""

from __future__ import annotations

from collections.abc import Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import _plan
from ._args import (Settings, check_arguments, check_blob_count, check_one_run, check_random_state,
                    draw_seed)
from ._image import numeric_image
from ._logistic import automatic_drivers, quantity_columns, warn_fallback_drivers
from ._outcome import counts_for, fallback_columns, refuse_infinite_gm, warn_fallback
from ._patterns import PatternCount, refuse_lone_rate_unit
from ._progress import calling, compute
from ._series import is_series_call
from ._table import Table, describe, is_dask_collection

if TYPE_CHECKING:
    from dask.callbacks import Callback

__all__ = ["Plan", "plan"]

_SHOWN = 20


@dataclass(frozen=True)
class Plan:
    """What a call of ``ampute`` with these arguments and ``random_state=seed`` removes.

    Attributes
    ----------
    mechanism, mode : str
        As ``ampute`` reads them (mode "MAX" for MCAR, which takes none).
    form : {"table", "columns", "series"}
        A scalar rate over the whole table, or a rate per listed column; "series" for time
        series with ``gaps="runs"``, ``"blocks"`` or ``"dropout"`` (mode "RUNS", "BLOCKS" or
        "DROPOUT"; ``rows`` is samples * steps, ``cells`` per feature). Time series with
        ``gaps="points"`` are planned as the per-column form of the samples*steps by features
        table.
    seed : int
        The seed drawn from ``random_state``: pass it to ``ampute`` to remove these cells.
    rows : int
    cells : dict or None
        Cells each column loses, by label (every column); None when the split is known only
        after the run (GM with variance > 0, BLOCK, BLOB, and MAR's table form when column 0
        both loses cells and drives another column that loses some).
    drivers : dict or None
        MAR: the label of the column whose values order each incomplete (table form) or listed
        (per-column form) column's cells; None for MNAR and MCAR.
    requested : int
        Cells asked for: ``ceil(rows * cols * rate)`` (table form) or the sum of each listed
        column's ``floor(present * rate + 0.5)``.
    target : int
        Cells aimed at: the table form's count after ``max_missing_per_column`` lowered the
        rate; the per-column form's requested cells.
    known : bool
        Whether ``cells`` holds the split.
    shape, strength : str and float, or None
        LOGISTIC only: the shape and strength of the smooth dependence.
    weights : dict or None
        With ``weights`` or ``drivers``: each listed column's drivers (labels of the table, or
        the names of ``drivers``) and their weights.
    constant : list
        LOGISTIC: the columns whose scores are all equal, which lose cells completely at
        random (``ampute`` warns with ``MechanismWarning``).
    without_driver : dict
        Per-column form with a smooth or weighted score: the present cells of each listed
        column whose row has no score (a driver value is missing), which are not candidates.
    patterns : tuple of PatternCount, or None
        With ``patterns=`` (``mechanism`` "PATTERNS", ``form`` "patterns"): each pattern's
        group size m_p (``rows``), amputed rows a_p (``amputed``) and cells, weights, shape and
        strength, and whether its scores were all equal (``constant``). ``requested`` is then
        the cells wanted (``rate_unit="cells"``: ``floor(rate * rows * cols + 0.5)``; rows:
        the cells of the amputed rows) and ``target`` the cells removed.
    candidates : int or None
        With ``patterns=``: the rows holding a value in every column a pattern uses; the
        other ``rows - candidates`` rows are left as they are.
    rate_unit : str or None
        With ``patterns=``: "rows" or "cells".
    """

    mechanism: str
    mode: str
    form: str
    seed: int
    rows: int
    cells: dict[Hashable, int] | None
    drivers: dict[Hashable, Hashable] | None
    requested: int
    target: int
    known: bool
    shape: str | None = None
    strength: float | None = None
    weights: dict[Hashable, dict[Hashable, float]] | None = None
    constant: list[Hashable] = field(default_factory=list)
    without_driver: dict[Hashable, int] = field(default_factory=dict)
    patterns: tuple[PatternCount, ...] | None = None
    candidates: int | None = None
    rate_unit: str | None = None

    @property
    def total(self) -> int | None:
        """Cells removed in all, when known."""
        return None if self.cells is None else sum(self.cells.values())

    def __repr__(self) -> str:
        if self.patterns is not None:
            return self._patterns_repr()
        mode = "" if self.mechanism == "MCAR" and self.form != "series" else f" {self.mode}"
        if self.shape is not None:
            mode += f" {self.shape}, strength {self.strength:g}"
        lines = [f"Plan({self.mechanism}{mode}, {self.form} form, seed={self.seed}, "
                 f"{self.rows} rows): requested {self.requested}, target {self.target}"]
        if self.cells is None:
            lines.append(f"  the split over the columns is known only after the run; "
                         f"{self.target} cells are aimed at")
        else:
            lines[0] += f", removes {self.total}"
            shown = list(self.cells.items())[:_SHOWN]
            width = max(len(repr(label)) for label, _ in shown) if shown else 0
            for label, count in shown:
                driver = ""
                if self.weights is not None and label in self.weights:
                    driver = "  (scored by " + ", ".join(
                        f"{d!r} x {w:g}" for d, w in self.weights[label].items()) + ")"
                elif self.drivers is not None and label in self.drivers:
                    driver = f"  (ordered by {self.drivers[label]!r})"
                if label in self.constant:
                    driver += "  (scores all equal: MCAR)"
                if self.without_driver.get(label):
                    driver += (f"  ({self.without_driver[label]} present cells have no driver "
                               "value: not candidates)")
                lines.append(f"  {label!r:<{width}}  {count}{driver}")
            if len(self.cells) > _SHOWN:
                lines.append(f"  ... and {len(self.cells) - _SHOWN} more columns")
        return "\n".join(lines)


    def _patterns_repr(self) -> str:
        assert self.patterns is not None and self.cells is not None
        lines = [f"Plan(patterns, rate of {self.rate_unit}, seed={self.seed}, {self.rows} rows, "
                 f"{self.candidates} candidates): requested {self.requested} cells, removes "
                 f"{self.target}"]
        for k, p in enumerate(self.patterns[:_SHOWN]):
            how = p.mechanism
            if p.shape is not None:
                how += f" {p.shape}, strength {p.strength:g}"
            if p.weights:
                how += ", scored by " + ", ".join(f"{d!r} x {w:g}" for d, w in p.weights.items())
            if p.constant:
                how += " (scores all equal: MCAR)"
            lines.append(f"  pattern {k} {list(p.incomplete)!r}: freq {p.freq:g}, {p.rows} rows, "
                         f"amputes {p.amputed} ({p.cells} cells); {how}")
        if len(self.patterns) > _SHOWN:
            lines.append(f"  ... and {len(self.patterns) - _SHOWN} more patterns")
        shown = list(self.cells.items())[:_SHOWN]
        lines.append("  cells per column: " + ", ".join(f"{label!r}: {n}" for label, n in shown)
                     + (", ..." if len(self.cells) > _SHOWN else ""))
        return "\n".join(lines)


def _exact(settings: Settings) -> bool:
    return settings.mode not in ("BLOCK", "BLOB") and not (settings.mode == "GM" and
                                                           settings.variance != 0)


def _smooth_plan(table: Table, image: npt.NDArray[np.float64], settings: Settings,
                 seed: int) -> Plan:
    """LOGISTIC and the weighted modes in memory: the selection itself, whose counts and
    drivers the plan reports (nothing of the caller's is changed)."""
    from ._logistic import select_columns, select_table

    labels = table.labels
    if settings.form == "table":
        if settings.mechanism == "MAR":
            warn_fallback_drivers(table, image, seed, settings, stacklevel=4)
        chosen = select_table(table, image, settings, seed)
        assert chosen.outcome is not None
        requested, target = chosen.outcome[0], chosen.outcome[1]
    else:
        chosen = select_columns(table, image, settings, seed)
        requested = target = int(chosen.counts.sum())
    without: dict[Hashable, int] = {}
    if chosen.candidates is not None:
        present = image.shape[0] - np.isnan(image).sum(axis=0)
        without = {labels[j]: int(present[j] - chosen.candidates[j])
                   for j in np.flatnonzero(settings.listed) if present[j] > chosen.candidates[j]}
    weights = None
    smooth = settings.smooth
    if smooth.weights is not None:
        weights = {labels[j]: {smooth.driver_label(table, d): w for d, w in pairs}
                   for j, pairs in smooth.weights.items()}
    drivers = None
    if chosen.drivers is not None and settings.mechanism == "MAR":
        drivers = {labels[j]: labels[int(d)] for j, d in enumerate(chosen.drivers) if d >= 0}
    logistic = settings.mode == "LOGISTIC"
    return Plan(settings.mechanism, settings.mode, settings.form, seed, table.shape[0],
                {label: int(n) for label, n in zip(labels, chosen.removed)}, drivers,
                int(requested), int(target), True,
                settings.shape if logistic else None, settings.strength if logistic else None,
                weights, [labels[int(j)] for j in np.flatnonzero(chosen.constant)], without)


def _collection_smooth_plan(table: Table, source: Any, settings: Settings, seed: int) -> Plan:
    """LOGISTIC on a Dask collection: the counts, drivers and standardisations of the passes
    over its partitions (no cut), as ``_smooth_plan`` reports them in memory."""
    from ._dask import smooth_layout

    labels = table.labels
    cols = len(labels)
    if source.parts:
        layout = smooth_layout(table, source, settings, seed, False, stacklevel=6)
        removed, constant, drivers_of = layout.removed, layout.constant, layout.drivers
        candidates, present = layout.candidates, layout.present
        requested = target = int(layout.counts.sum())
        if layout.outcome is not None:
            requested, target = layout.outcome[0], layout.outcome[1]
    else:
        removed = candidates = present = np.zeros(cols, dtype=np.uint64)
        constant = np.zeros(cols, dtype=bool)
        drivers_of, requested, target = None, 0, 0
    without: dict[Hashable, int] = {}
    if settings.form == "columns":
        without = {labels[j]: int(present[j] - candidates[j])
                   for j in np.flatnonzero(settings.listed) if present[j] > candidates[j]}
    smooth = settings.smooth
    weights = None
    if smooth.weights is not None:
        weights = {labels[j]: {smooth.driver_label(table, d): w for d, w in pairs}
                   for j, pairs in smooth.weights.items()}
    drivers = None
    if drivers_of is not None and settings.mechanism == "MAR" and smooth.weights is None:
        drivers = {labels[j]: labels[int(d)] for j, d in enumerate(drivers_of) if d >= 0}
    return Plan(settings.mechanism, settings.mode, settings.form, seed, sum(source.sizes),
                {label: int(n) for label, n in zip(labels, removed)}, drivers,
                int(requested), int(target), True, settings.shape, settings.strength,
                weights, [labels[int(j)] for j in np.flatnonzero(constant)], without)


def build_plan(table: Table, source: _plan.Source, settings: Settings, seed: int,
               allowed: npt.NDArray[np.bool_] | None = None) -> Plan:
    """The plan from the passes over ``source`` (the table's blocks); MAR's per-column drivers
    among the ``allowed`` columns (None: all, as on Dask, whose columns are all quantities)."""
    exact = _exact(settings)
    # The modes whose split only a run tells are planned as MAX for their counts and drivers.
    mode = settings.mode if exact else "MAX"
    rows = sum(source.sizes)
    layout: _plan.Layout | None
    if not source.sizes:
        layout = None
    elif settings.form == "table":
        try:
            layout = _plan.table_layout(source, settings.mechanism, mode, mean=settings.mean,
                                        max_missing_per_column=settings.max_missing_per_column,
                                        missing_rate=settings.rate, seed=seed, marking=False)
        except _plan.Replayed as replayed:
            layout, exact = replayed.layout, False
    else:
        layout = _plan.column_layout(source, settings.mechanism, mode, listed=settings.listed,
                                     rates=settings.rates, mean=settings.mean, seed=seed,
                                     marking=False, allowed=allowed)
    labels = table.labels
    if layout is not None and settings.form == "table" and settings.mechanism == "MAR":
        warn_fallback(table, fallback_columns(np.flatnonzero(layout.drivers >= 0)
                                              if layout.drivers is not None else [],
                                              layout.unusable), stacklevel=4)
    if layout is None:
        picks = np.zeros(len(labels), dtype=np.uint64)
        requested = target = 0
        drivers = None
    else:
        picks = layout.picks
        drivers = None if layout.drivers is None else {
            labels[j]: labels[int(d)] for j, d in enumerate(layout.drivers) if d >= 0}
        if layout.outcome is not None:
            requested, target = layout.outcome[0], layout.outcome[1]
        else:
            requested = target = int(counts_for(layout.present, settings.rates).sum())
    return Plan(settings.mechanism, settings.mode, settings.form, seed, rows,
                {label: int(n) for label, n in zip(labels, picks)} if exact else None,
                drivers if settings.mechanism == "MAR" else None, int(requested), int(target),
                exact)


def _pattern_plan(data: Any, missing_rate: Any, mechanism: Any, patterns: Any, rate_unit: Any,
                  drivers: Any, random_state: Any, **others: Any) -> Plan:
    """``plan`` with ``patterns=``: the layout itself, whose counts the plan reports."""
    from ._patterns import check_call, layout_patterns

    table = describe(data)
    settings = check_call(table, missing_rate, mechanism, patterns, rate_unit, drivers, **others)
    check_random_state(random_state)
    image = numeric_image(table)
    seed = draw_seed(random_state)
    layout = layout_patterns(table, image, settings, seed, stacklevel=4)
    per_column = layout.mask.sum(axis=0)
    return Plan("PATTERNS", "LOGISTIC", "patterns", seed, table.shape[0],
                {label: int(n) for label, n in zip(table.labels, per_column)}, None,
                layout.wanted, layout.reached, True, patterns=layout.counts,
                candidates=layout.candidates, rate_unit=settings.unit)


def _series_plan(data: Any, missing_rate: Any, mechanism: Any, gaps: Any, features: Any,
                 run_length: Any, time_axis: Any, random_state: Any,
                 others: dict[str, Any]) -> Plan:
    """``plan`` of time series: points as the per-column form's plan of the samples*steps by
    features table; runs, blocks and dropout from the draw itself (mode "RUNS", "BLOCKS" or
    "DROPOUT", form "series")."""
    from ._series import gap_mask, series_call
    from ._series_one_run import one_run_mask

    call = series_call(data, missing_rate, mechanism, gaps, features, run_length, time_axis,
                       others)
    if is_dask_collection(data):
        from ._series_one_run_dask import gaps_result

        if call.gaps == "POINTS":
            samples, steps, width = data.shape
            listed = None if isinstance(missing_rate, Mapping) else call.features
            kept = {k: v for k, v in others.items() if k != "columns"}
            return plan(data.reshape(samples * steps, width), missing_rate, mechanism,
                        columns=listed, random_state=random_state, **kept)
        check_random_state(random_state)
        seed = draw_seed(random_state)
        target, (_, mask) = gaps_result(data, call, missing_rate, seed, True, stacklevel=4)
        removed = compute(mask.sum(axis=(0, 1)))[0]
        return Plan("MCAR", call.gaps, "series", seed, int(data.shape[0] * data.shape[1]),
                    {f: int(n) for f, n in enumerate(removed)}, None, target, target, True)
    if call.gaps == "POINTS":
        columns = None if isinstance(missing_rate, Mapping) else [
            call.table.labels[f] for f in call.features]
        kept = {k: v for k, v in others.items() if k != "columns"}
        return plan(call.table.data, missing_rate, mechanism, columns=columns,
                    random_state=random_state, **kept)
    check_random_state(random_state)
    seed = draw_seed(random_state)
    masker = one_run_mask if call.one_run else gap_mask
    mask, target = masker(call, missing_rate, seed, stacklevel=4)
    removed = mask.sum(axis=0)
    return Plan("MCAR", call.gaps, "series", seed, call.samples * call.steps,
                {label: int(n) for label, n in zip(call.table.labels, removed)}, None,
                target, target, True)


def _collection_pattern_plan(data: Any, missing_rate: Any, mechanism: Any, patterns: Any,
                             rate_unit: Any, drivers: Any, random_state: Any,
                             others: Mapping[str, Any]) -> Plan:
    """``plan`` with ``patterns=`` on a Dask collection: the passes over its partitions up to
    the scores' standardisations (no cut), as ``_pattern_plan`` reports them in memory."""
    from ._dask import pattern_collection_layout
    from ._patterns import cells_per_column

    table, _, settings, _, sizes, layout = pattern_collection_layout(
        data, missing_rate, mechanism, patterns, rate_unit, drivers, random_state, others,
        marking=False, stacklevel=5)
    per_column = cells_per_column(settings, layout.amputed, table.shape[1])
    return Plan("PATTERNS", "LOGISTIC", "patterns", layout.work.seed, sum(sizes),
                {label: int(n) for label, n in zip(table.labels, per_column)}, None,
                layout.wanted, layout.reached, True, patterns=layout.counts,
                candidates=layout.candidates, rate_unit=settings.unit)


def plan(data: Any, missing_rate: float | Mapping[Hashable, float], mechanism: str = "MNAR", *,
         mode: str | None = None, columns: Iterable[Hashable] | None = None,
         mean: float | None = None, variance: float | None = None,
         block_size: tuple[float, float] | None = None, n_blobs: int | None = None,
         max_missing_per_column: float | None = None, shape: str | None = None,
         strength: float | None = None, weights: Mapping[Hashable, Any] | None = None,
         drivers: Mapping[Hashable, Any] | None = None,
         patterns: Sequence[Mapping[str, Any]] | None = None, rate_unit: str | None = None,
         gaps: str | None = None, features: Iterable[Hashable] | None = None,
         run_length: int | None = None, block_steps: int | None = None,
         block_features: int | None = None, time_axis: int | None = None,
         one_run_per_series: bool = False, random_state: Any = None,
         progress: bool | Callback = False) -> Plan:
    """What ``ampute`` with the same arguments would remove, without removing anything.

    Takes what ``ampute`` takes (in-memory data and Dask collections alike) except
    ``return_mask``, and checks it the same way. With ``patterns=``, the plan
    lists each pattern's rows m_p and amputed rows a_p (``plan.patterns``) and the cells per
    column. Returns a ``Plan``: how many cells each column
    loses, MAR's driver of each column that loses cells, the requested and target counts, and
    the seed drawn from ``random_state`` (pass ``random_state=plan.seed`` to ``ampute`` to
    remove exactly these cells). For GM with variance > 0, BLOCK and BLOB, whose per-column
    counts only a run tells, it gives the target count and says so (``plan.known`` is False).

    Time series (``gaps``, ``features``, ``run_length``, ``one_run_per_series``,
    ``block_steps``, ``block_features``, ``time_axis``, or a 3-D array) are planned as ``ampute`` amputes them: points as the
    per-column form of the samples*steps by features table, runs, blocks and dropout from the
    draw itself (``form`` "series", ``mode`` "RUNS", "BLOCKS" or "DROPOUT").

    On a Dask collection the plan is computed now, from passes over the partitions (see
    ``ampute``); such a plan is also given for the mechanisms that ``ampute`` refuses on Dask.
    Its passes are one computation to Dask's diagnostics, and ``progress`` draws one bar for
    them, as in ``ampute``.

    Examples
    --------
    >>> import numpy as np
    >>> import lacuna_kit
    >>> p = lacuna_kit.plan(np.arange(20.0).reshape(10, 2), {1: 0.3}, "MNAR", mode="MAX",
    ...                     random_state=1)
    >>> p.cells
    {0: 0, 1: 3}
    """
    others: dict[str, Any] = {
        "mode": mode, "columns": columns, "mean": mean, "variance": variance,
        "block_size": block_size, "n_blobs": n_blobs, "max_missing_per_column": max_missing_per_column,
        "shape": shape, "strength": strength, "weights": weights}
    with calling(progress, is_dask_collection(data)):
        if is_series_call(data, gaps, features, run_length, time_axis, block_steps,
                          block_features):
            return _series_plan(data, missing_rate, mechanism, gaps, features, run_length,
                                time_axis, random_state,
                                {**others, "drivers": drivers, "patterns": patterns,
                                 "rate_unit": rate_unit,
                                 "block_steps": block_steps, "block_features": block_features,
                                 "one_run_per_series": one_run_per_series})
        check_one_run(one_run_per_series, None)
        refuse_lone_rate_unit(patterns, rate_unit)
        if patterns is not None:
            if is_dask_collection(data):
                return _collection_pattern_plan(data, missing_rate, mechanism, patterns, rate_unit,
                                                drivers, random_state, others)
            return _pattern_plan(data, missing_rate, mechanism, patterns, rate_unit, drivers,
                                 random_state, **others)
        if is_dask_collection(data):
            from ._dask import collection_plan

            table, _, settings, source, seed = collection_plan(
                data, missing_rate, mechanism, mode, columns, mean, variance, block_size, n_blobs,
                max_missing_per_column, random_state, shape, strength, weights, drivers)
            if settings.mode == "LOGISTIC":
                return _collection_smooth_plan(table, source, settings, seed)
            return build_plan(table, source, settings, seed)
        table = describe(data)
        settings = check_arguments(table, missing_rate, mechanism, mode, columns, mean, variance,
                                   block_size, n_blobs, max_missing_per_column, shape, strength,
                                   weights, drivers)
        check_blob_count(n_blobs, *table.shape)
        check_random_state(random_state)
        image = numeric_image(table)
        refuse_infinite_gm(table, image, settings)
        seed = draw_seed(random_state)
        if settings.mode == "LOGISTIC" or settings.smooth.weights is not None:
            return _smooth_plan(table, image, settings, seed)
        allowed = None
        if settings.form == "columns" and settings.mechanism == "MAR":
            automatic_drivers(table, image, settings, stacklevel=3)  # its refusal and its warning
            allowed = quantity_columns(table, image)
        return build_plan(table, _plan.Blocks([image]), settings, seed, allowed)
