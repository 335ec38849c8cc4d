"""Time series: arrays [samples, steps, features] (or a 2-D table with ``time_axis=0``, one
sample whose rows are steps) and the kinds of gaps cut into them.

A *series* is one (sample, feature). ``gaps="points"`` is the per-column form on the table seen
as samples*steps rows by features columns (``_api`` runs it); ``gaps="runs"`` removes stretches
of consecutive steps (``run_mask``), ``gaps="blocks"`` rectangles of steps by adjacent features
(``_series_blocks``) and ``gaps="dropout"`` every present cell of a series from a step on
(``dropout_mask``), all completely at random with an exact count.

Every draw comes from the counter-based stream of nonce 4 of the seed (``stream_keys``): group
g = the feature's position, item i = sample * steps + step for the draws of cells (runs), item
i = sample for the draws of whole series (dropout), so that a draw depends only on the seed, the
sample, the feature and the step, never on how the samples are split. A draw that needs more
than one value per item takes the value of item ``i + k * 2**41`` as its k-th value (k = 0, 1,
2), which is why a feature may have at most 2**41 cells (items stay below 2**43, inside the
group). The values each draw takes are named where it is made.
"""

from __future__ import annotations

import operator
import warnings
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native
from ._args import check_one_run, check_rate, shown
from ._outcome import counts_for
from ._series_blocks import block_mask, check_block_shape, positive_int, warn_blocks
from ._table import Table, describe, is_dask_collection
from ._warnings import ShortfallWarning

__all__ = ["GAPS", "DropoutNumbers", "SeriesCall", "check_series", "series_call", "dropout_cells",
           "dropout_counts", "dropout_mask", "dropout_numbers", "gap_mask", "gap_outcome",
           "present_cells",
           "present_of_array",
           "run_mask", "series_target"]

GAPS = ("POINTS", "RUNS", "BLOCKS", "DROPOUT")
NONCE = 4
# The k-th value of a cell's item i is item i + k * SECOND_VALUE (see the module's notes).
SECOND_VALUE = 1 << 41
MOST_CELLS_PER_FEATURE = 1 << 41
MOST_STEPS = 1 << 32  # the bounded draws take n < 2**32

Mask = npt.NDArray[np.bool_]
Positions = npt.NDArray[np.int64]
Floats = npt.NDArray[np.float64]

# Arguments of the per-column form that the gaps other than points do not take.
_POINTS_ONLY = ("mode", "mean", "variance", "shape", "strength", "weights", "drivers")
# Arguments that no time-series call takes (features= names the features instead of columns=).
_NEVER = {"columns": "name the features with features= instead",
          "block_size": "it belongs to the table form's BLOCK mode",
          "n_blobs": "it belongs to the table form's BLOB mode",
          "max_missing_per_column": "it belongs to the table form",
          "patterns": "response patterns take 2-D tables without time_axis"}


@dataclass(frozen=True)
class SeriesCall:
    """A checked time-series call: the data as a 2-D table of samples*steps rows by features
    columns (``table``; for 3-D input a C-ordered reshape of the caller's array), its shape as
    (samples, steps, features), the gap kind, the listed features (positions), for runs the run
    length and for blocks their (steps, features)."""

    table: Table
    samples: int
    steps: int
    gaps: str
    features: list[int]
    run_length: int | None
    three_d: bool
    block_shape: tuple[int, int] | None = None
    one_run: bool = False  # runs: at most one run per series (``_series_one_run``)

    @property
    def shape(self) -> tuple[int, int, int]:
        return self.samples, self.steps, self.table.shape[1]


def is_series_call(data: Any, gaps: Any, features: Any, run_length: Any, time_axis: Any,
                   block_steps: Any = None, block_features: Any = None) -> bool:
    """Whether ``ampute`` or ``plan`` is asked for time-series amputation."""
    three_d = (isinstance(data, np.ndarray) or is_dask_collection(data)) and getattr(
        data, "ndim", None) == 3
    return three_d or any(v is not None for v in (gaps, features, run_length, time_axis,
                                                   block_steps, block_features))


def _flat_table(data: Any, time_axis: Any) -> tuple[Table, int, int, bool]:
    """The data as a 2-D table of samples*steps rows, with its samples and steps."""
    if isinstance(data, np.ndarray) and data.ndim == 3:
        if time_axis is not None and not (isinstance(time_axis, int) and time_axis == 1):
            raise ValueError(f"time_axis of a 3-D array [samples, steps, features] is 1 (or None); "
                             f"got {time_axis!r}")
        if data.dtype.kind not in "iuf":
            raise TypeError(f"a 3-D array must hold real numbers (integers or floats); got dtype "
                            f"{data.dtype}")
        samples, steps, features = data.shape
        if features == 0:
            raise ValueError(f"a 3-D array needs at least one feature; got shape {data.shape}")
        return describe(data.reshape(samples * steps, features)), samples, steps, True
    if time_axis is None:
        ndim = f"a {data.ndim}-D array" if isinstance(data, np.ndarray) else type(data).__name__
        raise ValueError(f"time series are 3-D arrays [samples, steps, features], or a 2-D table "
                         f"with time_axis=0 (one sample whose rows are steps); got {ndim} without "
                         "time_axis")
    if not (isinstance(time_axis, int) and not isinstance(time_axis, bool) and time_axis == 0):
        raise ValueError(f"time_axis of a 2-D table must be 0 (its rows are the steps); got "
                         f"{time_axis!r}")
    if isinstance(data, np.ndarray) and data.ndim != 2:
        raise ValueError(f"time_axis=0 takes a 2-D table (rows are steps); got a {data.ndim}-D "
                         "array")
    table = describe(data)
    if table.one_dimensional:
        raise ValueError("time_axis=0 takes a 2-D table (rows are steps, columns features); got "
                         "one column: pass it as a 2-D table")
    return table, 1, table.shape[0], False


def _feature_positions(table: Table, features: Any, three_d: bool) -> list[int]:
    cols = table.shape[1]
    if features is None:
        return list(range(cols))
    if isinstance(features, (str, bytes)) or not hasattr(features, "__iter__"):
        raise TypeError(f"features must be a list of features; got {type(features).__name__} "
                        f"{features!r}")
    positions: list[int] = []
    for label in features:
        if three_d or table.kind == "array":
            if isinstance(label, bool) or not isinstance(label, (int, np.integer)):
                raise TypeError(f"features: an array's features are named by position, an int "
                                f"from 0 to {cols - 1}; got {type(label).__name__} {label!r}")
            position = operator.index(label)
            if not 0 <= position < cols:
                raise ValueError(f"features: position {shown(position)} is out of range; there "
                                 f"are {cols} features (positions 0 to {cols - 1})")
        else:
            found = table.positions.get(label)
            if found is None:
                raise ValueError(f"features: unknown column label {label!r}")
            position = found
        if position in positions:
            raise ValueError(f"features: {label!r} is listed twice")
        positions.append(position)
    if not positions:
        raise ValueError("features must list at least one feature")
    return sorted(positions)


def check_series(data: Any, missing_rate: Any, mechanism: Any, gaps: Any, features: Any,
                 run_length: Any, time_axis: Any, others: Mapping[str, Any],
                 block_steps: Any = None, block_features: Any = None) -> SeriesCall:
    """Every refusal of a time-series call, before any work. ``others`` holds the remaining
    arguments of ``ampute``, by name (None where not given)."""
    table, samples, steps, three_d = _flat_table(data, time_axis)
    if gaps is None:
        kind = "POINTS"
    elif not isinstance(gaps, str) or gaps.upper() not in GAPS:
        raise ValueError(f"gaps must be one of 'points', 'runs', 'blocks', 'dropout' (any case); "
                         f"got {gaps!r}")
    else:
        kind = gaps.upper()
    one_run = check_one_run(others.get("one_run_per_series", False), kind)
    for name, why in _NEVER.items():
        if others.get(name) is not None:
            raise ValueError(f"{name} is not taken by time-series amputation: {why}")
    positions = _feature_positions(table, features, three_d)
    if kind != "BLOCKS" and (block_steps is not None or block_features is not None):
        raise ValueError(f"block_steps and block_features apply to gaps='blocks' only; leave "
                         f"them out for {kind.lower()}")
    if kind == "POINTS":
        if run_length is not None:
            raise ValueError("run_length applies to gaps='runs' only; leave it out for points")
        if isinstance(missing_rate, Mapping) and features is not None:
            raise ValueError("give either a mapping missing_rate {feature: rate} or features= "
                             "with one rate, not both")
        return SeriesCall(table, samples, steps, kind, positions, None, three_d)
    if not isinstance(mechanism, str) or mechanism.upper() != "MCAR":
        raise ValueError(f"gaps={gaps!r} places its gaps completely at random: pass "
                         f"mechanism='MCAR' (got {mechanism!r}); MAR and MNAR take gaps='points'")
    for name in _POINTS_ONLY:
        if others.get(name) is not None:
            raise ValueError(f"{name} is not taken with gaps={gaps!r}, which is MCAR; it applies "
                             "to gaps='points'")
    if isinstance(missing_rate, Mapping):
        raise ValueError(f"gaps={gaps!r} takes one rate for the listed features (features=), "
                         "not a mapping")
    check_rate(missing_rate, "missing_rate")
    if samples * steps >= MOST_CELLS_PER_FEATURE or steps >= MOST_STEPS:
        raise ValueError(f"runs, blocks and dropout take at most 2**41 - 1 cells per feature "
                         f"(samples * steps) and 2**32 - 1 steps; got {samples} samples of "
                         f"{steps} steps")
    if kind in ("DROPOUT", "BLOCKS"):
        if run_length is not None:
            raise ValueError(f"run_length applies to gaps='runs' only; leave it out for "
                             f"{kind.lower()}")
        shape = None if kind == "DROPOUT" else check_block_shape(block_steps, block_features,
                                                                 steps, len(positions))
        return SeriesCall(table, samples, steps, kind, positions, None, three_d, shape)
    if run_length is None:
        raise ValueError("gaps='runs' needs run_length, the steps of every run (an int >= 1)")
    length = positive_int(run_length, "run_length")
    return SeriesCall(table, samples, steps, kind, positions, length, three_d, one_run=one_run)


def _check_chunks(data: Any) -> None:
    """Refuse a Dask array that is not 3-D or is chunked along steps or features."""
    if getattr(data, "ndim", None) != 3 or not hasattr(data, "chunks"):
        raise ValueError("time series on Dask take a 3-D dask.array.Array [samples, steps, "
                         "features] chunked along samples only; got "
                         f"{type(data).__module__}.{type(data).__qualname__}"
                         + (f" of {data.ndim} dimensions" if hasattr(data, "ndim") else ""))
    if len(data.chunks[1]) > 1 or len(data.chunks[2]) > 1:
        raise ValueError(f"time series on Dask must be chunked along samples only (one chunk "
                         f"over steps and features, so that every series lies in one block); got "
                         f"chunks {tuple(len(c) for c in data.chunks)} along (samples, steps, "
                         "features): rechunk with data.rechunk({1: -1, 2: -1})")
    if any(np.isnan(n) for n in data.chunks[0]):
        raise ValueError("time series on Dask need known chunk sizes along samples: call "
                         "data.compute_chunk_sizes() first")
    if data.dtype.kind not in "iuf":
        raise TypeError(f"a 3-D array must hold real numbers (integers or floats); got dtype "
                        f"{data.dtype}")
    samples, steps, _ = data.shape
    if samples * steps >= MOST_CELLS_PER_FEATURE:
        raise ValueError("runs, blocks and dropout take at most 2**41 - 1 cells per feature "
                         f"(samples * steps); got {samples} samples of {steps} steps")


def series_call(data: Any, missing_rate: Any, mechanism: Any, gaps: Any, features: Any,
                run_length: Any, time_axis: Any, others: Mapping[str, Any]) -> SeriesCall:
    """``check_series`` of in-memory data or of a Dask array, whose chunks are checked first
    and the rest on an empty array of its steps, features and dtype."""
    lazy = is_dask_collection(data)
    if lazy:
        _check_chunks(data)
        data = np.empty((0,) + tuple(data.shape[1:]), dtype=data.dtype)
    call = check_series(data, missing_rate, mechanism, gaps, features, run_length, time_axis,
                        others, others.get("block_steps"), others.get("block_features"))
    if lazy and call.gaps == "BLOCKS":
        raise ValueError("gaps='blocks' is not offered on Dask arrays yet (its blocks move "
                         "between samples, which needs the whole array); compute the array "
                         "first (data.compute()), or use runs or dropout")
    return call


def series_target(rate: float, eligible: int) -> int:
    """The cells that runs, blocks and dropout remove: the per-column form's count rule,
    floor(rate * eligible + 0.5), over all eligible cells at once."""
    return int(counts_for([eligible], [rate])[0])


def _keys(seed: int, feature: int, items: Positions) -> npt.NDArray[np.uint64]:
    return np.asarray(_native.stream_keys(seed, NONCE, feature, items.astype(np.uint64)),
                      dtype=np.uint64)


@dataclass(frozen=True)
class RunOutcome:
    mask: Mask              # (samples * steps, features): the cells removed
    target: int             # T
    removed: int
    runs: int               # full runs wanted, floor(T / L)
    capacity: int           # full runs that fit: the sum over segments of floor(S / L)
    short: int              # the short run's length, T - runs * L (0: none)
    short_placed: bool
    amputated: Floats | None = None  # the values given, with NaN in the mask (when given)


def run_mask(present: Mask, samples: int, steps: int, features: list[int], run_length: int,
             target: int, seed: int, values: Floats | None = None) -> RunOutcome:
    """Runs of ``run_length`` consecutive present steps within one series, completely at random,
    ``target`` cells in all. ``present``: (samples * steps, features) bool. With ``values`` (a
    C-contiguous, aligned float64 array of present's shape), the outcome also holds them with NaN
    in the runs' cells, written by the kernel as it places the runs.

    The draws, each from stream nonce 4 with group = feature and item i = sample * steps + step:

    1. Segments are the maximal stretches of present cells of a series (a listed feature within
       one sample); a segment of S cells has floor(S / L) *slots*, slot j keyed by the first
       value of its item (its first cell's i, plus j). The R = floor(T / L) slots with the
       smallest keys over all listed features (ties to the earlier feature, then item) are the
       runs: so the runs per segment follow the multivariate hypergeometric law over the
       capacities floor(S / L), as R draws without replacement from the slots would.
    2. A segment with k runs places them uniformly over its non-overlapping placements: a
       uniform k-subset p_0 < ... < p_(k-1) of its m = S - k * (L - 1) places, drawn by
       selection sampling from the second values (item i + 2**41: of its m places, place t is taken,
       c of the k being taken before it, when floor(K * (m - t) / 2**64) < k - c), and run
       q starts at p_q + q * (L - 1): the one-to-one map between k-subsets of m places and
       placements of k runs of L in S.
    3. The short run of T - R * L cells, when there is one, is placed last: at the start with the
       smallest third value (item i + 2**42) among every cell that begins T - R * L consecutive
       present cells of one series that no run took (ties to the earlier feature).

    When the slots run out (R above the capacity), every slot is a run and no short run is
    placed; when no stretch is left for the short run, it is left out. The caller warns.
    """
    runs, short = divmod(target, run_length)
    if target == 0:  # nothing to draw (no cells at all, when there are no steps)
        return RunOutcome(np.zeros(present.shape, dtype=bool), 0, 0, 0, 0, 0, False)
    present = np.ascontiguousarray(present, dtype=bool)
    listed = np.asarray(features, dtype=np.uint64)
    amputated = None
    if values is None:
        done = _native.series_runs(seed, present, steps, listed, run_length, target)
    else:
        done, amputated = _native.series_runs_values(seed, present, values, steps, listed,
                                                     run_length, target)
    assert present.shape[0] == samples * steps
    removed = done.runs * run_length + (short if done.short_placed else 0)
    return RunOutcome(done.mask, target, removed, runs, done.capacity, short, done.short_placed,
                      amputated)


def _below(keys: npt.NDArray[np.uint64],
           n: npt.NDArray[np.uint64] | np.uint64) -> npt.NDArray[np.uint64]:
    """floor(K * n / 2**64) of each key K and bound n < 2**32, exactly: the bounded draw of a
    key (its bias, without a rejection step, is at most n / 2**64)."""
    high, low = keys >> np.uint64(32), keys & np.uint64(0xFFFFFFFF)
    return (high * n + ((low * n) >> np.uint64(32))) >> np.uint64(32)


def dropout_mask(present: Mask, samples: int, steps: int, features: list[int], target: int,
                 seed: int) -> Mask:
    """Monotone dropout: series lose every present cell from their dropout step to their end,
    ``target`` cells in all (any target up to the present cells of the listed features).

    The draws, each from stream nonce 4 with group = feature and item = sample:

    1. The series are taken in the order of the first values of their items (ties to the earlier
       feature, then sample), each with a dropout step d = floor(K * steps / 2**64), K the second
       value (item sample + 2**41): every step equally likely (up to a bias below
       steps / 2**64). A series taken loses its present cells from step d on.
    2. Series are taken until their cells reach the target; the last one's step is moved later
       so that the count is exact (it loses its last present cells, as many as are still
       wanted).
    3. When every series is taken and their cells fall short, the steps move earlier, series by
       series in the same order: each loses all its present cells, until the next would pass
       the target; that one's step is moved to lose exactly the cells still wanted.
    """
    mask = np.zeros(present.shape, dtype=bool)
    if target == 0 or not features:
        return mask
    numbers = dropout_numbers(present, samples, steps, features, seed)
    counts = dropout_counts(numbers.keys, numbers.drawn, numbers.whole, target)
    return dropout_cells(present, samples, steps, features, counts)


@dataclass(frozen=True)
class DropoutNumbers:
    """Per listed feature (rows) and sample (columns): the order key, the cells the drawn step
    removes, and the present cells of the series."""

    keys: npt.NDArray[np.uint64]
    drawn: Positions
    whole: Positions


def _suffixes(present: Mask, samples: int, steps: int, f: int) -> Positions:
    """suffix[s, t]: the present cells of series (s, f) from step t to its end."""
    rows = present[:, f].reshape(samples, steps)
    return np.cumsum(rows[:, ::-1], axis=1, dtype=np.int64)[:, ::-1]


def dropout_numbers(present: Mask, samples: int, steps: int, features: list[int], seed: int,
                    first_sample: int = 0) -> DropoutNumbers:
    """The numbers of every series of ``present`` (samples first_sample, first_sample + 1, ...)
    that the counts are decided from (``dropout_counts``)."""
    sample = np.arange(samples, dtype=np.int64)
    items = sample + first_sample
    keys = np.zeros((len(features), samples), dtype=np.uint64)
    drawn = np.zeros((len(features), samples), dtype=np.int64)
    whole = np.zeros((len(features), samples), dtype=np.int64)
    for n, f in enumerate(features):
        suffix = _suffixes(present, samples, steps, f)
        step = _below(_keys(seed, f, items + SECOND_VALUE), np.uint64(steps)).astype(np.int64)
        keys[n] = _keys(seed, f, items)
        drawn[n] = suffix[sample, step] if steps else 0
        whole[n] = suffix[:, 0] if steps else 0
    return DropoutNumbers(keys, drawn, whole)


def dropout_counts(keys: npt.NDArray[np.uint64], drawn: Positions, whole: Positions,
                   target: int) -> Positions:
    """The cells each series loses (features by samples, as the numbers), ``target`` in all."""
    counts = np.zeros(keys.shape, dtype=np.int64)
    if target == 0 or keys.size == 0:
        return counts
    features, samples = keys.shape
    sample = np.arange(samples, dtype=np.int64)
    feature_of = np.repeat(np.arange(features), samples)
    order = np.lexsort((np.tile(sample, features), feature_of, keys.ravel()))
    lose = drawn.ravel()[order]
    full = whole.ravel()[order]
    reached = np.cumsum(lose)
    if reached[-1] >= target:
        last = int(np.searchsorted(reached, target))
        lose[last] = target - (int(reached[last - 1]) if last else 0)
        lose[last + 1:] = 0
    else:
        gained = reached[-1] + np.cumsum(full - lose)
        last = int(np.searchsorted(gained, target))
        before = int(gained[last - 1]) if last else int(reached[-1])
        lose[last] += target - before
        lose[:last] = full[:last]
    counts.ravel()[order] = lose
    return counts


def dropout_cells(present: Mask, samples: int, steps: int, features: list[int],
                  counts: Positions) -> Mask:
    """The mask of the last ``counts[n, s]`` present cells of each series (s, features[n])."""
    mask = np.zeros(present.shape, dtype=bool)
    for n, f in enumerate(features):
        rows = present[:, f].reshape(samples, steps)
        wanted = counts[n, :, None]
        mask[:, f] = (rows & (_suffixes(present, samples, steps, f) <= wanted)).ravel()
    return mask


def warn_runs(outcome: RunOutcome, run_length: int, stacklevel: int) -> None:
    if outcome.removed >= outcome.target:
        return
    if outcome.runs > outcome.capacity:
        why = (f"only {outcome.capacity} runs of {run_length} steps fit within the series' "
               f"stretches of present cells ({outcome.runs} were needed)")
    else:
        why = (f"no stretch of {outcome.short} present steps was left for the last, shorter run")
    warnings.warn(f"gaps='runs' removed {outcome.removed} of the {outcome.target} cells "
                  f"requested: {why}", ShortfallWarning, stacklevel=stacklevel)


def present_of_array(values: npt.NDArray[Any]) -> Mask:
    """A 2-D array of integers or floats: its cells holding a value, C-contiguous bool."""
    if values.dtype.kind in "iu":
        return np.ones(values.shape, dtype=bool)
    # x == x is False for NaN alone: one pass, where ~isnan(x) makes a second over its result.
    return np.ascontiguousarray(np.equal(values, values))


def present_cells(call: SeriesCall) -> Mask:
    """(samples * steps, features) bool: the cells holding a value."""
    from ._image import numeric_image

    data = call.table.data
    if call.table.kind == "array" and data.dtype.kind in "iuf":
        return present_of_array(data)
    return np.asarray(~np.isnan(numeric_image(call.table)), dtype=bool)


def gap_mask(call: SeriesCall, rate: float, seed: int, stacklevel: int) -> tuple[Mask, int]:
    """The cells that runs, blocks or dropout remove ((samples * steps, features) bool) and the
    target T; warns when runs or blocks fall short, ``stacklevel`` being the caller's line as
    this function sees it."""
    mask, target, _ = gap_outcome(call, rate, seed, stacklevel + 1)
    return mask, target


def gap_outcome(call: SeriesCall, rate: float, seed: int, stacklevel: int,
                amputate: bool = False) -> tuple[Mask, int, Floats | None]:
    """``gap_mask``, and with ``amputate`` for runs on a C-contiguous, aligned float64 array the
    amputated values as the runs' kernel writes them (the values with NaN in the mask); None
    for the other gaps and data."""
    present = present_cells(call)
    # One count over the whole array when every feature is listed: counting along axis 0 sums
    # the booleans as integers, a pass that costs half a copy of a float64 array.
    listed = present if len(call.features) == present.shape[1] else present[:, call.features]
    target = series_target(rate, int(np.count_nonzero(listed)))
    if call.gaps == "DROPOUT":
        return (dropout_mask(present, call.samples, call.steps, call.features, target, seed),
                target, None)
    if call.gaps == "BLOCKS":
        assert call.block_shape is not None
        blocks = block_mask(present, call.samples, call.steps, call.features, *call.block_shape,
                            target, seed)
        warn_blocks(blocks, *call.block_shape, stacklevel=stacklevel + 1)
        return blocks.mask, target, None
    assert call.run_length is not None
    data = call.table.data
    values = data if (amputate and call.table.kind == "array" and data.dtype == np.float64
                      and data.flags.c_contiguous and data.flags.aligned) else None
    outcome = run_mask(present, call.samples, call.steps, call.features, call.run_length, target,
                       seed, values)
    warn_runs(outcome, call.run_length, stacklevel=stacklevel + 1)
    return outcome.mask, target, outcome.amputated
