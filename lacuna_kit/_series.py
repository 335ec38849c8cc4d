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
from ._args import check_rate, shown
from ._outcome import counts_for
from ._series_blocks import block_mask, check_block_shape, positive_int, warn_blocks
from ._table import Table, describe
from ._warnings import ShortfallWarning

__all__ = ["GAPS", "SeriesCall", "check_series", "dropout_mask", "gap_mask", "run_mask",
           "series_target"]

GAPS = ("POINTS", "RUNS", "BLOCKS", "DROPOUT")
NONCE = 4
# The k-th value of a cell's item i is item i + k * SECOND_VALUE (see the module's notes).
SECOND_VALUE = 1 << 41
MOST_CELLS_PER_FEATURE = 1 << 41
MOST_STEPS = 1 << 32  # the bounded draws take n < 2**32

Mask = npt.NDArray[np.bool_]
Positions = npt.NDArray[np.int64]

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

    @property
    def shape(self) -> tuple[int, int, int]:
        return self.samples, self.steps, self.table.shape[1]


def is_series_call(data: Any, gaps: Any, features: Any, run_length: Any, time_axis: Any,
                   block_steps: Any = None, block_features: Any = None) -> bool:
    """Whether ``ampute`` or ``plan`` is asked for time-series amputation."""
    three_d = isinstance(data, np.ndarray) and data.ndim == 3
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
    return SeriesCall(table, samples, steps, kind, positions, length, three_d)


def series_target(rate: float, eligible: int) -> int:
    """The cells that runs, blocks and dropout remove: the per-column form's count rule,
    floor(rate * eligible + 0.5), over all eligible cells at once."""
    return int(counts_for([eligible], [rate])[0])


def _keys(seed: int, feature: int, items: Positions) -> npt.NDArray[np.uint64]:
    return np.asarray(_native.stream_keys(seed, NONCE, feature, items.astype(np.uint64)),
                      dtype=np.uint64)


def _stretches(present: Mask, samples: int, steps: int) -> tuple[Positions, Positions]:
    """The maximal stretches of True cells of one feature (``present``: samples*steps cells,
    sample-major), never across a series boundary: their first cells (item i = sample * steps +
    step, ascending) and lengths."""
    padded = np.zeros((samples, steps + 1), dtype=np.int8)
    padded[:, :steps] = present.reshape(samples, steps)
    change = np.diff(padded.ravel(), prepend=np.int8(0))
    begin = np.flatnonzero(change == 1)
    end = np.flatnonzero(change == -1)
    # Position j of the padded layout is sample j // (steps + 1), step j % (steps + 1).
    return begin - begin // (steps + 1), end - begin


def _within(counts: Positions) -> tuple[Positions, Positions]:
    """For groups of ``counts`` items laid end to end: each item's group and place in it."""
    group = np.repeat(np.arange(len(counts), dtype=np.int64), counts)
    first = np.cumsum(counts) - counts
    return group, np.arange(int(counts.sum()), dtype=np.int64) - first[group]


@dataclass(frozen=True)
class RunOutcome:
    mask: Mask              # (samples * steps, features): the cells removed
    target: int             # T
    removed: int
    runs: int               # full runs wanted, floor(T / L)
    capacity: int           # full runs that fit: the sum over segments of floor(S / L)
    short: int              # the short run's length, T - runs * L (0: none)
    short_placed: bool


def run_mask(present: Mask, samples: int, steps: int, features: list[int], run_length: int,
             target: int, seed: int) -> RunOutcome:
    """Runs of ``run_length`` consecutive present steps within one series, completely at random,
    ``target`` cells in all. ``present``: (samples * steps, features) bool.

    The draws, each from stream nonce 4 with group = feature and item i = sample * steps + step:

    1. Segments are the maximal stretches of present cells of a series (a listed feature within
       one sample); a segment of S cells has floor(S / L) *slots*, slot j keyed by the first
       value of its item (its first cell's i, plus j). The R = floor(T / L) slots with the
       smallest keys over all listed features (ties to the earlier feature, then item) are the
       runs: so the runs per segment follow the multivariate hypergeometric law over the
       capacities floor(S / L), as R draws without replacement from the slots would.
    2. A segment with k runs places them uniformly over its non-overlapping placements: a
       uniform k-subset p_0 < ... < p_(k-1) of its m = S - k * (L - 1) places, drawn by
       selection sampling from the second values (item i + 2**41, see ``_place_runs``), and run
       q starts at p_q + q * (L - 1): the one-to-one map between k-subsets of m places and
       placements of k runs of L in S.
    3. The short run of T - R * L cells, when there is one, is placed last: at the start with the
       smallest third value (item i + 2**42) among every cell that begins T - R * L consecutive
       present cells of one series that no run took (ties to the earlier feature).

    When the slots run out (R above the capacity), every slot is a run and no short run is
    placed; when no stretch is left for the short run, it is left out. The caller warns.
    """
    cells = samples * steps
    mask = np.zeros(present.shape, dtype=bool)
    runs, short = divmod(target, run_length)
    # 1. The slots of every listed feature, and the R smallest keys among them.
    stretches: list[tuple[Positions, Positions]] = []
    slot_keys: list[npt.NDArray[np.uint64]] = []
    for f in features:
        begin, length = _stretches(present[:, f], samples, steps)
        stretches.append((begin, length))
        segment, place = _within(length // run_length)
        slot_keys.append(_keys(seed, f, begin[segment] + place))
    keys = np.concatenate(slot_keys) if slot_keys else np.zeros(0, dtype=np.uint64)
    capacity = int(keys.size)
    chosen = np.zeros(capacity, dtype=bool)
    placed = min(runs, capacity)
    if placed == capacity:
        chosen[:] = True
    elif placed > 0:
        cut = np.partition(keys, placed - 1)[placed - 1]
        chosen = keys < cut
        ties = np.flatnonzero(keys == cut)[: placed - int(chosen.sum())]
        chosen[ties] = True
    # 2. Each segment's runs, placed uniformly within it (selection sampling over its places).
    offset = 0
    per_feature: list[tuple[int, Positions, Positions, Positions]] = []
    for (begin, length), f in zip(stretches, features):
        slots = length // run_length
        take = np.bincount(_within(slots)[0][chosen[offset:offset + int(slots.sum())]],
                           minlength=len(length)).astype(np.int64)
        offset += int(slots.sum())
        used = np.flatnonzero(take)
        per_feature.append((f, begin[used], length[used], take[used]))
    for start in _place_runs(per_feature, run_length, seed):
        f, rows = start
        mask[(rows[:, None] + np.arange(run_length)).ravel(), f] = True
    removed = placed * run_length
    # 3. The short run, placed last.
    short_placed = False
    if short and placed == runs:
        best: tuple[int, int, int] | None = None  # (key, feature, start)
        for f in features:
            begin, length = _stretches(present[:, f] & ~mask[:, f], samples, steps)
            fits = np.maximum(length - short + 1, 0)
            segment, place = _within(fits)
            if segment.size == 0:
                continue
            starts = begin[segment] + place
            third = _keys(seed, f, starts + 2 * SECOND_VALUE)
            at = int(np.argmin(third))
            if best is None or int(third[at]) < best[0]:
                best = (int(third[at]), f, int(starts[at]))
        if best is not None:
            mask[best[2]:best[2] + short, best[1]] = True
            removed += short
            short_placed = True
    assert cells == present.shape[0]
    return RunOutcome(mask, target, removed, runs, capacity, short, short_placed)


def _below(keys: npt.NDArray[np.uint64],
           n: npt.NDArray[np.uint64] | np.uint64) -> npt.NDArray[np.uint64]:
    """floor(K * n / 2**64) of each key K and bound n < 2**32, exactly: the bounded draw of a
    key (its bias, without a rejection step, is at most n / 2**64)."""
    high, low = keys >> np.uint64(32), keys & np.uint64(0xFFFFFFFF)
    return (high * n + ((low * n) >> np.uint64(32))) >> np.uint64(32)


def _place_runs(per_feature: list[tuple[int, Positions, Positions, Positions]], run_length: int,
                seed: int) -> list[tuple[int, Positions]]:
    """The first cells (items) of the runs of each feature's segments (first cell, length S, runs
    k): in a segment, of its m = S - k * (L - 1) places t = 0 .. m - 1 place t is taken, when c
    of the k are taken before it, when floor(K * (m - t) / 2**64) < k - c, K the second value of
    its item (the segment's first cell plus t, + 2**41): selection sampling, every k-subset of
    the m places equally likely. The q-th place taken, p, starts a run at p + q * (L - 1)."""
    out: list[tuple[int, Positions]] = []
    for f, begin, length, take in per_feature:
        if begin.size == 0:
            continue
        room = length - take * (run_length - 1)
        segment, place = _within(room)
        keys = _keys(seed, f, begin[segment] + place + SECOND_VALUE)
        first = np.cumsum(room) - room
        taken = np.zeros(len(begin), dtype=np.int64)
        starts: list[Positions] = []
        active = np.arange(len(begin), dtype=np.int64)
        t = 0
        while active.size:
            left = (room[active] - t).astype(np.uint64)
            need = take[active] - taken[active]
            hit = _below(keys[first[active] + t], left) < need.astype(np.uint64)
            won = active[hit]
            starts.append(begin[won] + t + taken[won] * (run_length - 1))
            taken[won] += 1
            t += 1
            active = active[(taken[active] < take[active]) & (room[active] > t)]
        out.append((f, np.concatenate(starts)))
    return out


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
    sample = np.arange(samples, dtype=np.int64)
    order_keys, drawn, whole, suffixes = [], [], [], []
    for f in features:
        rows = present[:, f].reshape(samples, steps)
        # suffix[s, t]: the present cells of series s from step t to its end.
        suffix = np.cumsum(rows[:, ::-1], axis=1, dtype=np.int64)[:, ::-1]
        step = _below(_keys(seed, f, sample + SECOND_VALUE), np.uint64(steps)).astype(np.int64)
        order_keys.append(_keys(seed, f, sample))
        drawn.append(suffix[sample, step])
        whole.append(suffix[:, 0])
        suffixes.append(suffix)
    keys = np.concatenate(order_keys)
    feature_of = np.repeat(np.arange(len(features)), samples)
    order = np.lexsort((np.tile(sample, len(features)), feature_of, keys))
    lose = np.concatenate(drawn)[order]
    full = np.concatenate(whole)[order]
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
    counts = np.empty_like(lose)
    counts[order] = lose
    for n, f in enumerate(features):
        rows = present[:, f].reshape(samples, steps)
        wanted = counts[n * samples:(n + 1) * samples, None]
        mask[:, f] = (rows & (suffixes[n] <= wanted)).ravel()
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


def present_cells(call: SeriesCall) -> Mask:
    """(samples * steps, features) bool: the cells holding a value."""
    from ._image import numeric_image

    data = call.table.data
    if call.table.kind == "array" and data.dtype.kind in "iu":
        return np.ones(call.table.shape, dtype=bool)
    values = data if call.table.kind == "array" and data.dtype.kind == "f" else numeric_image(
        call.table)
    return np.asarray(~np.isnan(values), dtype=bool)


def gap_mask(call: SeriesCall, rate: float, seed: int, stacklevel: int) -> tuple[Mask, int]:
    """The cells that runs, blocks or dropout remove ((samples * steps, features) bool) and the
    target T; warns when runs or blocks fall short, ``stacklevel`` being the caller's line as
    this function sees it."""
    present = present_cells(call)
    target = series_target(rate, int(present[:, call.features].sum()))
    if call.gaps == "DROPOUT":
        return dropout_mask(present, call.samples, call.steps, call.features, target, seed), target
    if call.gaps == "BLOCKS":
        assert call.block_shape is not None
        blocks = block_mask(present, call.samples, call.steps, call.features, *call.block_shape,
                            target, seed)
        warn_blocks(blocks, *call.block_shape, stacklevel=stacklevel + 1)
        return blocks.mask, target
    assert call.run_length is not None
    outcome = run_mask(present, call.samples, call.steps, call.features, call.run_length, target,
                       seed)
    warn_runs(outcome, call.run_length, stacklevel=stacklevel + 1)
    return outcome.mask, target
