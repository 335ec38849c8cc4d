"""``ampute`` on a Dask collection (a 2-D ``dask.array.Array`` or a ``dask.dataframe.DataFrame``):
the same cells as the single-machine call on the computed table with the same seed, whatever the
partitioning, or a ``ValueError`` before any work. No approximation is offered.

The plan is computed at once, from passes over the partitions (``lacuna_kit._plan`` over a
source whose every pass is one Dask computation of a task per partition; a task hands back its
partition's counts, its sampled rows (about 3 * rows ** (2/3) rows in all) or the keys inside
the brackets (a few thousand per column, capped), never its partition):

- partition lengths: one counting pass when they are not known (always for a DataFrame, for an
  array with unknown chunk sizes);
- MNAR MAX and MIN, MCAR (table form): one pass for the protected draws and the counts, which
  also hands back a sample of rows (a partition after one whose draws took an extra stream
  value, with odds near 2**-60 per row, counts again from its corrected place, alone), then one
  pass over each column's bracket of keys, drawn from the sample (MCAR's from its keys' law),
  which finds the cuts exactly (``_plan.bracketed_cuts``); a bracket that misses its cut or holds
  more keys than a partition sends back goes on by histogram narrowing, a pass per round, each
  round cutting the key range 256-fold;
- MNAR GM with variance 0: the same, and before the cuts a pass over the brackets of each
  column's centre, from the same sample;
- the per-column form: one counting pass with the sample, then the same brackets;
- MAR (MAX, MIN, GM with variance 0): two serial chains of tasks (the running sums of means,
  then of deviations; each task reads its whole partition and hands the sums to the next one in
  row order), in the per-column form one more pass for each column's candidates, GM's centres,
  then the narrowing;
- LOGISTIC (``_logistic_blocks``): MAX's plan as above (MNAR's protected draws, MAR's drivers)
  or one counting pass (the per-column form, then MAR's two chains for the drivers); with
  ``weights``, two passes for each driver's mean and sd; two passes for each column's mean and
  sd of its scores (exact-sum states, which merge to the same bits whatever the partitioning);
  MNAR's counting pass also sums every column's scores (so the means take no pass of their
  own); the sd's pass also samples each column's order keys (under the exact mean and an sd
  from plain sums), and one pass over their brackets hands back the order and MCAR keys inside
  them and so finds both levels of each cut (three passes in all for MNAR; a miss or an overflow goes on by the narrowing on the order key, up to 8
  passes, and on the MCAR keys of the candidates sharing the key of the last pick, up to 8
  more). Outside ``drivers`` are 1-D NumPy arrays, by
  position: each partition's task gets its rows of them;
- response patterns (``patterns=``, ``_pattern_blocks``): a DataFrame's counting pass (which
  also tells whether each object column holds numbers, and hands back the index that a Series
  driver is aligned on), then 5 passes (the candidates; the groups' boundaries with the drivers'
  sums; their squared deviations; the scores' sums and squared deviations) and one for the cuts,
  a selection of more than ``_pattern_blocks.COLLECT`` candidates taking a sample pass first.
  Each partition's task reads only the columns the patterns use, and its rows of the outside
  drivers they weigh.

The result is lazy: a collection of the same kind and partitioning whose every partition is
marked by its own task from the plan (its cut keys and its share of the ties) and then restored
as the single-machine call restores a table of its kind. ``ShortfallWarning`` comes from the
plan, at once. Every pass reads the input again: persist it first when it is costly to make.

Refused, with the reason: GM with variance > 0, BLOCK and BLOB (their draws replay against the
table as it changes, cell by cell); MAR's table form when column 0 both loses cells and drives
another column that loses some; text, category, object and period columns (their order is a
rank among all the column's distinct values, which needs a global pass over them), with
``patterns=`` only those that a pattern uses.
"""

from __future__ import annotations

import math
from dataclasses import replace
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from typing import Any

import dask
import dask.array as da
import dask.dataframe as dd
import numpy as np
import numpy.typing as npt
import pandas as pd

from . import _logistic_blocks, _pattern_blocks, _plan
from ._args import Settings, check_arguments, check_blob_count, check_random_state, draw_seed
from ._image import numeric_image
from ._logistic import NUMERIC_OBJECTS, quantity_columns
from ._outcome import (counts_for, fallback_columns, raise_unreachable, refuse_infinite_columns,
                       warn_column_shortfall, warn_fallback, warn_table_shortfall)
from ._patterns import PatternSettings, check_call, used_columns
from ._progress import compute
from ._restore import apply_mask
from ._smooth import outside_values
from ._table import Table, describe

__all__ = ["ampute_collection", "ampute_pattern_collection", "collection_plan", "DaskSource",
           "pattern_collection_layout"]

Mask = npt.NDArray[np.bool_]

# The column kinds whose image a partition makes on its own (see ``_image``).
_LOCAL_KINDS = ("float", "number", "datetime", "timedelta", "null")

AVAILABLE = ("available on a Dask collection: MNAR with mode 'MAX', 'MIN', 'GM' (variance 0) "
             "or 'LOGISTIC', MCAR, and MAR with mode 'MAX', 'MIN', 'GM' (variance 0) or "
             "'LOGISTIC', in the table form and the per-column form")


def _image(part: Any, frame: bool) -> npt.NDArray[np.float64]:
    if frame:
        return numeric_image(describe(part))
    return np.asarray(part, dtype=np.float64)


def _on_image(part: Any, frame: bool, task: Callable[..., Any], place: _plan.Place,
              *args: Any) -> Any:
    return task(_image(part, frame), place, *args)


def _chained(part: Any, frame: bool, task: Callable[..., Any], state: Any, *args: Any) -> Any:
    return task(_image(part, frame), state, *args)


class DaskSource:
    """The partitions of a collection as the plan's row blocks: a pass is one computation
    (``_progress.compute``) of a task per partition, a chain one computation of a chain of
    tasks. Every pass reads the table again, so the counting pass also samples rows to bracket
    the cuts (``sampled``)."""

    sampled = True

    def __init__(self, parts: Sequence[Any], sizes: Sequence[int], cols: int, frame: bool) -> None:
        self.parts = list(parts)
        self.sizes = [int(n) for n in sizes]
        self.cols = cols
        self.frame = frame

    def each(self, task: Callable[..., Any], places: Sequence[_plan.Place], *args: Any) -> list[Any]:
        tasks = [dask.delayed(_on_image)(part, self.frame, task, place, *args)
                 for part, place in zip(self.parts, places)]
        return compute(*tasks)

    def one(self, b: int, task: Callable[..., Any], place: _plan.Place, *args: Any) -> Any:
        return compute(dask.delayed(_on_image)(self.parts[b], self.frame, task, place, *args))[0]

    def chain(self, task: Callable[..., Any], state: Any, *args: Any) -> Any:
        for part in self.parts:
            state = dask.delayed(_chained)(part, self.frame, task, state, *args)
        return compute(state)[0] if self.parts else state


def _meta_table(data: Any) -> tuple[Table, bool]:
    """The collection's columns as the kit sees them (from its empty meta), and whether it is a
    DataFrame; refuses what a partition cannot make its own image of."""
    table, frame = _described(data)
    for j in range(table.shape[1]):
        _refuse_kind(table, frame, j)
    return table, frame


def _described(data: Any) -> tuple[Table, bool]:
    """The collection's columns as the kit sees them (from its empty meta), and whether it is a
    DataFrame."""
    if isinstance(data, dd.DataFrame):
        return describe(data._meta), True
    if isinstance(data, da.Array) and data.ndim == 2:
        return describe(np.empty((0, data.shape[1]), dtype=data.dtype)), False
    raise TypeError("on Dask, data must be a 2-D dask.array.Array or a "
                    f"dask.dataframe.DataFrame; got {type(data).__module__}."
                    f"{type(data).__qualname__}"
                    + (f" of {data.ndim} dimensions" if isinstance(data, da.Array) else ""))


def _refuse_kind(table: Table, frame: bool, j: int, why: str = "") -> None:
    """Refuse column j unless a partition makes its image on its own."""
    kind = table.kinds[j]
    if kind in _LOCAL_KINDS:
        return
    dtype = table.data.dtypes.iloc[j] if frame else table.data.dtype
    raise ValueError(
        f"{table.label_text(j)} holds {kind} values ({dtype}), which a Dask collection "
        f"cannot be amputated by yet{why}: their order is each value's rank among all the "
        "column's distinct values, which needs a global pass over those values; "
        "numbers (numpy and nullable), booleans, datetimes and timedeltas are taken. "
        "Convert the column to numbers, or compute the collection and call ampute on it")


def _logistic(mode: Any) -> bool:
    return isinstance(mode, str) and mode.upper() == "LOGISTIC"


def _refuse_smooth(mode: Any, weights: Any, drivers: Any) -> None:
    """The weighted MAX and MIN run in memory only, for now; outside drivers on Dask are 1-D
    NumPy arrays (by position): refused before any pass, whatever else the call says."""
    if (weights is not None or drivers is not None) and not _logistic(mode):
        raise ValueError("weights and drivers with a mode other than 'LOGISTIC' cannot run on a "
                         f"Dask collection yet; {AVAILABLE}, and mode 'LOGISTIC' with weights and "
                         "drivers (or compute the collection and call ampute on it)")
    if isinstance(drivers, Mapping):
        for name, values in drivers.items():
            if not isinstance(values, (np.ndarray, list, tuple)) or np.ndim(values) != 1:
                raise ValueError(
                    f"drivers[{name!r}]: on a Dask collection an outside driver is a 1-D NumPy "
                    "array with one value per row of the collection, by position; got "
                    f"{type(values).__module__}.{type(values).__qualname__} (compute it first, "
                    "e.g. y.compute().to_numpy(), or make it a column of the collection and name "
                    "it in weights)")


def _stand_ins(drivers: Any) -> Any:
    """Outside drivers as empty arrays of their dtypes, for checking against the empty meta
    table (their lengths are checked once the rows are known)."""
    if not isinstance(drivers, Mapping):
        return drivers
    return {name: np.asarray(values)[:0] for name, values in drivers.items()}


def _refuse_mechanism(settings: Settings) -> None:
    if settings.mode in ("BLOCK", "BLOB") or (settings.mode == "GM" and settings.variance != 0):
        what = (f"mode {settings.mode!r}" if settings.mode in ("BLOCK", "BLOB")
                else f"{settings.mechanism} mode 'GM' with variance > 0")
        raise ValueError(
            f"{what} cannot run on a Dask collection: its draws replay against the table as it "
            "changes, cell by cell, which partitions worked on apart cannot follow, and no "
            f"approximation is offered; {AVAILABLE} (or compute the collection and call ampute "
            "on it)")


def _partitions(data: Any, frame: bool) -> tuple[list[Any], list[int]]:
    """The partitions (delayed, in row order) and their lengths: a counting pass when those are
    not known."""
    if frame:
        parts = list(data.to_delayed())
    else:
        if len(data.chunks[1]) > 1:
            data = data.rechunk({1: -1})
        parts = list(data.to_delayed()[:, 0])
        if not any(math.isnan(n) for n in data.chunks[0]):
            return parts, [int(n) for n in data.chunks[0]]
    return parts, [int(n) for n in compute(*[dask.delayed(len)(p) for p in parts])]


def _layout(table: Table, source: DaskSource, settings: Settings, seed: int) -> _plan.Layout:
    try:
        if settings.form == "table":
            return _plan.table_layout(source, settings.mechanism, settings.mode, mean=settings.mean,
                                      variance=settings.variance,
                                      max_missing_per_column=settings.max_missing_per_column,
                                      missing_rate=settings.rate, seed=seed)
        return _plan.column_layout(source, settings.mechanism, settings.mode, listed=settings.listed,
                                   rates=settings.rates, mean=settings.mean,
                                   variance=settings.variance, seed=seed)
    except _plan.Infinite as infinite:
        refuse_infinite_columns(table, infinite.infinite, settings)
        raise
    except _plan.Replayed:
        raise ValueError(
            "MAR's table form with this seed makes column 0 both an incomplete column and the "
            "driver of another incomplete column: column 0's own removals change the values that "
            "order the other column's cells as the call goes, which partitions worked on apart "
            f"cannot follow, and no approximation is offered; {AVAILABLE} (this case aside), or "
            "use another seed or the per-column form") from None


def collection_plan(data: Any, missing_rate: float | Mapping[Hashable, float], mechanism: str,
                    mode: str | None, columns: Iterable[Hashable] | None, mean: float | None,
                    variance: float | None, block_size: tuple[float, float] | None,
                    n_blobs: int | None, max_missing_per_column: float | None,
                    random_state: Any, shape: Any = None, strength: Any = None,
                    weights: Any = None,
                    drivers: Any = None) -> tuple[Table, bool, Settings, DaskSource, int]:
    """Check the arguments against the collection; its partitions as a source (their lengths
    known, which may cost the counting pass) and the seed."""
    _refuse_smooth(mode, weights, drivers)
    table, frame = _meta_table(data)
    settings = check_arguments(table, missing_rate, mechanism, mode, columns, mean, variance,
                               block_size, n_blobs, max_missing_per_column, shape, strength,
                               weights, _stand_ins(drivers))
    check_random_state(random_state)
    parts, sizes = _partitions(data, frame)
    check_blob_count(n_blobs, sum(sizes), table.shape[1])  # the rows are known only now
    if settings.smooth.outside:
        # The outside drivers' values, now that the rows are known.
        assert isinstance(drivers, Mapping)
        outside = {name: outside_values(sum(sizes), None, name, drivers[name])
                   for name in settings.smooth.outside}
        settings = replace(settings, smooth=replace(settings.smooth, outside=outside))
    source = DaskSource(parts, sizes, table.shape[1], frame)
    return table, frame, settings, source, draw_seed(random_state)


def _restore_part(part: Any, mask: Mask, frame: bool, lost: npt.NDArray[np.bool_]) -> Any:
    """A partition with its removed cells, in the dtypes of the single-machine result: a numpy
    int column that loses a cell anywhere is float64 in every partition, a numpy bool one
    nullable ``"boolean"``."""
    out = apply_mask(describe(part), mask)
    if not frame:
        return out
    for j in np.flatnonzero(lost):
        dtype = part.dtypes.iloc[j]
        if isinstance(dtype, np.dtype) and dtype.kind in "iub":
            out[out.columns[j]] = out.iloc[:, j].astype(np.float64 if dtype.kind != "b" else "boolean")
    return out


def _marked(part: Any, frame: bool, place: _plan.Place, marking: _plan.Marking | None,
            quotas: npt.NDArray[np.uint64] | None, cols: int) -> Mask:
    if marking is None or quotas is None:
        return np.zeros((len(part), cols), dtype=bool)
    return _plan.mark_block(_image(part, frame), place, marking.keys, marking.columns,
                            marking.thresholds, quotas)


def _marked_frame(part: pd.DataFrame, marking: _plan.Marking | None, cols: int,
                  partition_info: dict[str, Any] | None = None) -> pd.DataFrame:
    """A partition's mask as a frame on its index (columns by position), so that the result
    and the mask of a DataFrame share one marking task per partition."""
    b = 0 if partition_info is None else int(partition_info["number"])
    place = _plan.Place(0) if marking is None else marking.places[b]
    quotas = None if marking is None else marking.quotas[b]
    mask = _marked(part, True, place, marking, quotas, cols)
    return pd.DataFrame(mask, index=part.index, columns=pd.RangeIndex(cols), copy=False)


def _restore_frame_part(part: pd.DataFrame, mask: pd.DataFrame,
                        lost: npt.NDArray[np.bool_]) -> pd.DataFrame:
    return _restore_part(part, mask.to_numpy(dtype=bool), True, lost)


def _frame_result(data: Any, source: DaskSource, layout: _plan.Layout,
                  return_mask: bool) -> Any:
    cols = source.cols
    mask_meta = pd.DataFrame(np.zeros((0, cols), dtype=bool), index=data._meta.index,
                             columns=pd.RangeIndex(cols))
    masks = data.map_partitions(_marked_frame, layout.marking, cols, meta=mask_meta,
                                align_dataframes=False)
    return _restored_frame(data, source, masks, layout.picks > 0, return_mask)


def _restored_frame(data: Any, source: DaskSource, masks: Any, lost: npt.NDArray[np.bool_],
                    return_mask: bool) -> Any:
    """A frame's result from its lazy mask frame (one per partition, on its index)."""
    cols = source.cols
    meta = _restore_part(data._meta, np.zeros((0, cols), dtype=bool), True, lost)
    result = dd.map_partitions(_restore_frame_part, data, masks, lost, meta=meta,
                               align_dataframes=False)
    if not return_mask:
        return result
    return result, masks.to_dask_array(lengths=source.sizes)


def _result(data: Any, frame: bool, source: DaskSource, layout: _plan.Layout,
            return_mask: bool) -> Any:
    """The lazy result (and mask): per partition a task that marks it and one that restores
    it."""
    if frame:
        return _frame_result(data, source, layout, return_mask)
    cols = source.cols
    marking = layout.marking
    masks = [dask.delayed(_marked)(p, False, _plan.Place(0) if marking is None else marking.places[b],
                                   marking, None if marking is None else marking.quotas[b], cols)
             for b, p in enumerate(source.parts)]
    return _restored_array(data, source, masks, layout.picks > 0, return_mask)


def _restored_array(data: Any, source: DaskSource, masks: list[Any], lost: npt.NDArray[np.bool_],
                    return_mask: bool) -> Any:
    """An array's result from its partitions' lazy masks."""
    cols = source.cols
    restored = [dask.delayed(_restore_part)(p, m, False, lost) for p, m in zip(source.parts, masks)]
    dtype = np.dtype(np.float64) if data.dtype.kind in "biu" else data.dtype
    result = da.concatenate([da.from_delayed(r, shape=(n, cols), dtype=dtype)
                             for r, n in zip(restored, source.sizes)], axis=0)
    if not any(math.isnan(n) for n in data.chunks[0]) and result.chunks != data.chunks:
        result = result.rechunk(data.chunks)
    if not return_mask:
        return result
    mask = da.concatenate([da.from_delayed(m, shape=(n, cols), dtype=bool)
                           for m, n in zip(masks, source.sizes)], axis=0)
    if mask.chunks != result.chunks:
        mask = mask.rechunk(result.chunks)
    return result, mask


# ---- LOGISTIC ------------------------------------------------------------------------------


def _widened(part: Any, frame: bool, outside: Sequence[npt.NDArray[np.float64]]) -> npt.NDArray[np.float64]:
    """A partition's image, with its rows of the outside drivers as further columns."""
    image = _image(part, frame)
    return np.column_stack([image, *outside]) if outside else image


def _outside_slices(settings: Settings, sizes: Sequence[int]) -> list[list[npt.NDArray[np.float64]]]:
    edges = np.cumsum([0, *sizes])
    return [[values[a:b] for values in settings.smooth.outside.values()]
            for a, b in zip(edges[:-1], edges[1:])]


def _smooth_source(source: DaskSource, settings: Settings) -> DaskSource:
    """The partitions as the LOGISTIC passes read them: their images, widened by the outside
    drivers' rows."""
    if not settings.smooth.outside:
        return source
    images = [dask.delayed(_widened)(p, source.frame, o)
              for p, o in zip(source.parts, _outside_slices(settings, source.sizes))]
    return DaskSource(images, source.sizes, source.cols + len(settings.smooth.outside), False)


def smooth_layout(table: Table, source: DaskSource, settings: Settings, seed: int,
                  marking: bool, stacklevel: int) -> _logistic_blocks.LogisticLayout:
    """LOGISTIC's passes over the partitions (MAR's drivers among the non-null columns, as in
    memory)."""
    quantities = np.array([kind != "null" for kind in table.kinds], dtype=bool)
    try:
        return _logistic_blocks.logistic_layout(
            table, _smooth_source(source, settings), settings, seed,
            outside=len(settings.smooth.outside), quantities=quantities, marking=marking,
            stacklevel=stacklevel)
    except _plan.Replayed:
        raise ValueError(
            "MAR's table form with this seed makes column 0 both an incomplete column and the "
            "driver of another incomplete column: column 0's own removals change the counts "
            "that the smooth selection takes as the call goes, which partitions worked on apart "
            f"cannot follow, and no approximation is offered; {AVAILABLE} (this case aside), or "
            "use another seed or the per-column form") from None


def _smooth_marked(part: Any, frame: bool, outside: Sequence[npt.NDArray[np.float64]],
                   layout: _logistic_blocks.LogisticLayout, b: int) -> Mask:
    return _logistic_blocks.mark_logistic_block(_widened(part, frame, outside), layout.places[b],
                                                layout.setup, layout.cuts, layout.every, b)


def _smooth_marked_frame(part: pd.DataFrame, layout: _logistic_blocks.LogisticLayout,
                         outside: list[list[npt.NDArray[np.float64]]], cols: int,
                         partition_info: dict[str, Any] | None = None) -> pd.DataFrame:
    b = 0 if partition_info is None else int(partition_info["number"])
    mask = _smooth_marked(part, True, outside[b] if outside else [], layout, b)[:, :cols]
    return pd.DataFrame(mask, index=part.index, columns=pd.RangeIndex(cols), copy=False)


def _smooth_collection(data: Any, table: Table, frame: bool, settings: Settings,
                       source: DaskSource, seed: int, return_mask: bool) -> Any:
    from ._logistic import warn_constant

    cols = source.cols
    if not source.parts:
        layout = _logistic_blocks.LogisticLayout(
            *(np.zeros(cols, dtype=np.uint64),) * 3, np.zeros(cols, dtype=bool), None,
            (0, 0, 0, False) if settings.form == "table" else None, np.zeros(cols, dtype=np.uint64),
            None, [], [], [])
    else:
        layout = smooth_layout(table, source, settings, seed, True, stacklevel=7)
    warn_constant(table, layout.constant, stacklevel=5)
    if layout.outcome is not None:
        requested, target, removed, ended_short = layout.outcome
        warn_table_shortfall(settings, requested, target, removed, ended_short, stacklevel=5)
    else:
        warn_column_shortfall(table, settings, layout.counts, layout.removed, stacklevel=5)
    lost = layout.removed > 0
    outside = _outside_slices(settings, source.sizes) if settings.smooth.outside else []
    if frame:
        mask_meta = pd.DataFrame(np.zeros((0, cols), dtype=bool), index=data._meta.index,
                                 columns=pd.RangeIndex(cols))
        masks = data.map_partitions(_smooth_marked_frame, layout, outside, cols, meta=mask_meta,
                                    align_dataframes=False)
        return _restored_frame(data, source, masks, lost, return_mask)
    marks = [dask.delayed(_smooth_marked)(p, False, outside[b] if outside else [], layout, b)
             for b, p in enumerate(source.parts)]
    return _restored_array(data, source, marks, lost, return_mask)


def ampute_collection(data: Any, missing_rate: float | Mapping[Hashable, float],
                      mechanism: str = "MNAR", *, mode: str | None = None,
                      columns: Iterable[Hashable] | None = None, mean: float | None = None,
                      variance: float | None = None,
                      block_size: tuple[float, float] | None = None, n_blobs: int | None = None,
                      max_missing_per_column: float | None = None, shape: str | None = None,
                      strength: float | None = None, weights: Any = None, drivers: Any = None,
                      random_state: Any = None, return_mask: bool = False) -> Any:
    """``ampute`` on a Dask collection: the plan now, the result lazy (see the module)."""
    _refuse_smooth(mode, weights, drivers)
    if not isinstance(return_mask, (bool, np.bool_)):
        raise TypeError(f"return_mask must be True or False; got {return_mask!r}")
    table, frame = _meta_table(data)
    settings = check_arguments(table, missing_rate, mechanism, mode, columns, mean, variance,
                               block_size, n_blobs, max_missing_per_column, shape, strength,
                               weights, _stand_ins(drivers))
    if settings.mode == "LOGISTIC":
        table, frame, settings, source, seed = collection_plan(
            data, missing_rate, mechanism, mode, columns, mean, variance, block_size, n_blobs,
            max_missing_per_column, random_state, shape, strength, weights, drivers)
        return _smooth_collection(data, table, frame, settings, source, seed, return_mask)
    _refuse_mechanism(settings)
    table, frame, settings, source, seed = collection_plan(
        data, missing_rate, mechanism, mode, columns, mean, variance, block_size, n_blobs,
        max_missing_per_column, random_state)
    layout = _layout(table, source, settings, seed) if source.parts else _plan.Layout(
        np.zeros(table.shape[1], dtype=np.uint64), None,
        (0, 0, 0, False, False) if settings.form == "table" else None, None,
        np.zeros(table.shape[1], dtype=np.uint64), np.zeros(table.shape[1], dtype=bool))
    if layout.outcome is not None:
        requested, target, removed, ended_short, unreachable = layout.outcome
        if settings.mechanism == "MAR" and layout.drivers is not None:
            # As the single-machine call: the columns that no candidate driver correlates with.
            warn_fallback(table, fallback_columns(np.flatnonzero(layout.drivers >= 0), layout.unusable))
        if unreachable:
            raise_unreachable(target, removed)
        warn_table_shortfall(settings, requested, target, removed, ended_short)
    else:
        counts = counts_for(layout.present, settings.rates)
        warn_column_shortfall(table, settings, counts, layout.picks)
    return _result(data, frame, source, layout, return_mask)


# ---- response patterns (``patterns=``) ---------------------------------------------------------


def _pattern_image(part: Any, frame: bool, used: list[int],
                   outside: Sequence[npt.NDArray[np.float64]]) -> npt.NDArray[np.float64]:
    """A partition as the pattern passes read it: the image of the columns the patterns use,
    then its rows of the outside drivers they weigh."""
    if frame:
        image = numeric_image(describe(part.iloc[:, used]))
    else:
        image = np.asarray(part, dtype=np.float64)[:, used]
    return np.column_stack([image, *outside]) if outside else np.ascontiguousarray(image)


def _pattern_marked(part: Any, frame: bool, used: list[int],
                    outside: Sequence[npt.NDArray[np.float64]], work: _pattern_blocks.PatternWork,
                    place: _plan.Place) -> Mask:
    return _pattern_blocks.mark_pattern_block(_pattern_image(part, frame, used, outside), place,
                                              work)


def _frame_head(part: pd.DataFrame, objects: list[int], aligned: bool) -> tuple[int, list[str], Any]:
    """A frame partition's length, what pandas infers for each of its ``objects`` columns, and
    (``aligned``) its index."""
    inferred = [pd.api.types.infer_dtype(part.iloc[:, j].to_numpy(dtype=object), skipna=True)
                for j in objects]
    return len(part), inferred, part.index if aligned else None


def _refuse_pattern_kinds(table: Table, frame: bool, settings: PatternSettings, patterns: Any,
                          defaults_known: bool = True) -> None:
    """The columns the patterns use must be of kinds a partition makes its own image of; a
    column no pattern uses may hold anything (texts, objects). Without ``defaults_known``, an
    object column that only MAR's default weights use is let through (whether its values are
    numbers, which MAR weighs by default, is not known yet)."""
    used, _ = used_columns(settings)
    given = list(patterns)
    by_default = {k for k, (entry, p) in enumerate(zip(given, settings.patterns))
                  if p.mechanism == "MAR" and entry.get("weights") is None}
    for j in used:
        weighing = [k for k, p in enumerate(settings.patterns) if j in
                    {key for (kind, key), _ in p.drivers() if kind == "column"}]
        named = any(j in p.incomplete for p in settings.patterns) or any(
            k not in by_default for k in weighing)
        if named:
            why = " (a pattern uses it)"
        elif not defaults_known and table.kinds[j] == "object":
            continue
        else:
            why = (f" (patterns[{weighing[0]}] weighs it by default, as MAR weighs every "
                   "quantity column outside its incomplete ones: name its drivers in 'weights' "
                   "to leave it out)")
        _refuse_kind(table, frame, j, why)


def _pattern_setup(data: Any, missing_rate: Any, mechanism: Any, patterns: Any, rate_unit: Any,
                   drivers: Any, random_state: Any, return_mask: Any,
                   others: Mapping[str, Any]) -> tuple[Table, bool, PatternSettings, list[Any], list[int], int]:
    """Check a ``patterns=`` call against the collection: the arguments as in memory (outside
    drivers checked against the rows once they are known), then the partitions and their
    lengths (the counting pass, when they are not known), the outside drivers' values and the
    seed."""
    table, frame = _described(data)
    known = None if frame or any(math.isnan(n) for n in data.chunks[0]) else int(data.shape[0])
    settings = check_call(table, missing_rate, mechanism, patterns, rate_unit, drivers,
                          where=(known, None), **others)
    check_random_state(random_state)
    if return_mask is not None and not isinstance(return_mask, (bool, np.bool_)):
        raise TypeError(f"return_mask must be True or False; got {return_mask!r}")
    if not frame:
        _refuse_pattern_kinds(table, frame, settings, patterns)
        parts, sizes = _partitions(data, frame)
        if drivers is not None and known is None:
            settings = check_call(table, missing_rate, mechanism, patterns, rate_unit, drivers,
                                  where=(sum(sizes), None), **others)
        return table, frame, settings, parts, sizes, draw_seed(random_state)
    # A frame's counting pass also tells, for each object column, whether its values are
    # numbers (a quantity, which MAR weighs by default) or texts, as the single-machine call
    # finds it over the whole column; and hands back the index that a Series driver is aligned
    # on. The call is then checked again with both.
    _refuse_pattern_kinds(table, frame, settings, patterns, defaults_known=False)
    objects = [j for j, kind in enumerate(table.kinds) if kind == "object"]
    aligned = isinstance(drivers, Mapping) and any(
        isinstance(values, pd.Series) for values in drivers.values())
    parts = list(data.to_delayed())
    heads = compute(*[dask.delayed(_frame_head)(p, objects, aligned) for p in parts])
    sizes = [size for size, _, _ in heads]
    index = None
    if aligned:
        index = heads[0][2].append([i for _, _, i in heads[1:]]) if heads else data._meta.index
    quantities = quantity_columns(table, np.empty((0, table.shape[1])))
    for i, j in enumerate(objects):
        quantities[j] = all(inferred[i] in NUMERIC_OBJECTS for _, inferred, _ in heads)
    settings = check_call(table, missing_rate, mechanism, patterns, rate_unit, drivers,
                          where=(sum(sizes), index), quantities=quantities, **others)
    _refuse_pattern_kinds(table, frame, settings, patterns)
    return table, frame, settings, parts, sizes, draw_seed(random_state)


def _outside_rows(settings: PatternSettings, sizes: list[int]) -> list[list[npt.NDArray[np.float64]]]:
    """Each partition's rows of the outside drivers the patterns weigh."""
    _, used_outside = used_columns(settings)
    edges = np.cumsum([0, *sizes])
    return [[settings.outside[name][a:b] for name in used_outside]
            for a, b in zip(edges[:-1], edges[1:])]


def _pattern_source(parts: list[Any], sizes: list[int], frame: bool,
                    settings: PatternSettings) -> DaskSource:
    """The partitions as the pattern passes read them (see ``_pattern_image``)."""
    used, used_outside = used_columns(settings)
    images = [dask.delayed(_pattern_image)(p, frame, used, o)
              for p, o in zip(parts, _outside_rows(settings, sizes))]
    return DaskSource(images, sizes, len(used) + len(used_outside), False)


def pattern_collection_layout(data: Any, missing_rate: Any, mechanism: Any, patterns: Any,
                              rate_unit: Any, drivers: Any, random_state: Any,
                              others: Mapping[str, Any], return_mask: Any = None,
                              marking: bool = False, stacklevel: int = 5,
                              ) -> tuple[Table, bool, PatternSettings, list[Any], list[int], _pattern_blocks.PatternBlocksLayout]:
    """A ``patterns=`` call on a collection: every refusal of the single-machine call first, then
    the passes over its partitions (``_pattern_blocks``)."""
    table, frame, settings, parts, sizes, seed = _pattern_setup(
        data, missing_rate, mechanism, patterns, rate_unit, drivers, random_state, return_mask,
        others)
    source = _pattern_source(parts, sizes, frame, settings)
    layout = _pattern_blocks.pattern_layout(table, source, settings, seed, marking=marking,
                                            stacklevel=stacklevel + 1)
    return table, frame, settings, parts, sizes, layout


def ampute_pattern_collection(data: Any, missing_rate: Any, mechanism: Any, patterns: Any,
                              rate_unit: Any, drivers: Any, random_state: Any, return_mask: Any,
                              others: Mapping[str, Any]) -> Any:
    """``ampute`` with ``patterns=`` on a collection: the plan now, the result lazy, each
    partition marked by its own task from the groups' boundaries, the standardisations and the
    cuts."""
    table, frame, settings, parts, sizes, layout = pattern_collection_layout(
        data, missing_rate, mechanism, patterns, rate_unit, drivers, random_state, others,
        return_mask, marking=True, stacklevel=5)
    cols = table.shape[1]
    lost = np.zeros(cols, dtype=bool)
    for p, a in zip(settings.patterns, layout.amputed):
        if a > 0:
            lost[list(p.incomplete)] = True
    used, _ = used_columns(settings)
    if not frame:
        marks = [dask.delayed(_pattern_marked)(p, frame, used, o, layout.work, place)
                 for p, o, place in zip(parts, _outside_rows(settings, sizes), layout.places)]
        return _restored_array(data, DaskSource(parts, sizes, cols, False), marks, lost,
                               bool(return_mask))
    # One mask task per partition, the result restored from it; the outside drivers' values go
    # into the graph once, each task reading its own rows of them.
    mask_meta = pd.DataFrame(np.zeros((0, cols), dtype=bool), index=data._meta.index,
                             columns=pd.RangeIndex(cols))
    outside = ([settings.outside[name] for name in used_columns(settings)[1]]
               if settings.outside else [])
    masks = data.map_partitions(_pattern_marked_frame, layout.work, layout.places, used,
                                dask.delayed(outside) if outside else None, cols,
                                meta=mask_meta, align_dataframes=False)
    return _restored_frame(data, DaskSource(parts, sizes, cols, True), masks, lost,
                           bool(return_mask))


def _pattern_marked_frame(part: pd.DataFrame, work: _pattern_blocks.PatternWork,
                          places: list[_plan.Place], used: list[int],
                          outside: list[npt.NDArray[np.float64]] | None, cols: int,
                          partition_info: dict[str, Any] | None = None) -> pd.DataFrame:
    place = places[0 if partition_info is None else int(partition_info["number"])]
    rows = slice(place.row, place.row + len(part))
    mask = _pattern_marked(part, True, used, [values[rows] for values in outside or []], work,
                           place)
    return pd.DataFrame(mask, index=part.index, columns=pd.RangeIndex(cols), copy=False)
